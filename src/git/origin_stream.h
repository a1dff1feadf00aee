// The plain socket under every network connection libgit2 opens (smart
// HTTP, HTTPS beneath its TLS, git://), in place of libgit2's own, so that
// a credential goes to its remote's origin only: while an operation that
// carries one runs, a connection to any other host or port (a redirect's
// next hop) is refused before it is made. Reads, writes and the connect
// keep libgit2's time limits. The guard is per thread: a libgit2 operation
// runs on the thread that called it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zolvet::git {

// While it lives, libgit2's connections on this thread reach `host`:`port`
// only. Made without an endpoint (a remote URL that names none we can read),
// the first connection names it: libgit2 first connects to the remote
// itself, and every later connection must go there too.
class CredentialOrigin {
public:
    CredentialOrigin();
    CredentialOrigin(std::string host, std::uint16_t port);
    CredentialOrigin(const CredentialOrigin&) = delete;
    CredentialOrigin& operator=(const CredentialOrigin&) = delete;
    ~CredentialOrigin();

private:
    std::optional<std::string> host_;  // none until the first connection
    std::uint16_t port_ = 0;
    CredentialOrigin* previous_;
    friend bool origin_allows(std::string_view host, std::string_view port);
};

// Whether a connection to `host`:`port` (as libgit2 names them) may be
// made on this thread now.
bool origin_allows(std::string_view host, std::string_view port);

// Registers the socket stream; once, after libgit2 is initialised.
void register_origin_stream();

}  // namespace zolvet::git
