// Where the web interface lives: the desktop shell registers this custom
// scheme and serves every request for it from the embedded asset table.
// Only pages of this origin in the window "main" are the program's own.
#pragma once

#include <string_view>

namespace zolvet::generated {

inline constexpr std::string_view kInterfaceScheme = "zolvet-app";
// The origin pages are loaded from; the main window opens
// "zolvet-app://localhost/index.html".
inline constexpr std::string_view kInterfaceOrigin = "zolvet-app://localhost";
// The same origin in its http form, as platforms that cannot register a
// scheme of their own serve it.
inline constexpr std::string_view kInterfaceHttpOrigin = "http://zolvet-app.localhost";

// True when `url` (a page address) belongs to the interface's origin.
constexpr bool is_interface_url(std::string_view url) noexcept {
    for (std::string_view origin : {kInterfaceOrigin, kInterfaceHttpOrigin}) {
        if (url.substr(0, origin.size()) == origin &&
            (url.size() == origin.size() || url[origin.size()] == '/' || url[origin.size()] == '?' ||
             url[origin.size()] == '#')) {
            return true;
        }
    }
    return false;
}

}  // namespace zolvet::generated
