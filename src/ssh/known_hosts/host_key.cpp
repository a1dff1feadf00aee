#include "ssh/known_hosts/host_key.h"

#include <openssl/sha.h>

#include <chrono>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/error.h"
#include "core/log.h"
#include "lib/app.h"
#include "ssh/known_hosts/prompt.h"

namespace zolvet::ssh {
namespace {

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
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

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

std::string host_key_fingerprint(std::span<const unsigned char> blob) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(blob.data(), blob.size(), digest);
    std::string_view bytes(reinterpret_cast<const char*>(digest), sizeof digest);
    return "SHA256:" + encode_base64(bytes, Base64Alphabet::Standard, Base64Padding::None);
}

std::string host_key_type(std::span<const unsigned char> blob, std::string_view fallback) {
    if (blob.size() >= 4) {
        std::uint32_t length = (std::uint32_t{blob[0]} << 24) | (std::uint32_t{blob[1]} << 16) |
                               (std::uint32_t{blob[2]} << 8) | std::uint32_t{blob[3]};
        if (length >= 1 && length <= 64 && blob.size() - 4 >= length) {
            std::string name(reinterpret_cast<const char*>(blob.data() + 4), length);
            bool printable = true;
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

void verify_host_key(lib::App& app, std::span<const unsigned char> blob, std::string_view fallback_type,
                     std::string_view host, std::uint16_t port, CheckMode mode) {
    std::string fingerprint = host_key_fingerprint(blob);
    std::string key_type = host_key_type(blob, fallback_type);
    std::filesystem::path path = known_hosts_path(app);  // its text passes unchanged
    std::vector<KnownHost> saved;
    try {
        saved = load_known_hosts(path);
    } catch (const Error& e) {
        refuse(app, host, StoreUnavailable{e.text()});
    }
    std::uint64_t added_at = now_ms();
    std::string normalized = normalize_host(host);
    for (const KnownHost& entry : saved) {
        if (entry.port != port || entry.host != normalized) continue;
        if (entry.key_type == key_type && entry.fingerprint == fingerprint) return;
        refuse(app, host, KeyChanged{normalized, port, entry, key_type, fingerprint});
    }
    if (mode == CheckMode::Agent) refuse(app, host, KeyUntrusted{normalized, port, key_type, fingerprint});
    if (!host_key_prompt(app, normalized, port, key_type, fingerprint)) {
        refuse(app, host, KeyRejected{normalized, port});
    }
    SaveOutcome outcome = save_known_host(path, KnownHost{normalized, port, key_type, fingerprint, added_at});
    if (const auto* conflict = std::get_if<SaveConflict>(&outcome)) {
        refuse(app, host, KeyChanged{normalized, port, conflict->existing, key_type, fingerprint});
    }
    if (const auto* failed = std::get_if<SaveFailed>(&outcome)) refuse(app, host, StoreUnavailable{failed->error});
}

}  // namespace zolvet::ssh
