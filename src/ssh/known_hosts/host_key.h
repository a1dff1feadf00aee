// The host-key check every SSH handshake passes between the key exchange and
// authentication: the saved key must match, or the user accepts a new one.
// verify_host_key blocks its thread while the user is asked (up to 90 s), so
// it never runs on the main thread; connections use the coroutine form.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ssh/known_hosts/store.h"

namespace zolvet::ssh {

class SshSession;

enum class CheckMode { Interactive, Agent };

// "SHA256:" + unpadded standard Base64 of SHA-256 of the key blob.
std::string host_key_fingerprint(std::span<const unsigned char> blob);
// The algorithm name at the start of the blob, or `fallback` when the blob
// does not carry a plausible one.
std::string host_key_type(std::span<const unsigned char> blob, std::string_view fallback);
// libssh2's host-key type code as a name ("unknown" for 0 and 7 or more).
std::string libssh2_key_type_name(int code);

struct KeyChanged {
    std::string host;
    std::uint16_t port = 0;
    KnownHost saved;
    std::string key_type;
    std::string fingerprint;
};
struct KeyUntrusted {
    std::string host;
    std::uint16_t port = 0;
    std::string key_type;
    std::string fingerprint;
};
struct KeyRejected {
    std::string host;
    std::uint16_t port = 0;
};
struct StoreUnavailable {
    std::string detail;
};
using HostKeyError = std::variant<KeyChanged, KeyUntrusted, KeyRejected, StoreUnavailable>;

std::string host_key_error_text(const HostKeyError& error);

// Succeeds, or throws the refusal's text (an Error); `host` as the caller
// names it. Blocks while the user is asked (git's certificate check, on
// git's own worker).
void verify_host_key(lib::App& app, std::span<const unsigned char> blob, std::string_view fallback_type,
                     std::string_view host, std::uint16_t port, CheckMode mode);

// The same for a coroutine: the store's load and save run on the blocking
// pool; a question to the user holds no thread while it waits.
boost::asio::awaitable<void> verify_host_key_async(lib::App& app, std::vector<unsigned char> blob,
                                                   std::string fallback_type, std::string host, std::uint16_t port,
                                                   CheckMode mode);

// The handshake of a new session with `host`:`port`, the saved key's
// algorithm asked for first (a server that gained a key of another type
// still presents the saved one). Throws Error "ssh handshake with
// <host>:<port> failed: ...".
boost::asio::awaitable<void> ssh_handshake(lib::App& app, SshSession& session, std::string host, std::uint16_t port);
// What ssh_handshake does before the key exchange, for a transport that
// runs the exchange itself on a thread that may block (git's worker): the
// saved key's algorithm for `host`:`port` asked for first.
void prefer_saved_host_key(lib::App& app, SshSession& session, std::string_view host, std::uint16_t port);
// The key check after the handshake: HOST_KEY_REJECTED when the server
// presented none, else verify_host_key_async.
boost::asio::awaitable<void> verify_session_host_key(lib::App& app, SshSession& session, std::string host,
                                                     std::uint16_t port, CheckMode mode);

}  // namespace zolvet::ssh
