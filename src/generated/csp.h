// The content security policy of the web interface: the page may load only
// its own files and talk only to its own origin, the shell's IPC channel and
// the account's cloud service; everything else goes through native commands.
#pragma once

#include <string_view>

namespace zolvet::generated {

// The policy text, sent as the Content-Security-Policy header of every HTML
// document of the interface.
std::string_view content_security_policy() noexcept;

}  // namespace zolvet::generated
