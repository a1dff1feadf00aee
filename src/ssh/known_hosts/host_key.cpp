/*
 * Decides whether a server's host key may be used for a connection. The fingerprint and algorithm
 * name come from the key blob, the store is loaded, and an entry for the same host and port
 * settles the matter: the same key passes, another is refused. Without an entry the user is asked,
 * unless an agent is connecting, and an accepted key is saved before the check succeeds. Refusals
 * leave as a thrown Error. For coroutine connections ssh_handshake runs first, then
 * verify_session_host_key.
 */
#include "ssh/known_hosts/host_key.h"

#include <libssh2.h>
#include <openssl/sha.h>

#include <chrono>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/error.h"
#include "core/log.h"
#include "lib/app.h"
#include "ssh/known_hosts/prompt.h"
#include "ssh/session/ssh_session.h"

namespace zolvet::ssh {

namespace asio = boost::asio;

namespace {

// Joins several lambdas into one callable for std::visit, so that a HostKeyError alternative
// without its own lambda fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

std::uint64_t now_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A clock set before 1970 gives 0; the plain cast would turn -1 into 18446744073709551615.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Turns a HostKeyError into the thrown Error. A changed key is logged and emitted as an event
// first, since nothing after the throw would run; the other kinds only throw. Callers rely on it
// never returning and go on as if the check had passed.
[[noreturn]] void refuse(lib::App& app, std::string_view host_as_given, const HostKeyError& error) {
    if (const auto* changed = std::get_if<KeyChanged>(&error)) {
        Json payload = Json::object();
        payload["host"] = changed->host;
        payload["port"] = changed->port;
        payload["savedKeyType"] = changed->saved.key_type;
        payload["savedFingerprint"] = changed->saved.fingerprint;
        payload["savedAtMs"] = changed->saved.added_at_ms;
        payload["keyType"] = changed->key_type;
        payload["fingerprint"] = changed->fingerprint;
        log::warn("ssh", "ssh: host key for {}:{} changed; connection refused", host_as_given, changed->port);
        app.emit("ssh:host_key_changed", payload);
    }
    throw Error(host_key_error_text(error));
}

}  // namespace

// The 32 digest bytes become 43 Base64 characters once the padding is dropped, so the text has 50
// characters in all.
std::string host_key_fingerprint(std::span<const unsigned char> blob) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(blob.data(), blob.size(), digest);
    std::string_view bytes(reinterpret_cast<const char*>(digest), sizeof digest);
    return "SHA256:" + encode_base64(bytes, Base64Alphabet::Standard, Base64Padding::None);
}

std::string host_key_type(std::span<const unsigned char> blob, std::string_view fallback) {
    if (blob.size() >= 4) {
        // The blob starts with a big-endian 32-bit length and then the name: 00 00 00 0B gives 11,
        // the length of "ssh-ed25519".
        std::uint32_t length = (std::uint32_t{blob[0]} << 24) | (std::uint32_t{blob[1]} << 16) |
                               (std::uint32_t{blob[2]} << 8) | std::uint32_t{blob[3]};
        // The length comes from the server, so it is bounded before use. The subtraction cannot
        // wrap, as the size is at least 4 here.
        if (length >= 1 && length <= 64 && blob.size() - 4 >= length) {
            std::string name(reinterpret_cast<const char*>(blob.data() + 4), length);
            bool printable = true;
            // Spaces and control characters are ruled out too, because the name ends up in
            // messages, events and saved entries.
            for (unsigned char c : name) printable = printable && c >= 0x21 && c <= 0x7E;
            if (printable) return name;
        }
    }
    return std::string(fallback);
}

std::string libssh2_key_type_name(int code) {
    switch (code) {
        case 1: return "ssh-rsa";
        case 2: return "ssh-dss";
        case 3: return "ecdsa-sha2-nistp256";
        case 4: return "ecdsa-sha2-nistp384";
        case 5: return "ecdsa-sha2-nistp521";
        case 6: return "ssh-ed25519";
        default: return "unknown";
    }
}

std::string host_key_error_text(const HostKeyError& error) {
    return std::visit(
        Overloaded{
            [](const KeyChanged& e) {
                return fmt::format(
                    "HOST_KEY_CHANGED: the host key of {}:{} has changed (saved {} {}, server now presents {} {}). "
                    "This can mean someone is intercepting the connection, or the server was reinstalled. Nothing "
                    "was sent. If you are sure the change is expected, remove the saved key in Settings \u2192 Known "
                    "hosts (Terminal or FTP) and connect again.",
                    e.host, e.port, e.saved.key_type, e.saved.fingerprint, e.key_type, e.fingerprint);
            },
            [](const KeyUntrusted& e) {
                return fmt::format(
                    "HOST_KEY_UNTRUSTED: the host key of {}:{} ({} {}) has not been trusted on this device yet, and "
                    "an agent may not accept it. Connect once yourself (open a terminal tab or the SFTP browser for "
                    "this connection) to review and accept the key, then retry.",
                    e.host, e.port, e.key_type, e.fingerprint);
            },
            [](const KeyRejected& e) {
                return fmt::format(
                    "HOST_KEY_REJECTED: the host key of {}:{} was not accepted; the connection was cancelled before "
                    "anything was sent.",
                    e.host, e.port);
            },
            [](const StoreUnavailable& e) {
                return fmt::format(
                    "HOST_KEY_REJECTED: the known-hosts store is unavailable ({}); the connection was cancelled "
                    "before anything was sent. Try again in a moment.",
                    e.detail);
            },
        },
        error);
}

namespace {

// The store's entries, or why they could not be read.
struct Loaded {
    std::filesystem::path path;
    std::vector<KnownHost> hosts;
    // When set, hosts is empty, so a check must test this before it takes the empty list for an
    // unknown host.
    std::optional<std::string> error;
};

Loaded load_store(lib::App& app) {
    Loaded out;
    try {
        out.path = known_hosts_path(app);  // its text passes unchanged
        out.hosts = load_known_hosts(out.path);
    } catch (const Error& e) {
        out.error = e.text();
    }
    return out;
}

// True when the saved key of host:port is the one presented; throws the
// refusal when another is saved; false when none is.
bool matches_saved(lib::App& app, const std::vector<KnownHost>& saved, std::string_view host,
                   std::string_view normalized, std::uint16_t port, const std::string& key_type,
                   const std::string& fingerprint) {
    for (const KnownHost& entry : saved) {
        // Saved names are compared with the normalized host. The first entry for the host and port
        // decides: it either matches or ends in a refusal, so later entries for the same pair are
        // never reached.
        if (entry.port != port || entry.host != normalized) continue;
        if (entry.key_type == key_type && entry.fingerprint == fingerprint) return true;
        refuse(app, host, KeyChanged{std::string(normalized), port, entry, key_type, fingerprint});
    }
    return false;
}

// Judges the save of an accepted key. A conflict is refused as a changed key, with the existing
// entry as the saved one, so the user's acceptance does not override it; a failed save is refused
// too. Other outcomes return.
void check_saved(lib::App& app, const SaveOutcome& outcome, std::string_view host, const KnownHost& entry) {
    if (const auto* conflict = std::get_if<SaveConflict>(&outcome)) {
        refuse(app, host, KeyChanged{entry.host, entry.port, conflict->existing, entry.key_type, entry.fingerprint});
    }
    if (const auto* failed = std::get_if<SaveFailed>(&outcome)) refuse(app, host, StoreUnavailable{failed->error});
}

}  // namespace

void verify_host_key(lib::App& app, std::span<const unsigned char> blob, std::string_view fallback_type,
                     std::string_view host, std::uint16_t port, CheckMode mode) {
    std::string fingerprint = host_key_fingerprint(blob);
    std::string key_type = host_key_type(blob, fallback_type);
    Loaded loaded = load_store(app);
    // An unreadable store must stop here: its empty list would otherwise look like a host seen for
    // the first time and lead to a question.
    if (loaded.error) refuse(app, host, StoreUnavailable{*loaded.error});
    // Taken before the question, so the saved time can lie about 90 s before the acceptance.
    std::uint64_t added_at = now_ms();
    std::string normalized = normalize_host(host);
    if (matches_saved(app, loaded.hosts, host, normalized, port, key_type, fingerprint)) return;
    // An agent gets this far only with no entry for the host, and neither asks the user nor saves
    // anything.
    if (mode == CheckMode::Agent) refuse(app, host, KeyUntrusted{normalized, port, key_type, fingerprint});
    if (!host_key_prompt(app, normalized, port, key_type, fingerprint)) {
        refuse(app, host, KeyRejected{normalized, port});
    }
    KnownHost entry{normalized, port, key_type, fingerprint, added_at};
    check_saved(app, save_known_host(loaded.path, entry), host, entry);
}

// Runs the steps of verify_host_key in the same order, so a change to one belongs in both. The
// blob and strings are taken by value because the coroutine's frame has to own them across the
// suspensions.
asio::awaitable<void> verify_host_key_async(lib::App& app, std::vector<unsigned char> blob, std::string fallback_type,
                                            std::string host, std::uint16_t port, CheckMode mode) {
    std::string fingerprint = host_key_fingerprint(blob);
    std::string key_type = host_key_type(blob, fallback_type);
    // Named lambdas: GCC 12 mishandles a temporary with captures handed over
    // inside a coroutine.
    auto load = [&app] { return load_store(app); };
    Loaded loaded = co_await app.runtime().blocking("known-hosts", std::move(load));
    if (loaded.error) refuse(app, host, StoreUnavailable{*loaded.error});
    std::uint64_t added_at = now_ms();
    std::string normalized = normalize_host(host);
    if (matches_saved(app, loaded.hosts, host, normalized, port, key_type, fingerprint)) co_return;
    if (mode == CheckMode::Agent) refuse(app, host, KeyUntrusted{normalized, port, key_type, fingerprint});
    if (!co_await host_key_prompt_async(app, normalized, port, key_type, fingerprint)) {
        refuse(app, host, KeyRejected{normalized, port});
    }
    KnownHost entry{normalized, port, key_type, fingerprint, added_at};
    const std::filesystem::path& path = loaded.path;
    // Both references point into this coroutine's frame, which has to stay alive until the pool
    // has finished the save.
    auto save = [&path, &entry] { return save_known_host(path, entry); };
    SaveOutcome outcome = co_await app.runtime().blocking("known-hosts", std::move(save));
    check_saved(app, outcome, host, entry);
}

namespace {

// A store that cannot be read only leaves libssh2's own order; the check
// after the handshake reports it.
void prefer_saved(const Loaded& loaded, SshSession& session, std::string_view host, std::uint16_t port) {
    std::string normalized = normalize_host(host);
    for (const KnownHost& entry : loaded.hosts) {
        // Stops at the first entry for the pair, the one matches_saved will also judge by.
        if (entry.port == port && entry.host == normalized) {
            session.prefer_host_key_type(entry.key_type);
            break;
        }
    }
}

}  // namespace

void prefer_saved_host_key(lib::App& app, SshSession& session, std::string_view host, std::uint16_t port) {
    prefer_saved(load_store(app), session, host, port);
}

asio::awaitable<void> ssh_handshake(lib::App& app, SshSession& session, std::string host, std::uint16_t port) {
    auto load = [&app] { return load_store(app); };
    Loaded loaded = co_await app.runtime().blocking("known-hosts", std::move(load));
    // Has to come before the handshake, where the algorithm is negotiated. With ssh-ed25519 saved
    // and a server that later gained an ECDSA key, the server still presents the ssh-ed25519 key,
    // and the check finds a match instead of a change.
    prefer_saved(loaded, session, host, port);
    LIBSSH2_SESSION* raw = session.raw();
    int fd = session.socket_fd();
    std::function<int()> handshake = [raw, fd] { return libssh2_session_handshake(raw, fd); };
    int rc = co_await session.call(handshake);
    if (rc != 0) {
        throw Error(fmt::format("ssh handshake with {}:{} failed: {}", host, port, session_error_text(raw, rc)));
    }
}

// Belongs after ssh_handshake, since the key is known only then, and before any credential is
// sent.
asio::awaitable<void> verify_session_host_key(lib::App& app, SshSession& session, std::string host,
                                              std::uint16_t port, CheckMode mode) {
    std::optional<SshSession::HostKey> key = session.host_key();
    if (!key) throw Error(fmt::format("HOST_KEY_REJECTED: {}:{} presented no host key", host, port));
    std::string fallback = libssh2_key_type_name(key->type);
    co_await verify_host_key_async(app, std::move(key->blob), std::move(fallback), std::move(host), port, mode);
}

}  // namespace zolvet::ssh
