// The interface's window, notification and badge commands, and the main
// window's show operation they share with the tray. All run on the main thread.
#pragma once

#include <string>
#include <string_view>

namespace zolvet::lib {

class App;
class CommandRegistry;

void register_window_commands(CommandRegistry& commands);

// The file name a notification icon is saved under: the key's ASCII letters,
// digits, "-" and "_" (at most 64), else "avatar"; then ".png".
std::string notification_icon_file_name(std::string_view key);

// `text` without Unicode white space at either end.
std::string trim_unicode_whitespace(std::string_view text);

}  // namespace zolvet::lib
