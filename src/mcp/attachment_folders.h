// The commands of the attachments section of the MCP settings: the folders
// agents may attach files from (added through the system's folder picker)
// and the switch that allows any folder, confirmed in a warning dialog.
// Each answers the settings view; no thread waits while a dialog is open.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "core/json.h"

namespace zolvet::lib {
class Invocation;
}
namespace zolvet::platform {
class Shell;
}

namespace zolvet::mcp {

// The shell's dialogs as awaitables: they complete with the dialog's answer
// on the awaiting coroutine's executor. Without a shell, or when the wait is
// cancelled (the program closing), they answer none, as a cancelled dialog.
boost::asio::awaitable<std::optional<std::string>> await_folder_pick(platform::Shell* shell, std::string title);
boost::asio::awaitable<std::optional<std::string>> await_warning(platform::Shell* shell, std::string title,
                                                                 std::string message, std::string ok,
                                                                 std::string cancel);

// A picked folder as it is stored: its canonical path as text (invalid
// UTF-8 replaced by U+FFFD); none when it cannot be resolved.
std::optional<std::string> canonical_folder_text(const std::string& picked);

boost::asio::awaitable<Json> mcp_attachment_folder_add(lib::Invocation& call);
Json mcp_attachment_folder_remove(lib::Invocation& call);
boost::asio::awaitable<Json> mcp_attachment_any_folder_set(lib::Invocation& call);

}  // namespace zolvet::mcp
