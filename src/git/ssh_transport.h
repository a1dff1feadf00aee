// Git over SSH on the program's own SSH session layer, in place of
// libgit2's transport: the connect and the handshake within the 15 s every
// SSH connection of the program gets, each later read and write within the
// git commands' 60 s, and never a wait started again. The host key and the
// credentials still go through the remote's callbacks, so the known-hosts
// store and the vault items decide as they do for every other remote.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zolvet::git {

inline constexpr std::chrono::milliseconds kSshHandshakeTimeout{15'000};
inline constexpr std::chrono::milliseconds kSshPeerTimeout{60'000};

// Where an SSH remote URL points and what it names there, as git reads it:
// ssh://[user@]host[:port]/path (also ssh+git:// and git+ssh://), and
// [user@]host:path. The path is the one handed to the server's command:
// "/~user/x" becomes "~user/x", a path after "host:" stays as written.
struct SshRemote {
    std::string user;  // empty when the URL names none
    std::string host;
    std::uint16_t port = 22;
    std::string path;
};
std::optional<SshRemote> parse_ssh_remote(std::string_view url);

// "git-upload-pack '<path>'" with the path quoted for a POSIX shell.
std::string ssh_git_command(std::string_view program, std::string_view path);

// Registers the transport for ssh://, ssh+git://, git+ssh:// and the
// user@host:path form; once, after libgit2 is initialised.
void register_ssh_transport();

}  // namespace zolvet::git
