/*
 * Turns a stored connection into a logged-in SSH session and keeps such sessions for reuse, one
 * per connection id. The credential comes from the vault or the caller, is digested into a
 * binding, and then drives connect, handshake, host-key check and login, in that order. A session
 * enters the registry only with the host-key generation read after its handshake, and is refused
 * if that generation has moved. Bound lookups compare bindings, so an edited item does not get a
 * session opened with its old values. One mutex guards the registry's maps, and sessions taken out
 * are freed after its release.
 */
#include "ssh/exec/connection.h"

#include <libssh2.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "lib/app.h"
#include "vault/items/item_read.h"
#include "vault/session/vault_state.h"

namespace zolvet::ssh {

namespace asio = boost::asio;

namespace {

// OPENSSL_cleanse is used because a plain memset before a free may be optimised away. The optional
// stays set and the string keeps its length, so a wiped field still reads as present.
void wipe_text(std::optional<std::string>& text) noexcept {
    if (text && !text->empty()) OPENSSL_cleanse(text->data(), text->size());
}

// A field counts only as a non-empty string.
std::optional<std::string> text_field(const Json& data, const char* name) {
    auto it = data.find(name);
    if (it == data.end() || !it->is_string()) return std::nullopt;
    const auto& text = it->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
}

using HMAC_CTX_ptr = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;

// Stricter than text_field, which refuses only the empty string: a key field of just spaces and
// line breaks passes there but counts as no key here.
bool has_non_blank(const std::optional<std::string>& text) {
    return text && text->find_first_not_of(" \t\r\n\f\v") != std::string::npos;
}

}  // namespace

void SshCredential::wipe() noexcept {
    wipe_text(password);
    wipe_text(private_key);
    wipe_text(passphrase);
}

bool is_team_reference(std::string_view conn_id) { return conn_id.starts_with("team:"); }

namespace {

// The binding's key: made once, never leaves the process, so a binding
// tells nothing of the secrets it was made from.
const std::array<unsigned char, 32>& binding_key() {
    // The static is filled once, even with several threads arriving together. If the random source
    // fails, the exception leaves it unset and the next call tries again.
    static const std::array<unsigned char, 32> key = [] {
        std::array<unsigned char, 32> k{};
        if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) throw Error("random source failed");
        return k;
    }();
    return key;
}

// Each field with its length first, so no two credentials run together
// into the same bytes; an absent field differs from an empty one.
void add_field(HMAC_CTX_ptr& mac, std::string_view text, bool present = true) {
    // The head is one presence byte and the length in eight bytes, lowest first. "abc" gives 01 03
    // and seven zero bytes before its text, an empty field 01 and eight zeros, an absent one nine
    // zeros. Without the lengths, user "ab" with password "c" would digest like user "a" with
    // password "bc".
    unsigned char head[9] = {static_cast<unsigned char>(present ? 1 : 0)};
    std::uint64_t n = text.size();
    for (int i = 0; i < 8; ++i) head[1 + i] = static_cast<unsigned char>(n >> (8 * i));
    EVP_MAC_update(mac.get(), head, sizeof head);
    EVP_MAC_update(mac.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

}  // namespace

// Feeds the fields to the HMAC in a fixed order, the port as decimal text. Bindings are compared
// with those of sessions already cached, so a new credential field that affects the login has to
// be added here too, or changing it would still find the old session.
CredentialBinding credential_binding(const SshCredential& c) {
    const auto& key = binding_key();
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> algorithm(EVP_MAC_fetch(nullptr, "HMAC", nullptr), &EVP_MAC_free);
    if (!algorithm) throw Error("ssh credential digest unavailable");
    HMAC_CTX_ptr mac(EVP_MAC_CTX_new(algorithm.get()), &EVP_MAC_CTX_free);
    char digest_name[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest_name, 0), OSSL_PARAM_construct_end()};
    if (!mac || EVP_MAC_init(mac.get(), key.data(), key.size(), params) != 1) {
        throw Error("ssh credential digest unavailable");
    }
    add_field(mac, c.host);
    add_field(mac, std::to_string(c.port));
    add_field(mac, c.username);
    add_field(mac, c.password ? std::string_view(*c.password) : std::string_view(), c.password.has_value());
    add_field(mac, c.private_key ? std::string_view(*c.private_key) : std::string_view(), c.private_key.has_value());
    add_field(mac, c.passphrase ? std::string_view(*c.passphrase) : std::string_view(), c.passphrase.has_value());
    CredentialBinding out{};
    std::size_t length = 0;
    // The result must fill the array exactly; a shorter digest would leave zero bytes that take
    // part in the comparison.
    if (EVP_MAC_final(mac.get(), out.data(), &length, out.size()) != 1 || length != out.size()) {
        throw Error("ssh credential digest unavailable");
    }
    return out;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies.
bool same_binding(const CredentialBinding& a, const CredentialBinding& b) {
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

boost::asio::awaitable<SshCredential> read_vault_ssh_credential(lib::App& app, std::string conn_id) {
    auto state = app.state<vault::VaultState>();
    if (!state) throw Error(std::string(vault::kVaultLocked));
    // open_vault_item_for_use takes the vault state, then the account
    // database, and wipes its copy of the data key before releasing them.
    auto read = [&app, state, conn_id] {
        // The item is opened and converted inside the pool job, so the decrypted data does not
        // outlive that job; only the credential travels back to the coroutine.
        vault::ItemForUse opened = vault::open_vault_item_for_use(app, *state, conn_id);
        try {
            SshCredential out = ssh_credential_from_item(opened.item_type, opened.data);
            // The credential holds its own copies by now, so the parsed item is wiped here. The
            // handler below does the same when the conversion refuses the item, for example for
            // its protocol or port.
            wipe_json_strings(opened.data);
            return out;
        } catch (...) {
            wipe_json_strings(opened.data);
            throw;
        }
    };
    co_return co_await app.runtime().blocking("vault", std::move(read));
}

SshCredential ssh_credential_from_item(std::string_view item_type, const Json& data) {
    if (item_type != "sftp") throw Error("not an SFTP connection");
    if (!data.is_object()) throw Error("connection has no host");
    // A missing, empty or non-text protocol counts as "sftp"; only another value that is really
    // stored is refused.
    std::string protocol = text_field(data, "protocol").value_or("sftp");
    if (protocol != "sftp") throw Error("not an SSH-capable connection (protocol is FTP/FTPS)");
    std::optional<std::string> host = text_field(data, "host");
    if (!host) throw Error("connection has no host");
    SshCredential out;
    out.host = std::move(*host);
    // A port that is absent, negative, fractional or not a number is passed over, and the default
    // of 22 stays. A port such as 65558 is refused, since cut to 16 bits it would become 22.
    if (auto it = data.find("port"); it != data.end() && it->is_number_unsigned()) {
        // A port past the 16-bit range would otherwise wrap to another
        // server's port; refusing it names the stored mistake.
        std::uint64_t port = it->get<std::uint64_t>();
        if (port > 65535) throw Error("connection port is out of range");
        out.port = static_cast<std::uint16_t>(port);
    } else if (it != data.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        // The JSON library keeps a number set from a signed C++ integer as signed even when it is
        // positive, so this branch gives such ports the same range check.
        std::int64_t port = it->get<std::int64_t>();
        if (port > 65535) throw Error("connection port is out of range");
        out.port = static_cast<std::uint16_t>(port);
    }
    // A missing user name becomes an empty string and is no error here, while the secrets stay
    // unset so that the login can tell which of them exist.
    out.username = text_field(data, "username").value_or("");
    out.password = text_field(data, "password");
    out.private_key = text_field(data, "privateKey");
    out.passphrase = text_field(data, "passphrase");
    return out;
}

bool is_timeout_error(const std::error_code& error) {
    // The known codes are tested first. The text search below catches errors of other categories
    // that only say so in their message, in upper or lower case.
    if (error == std::errc::operation_would_block || error == std::errc::resource_unavailable_try_again ||
        error == std::errc::timed_out || error == std::errc::interrupted) {
        return true;
    }
    std::string text = error.message();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text.find("timeout") != std::string::npos;
}

bool is_timeout_rc(int rc) { return rc == LIBSSH2_ERROR_EAGAIN || rc == LIBSSH2_ERROR_TIMEOUT; }

// Every failure leaves by exception, and the session, the credential and its secrets are then
// released by their owners. The caller gets a session that is logged in but not yet registered.
asio::awaitable<OpenedSsh> open_ssh_for_connection(lib::App& app, std::string conn_id,
                                                   std::optional<SshCredential> resolved, CheckMode mode) {
    SshCredential credential;
    if (resolved) {
        credential = std::move(*resolved);
        resolved->wipe();
    } else if (is_team_reference(conn_id)) {
        // A team reference names no item of the account's own vault, so it stops here and does not
        // reach the vault read.
        throw Error("team credential was not resolved before connecting");
    } else {
        credential = co_await read_vault_ssh_credential(app, conn_id);
    }
    // Taken while the secrets are still readable: after the wipe it would be a digest of
    // overwritten bytes and match no later credential.
    const CredentialBinding binding = credential_binding(credential);
    // Destroyed before the credential itself, so the secrets are cleared on success and on failure
    // alike. They have to last until the login below is done, because its calls point into these
    // strings.
    struct Wipe {
        SshCredential& c;
        ~Wipe() { c.wipe(); }
    } wipe{credential};

    asio::any_io_executor io = app.runtime().io().get_executor();
    std::unique_ptr<SshSession> ssh = co_await SshSession::connect(io, credential.host, credential.port);
    ssh->set_timeout(std::chrono::milliseconds(15'000));
    LIBSSH2_SESSION* raw = ssh->raw();
    co_await ssh_handshake(app, *ssh, credential.host, credential.port);
    // Read before the key check, which may wait a long time for the user's answer. A saved key
    // removed during that wait then shows as a moved generation when the session is registered.
    HostKeySnapshot snapshot = current_host_generation(credential.host, credential.port);
    // A question to the user holds no thread while it waits.
    co_await verify_session_host_key(app, *ssh, credential.host, credential.port, mode);
    // The key check above must come before any login step, or a password could go to a server
    // whose identity nobody confirmed. With a non-blank key stored the password is not tried, even
    // if the server refuses the key.
    if (has_non_blank(credential.private_key)) {
        std::optional<std::string_view> phrase;
        if (credential.passphrase) phrase = std::string_view(*credential.passphrase);
        std::string user = credential.username;
        std::string_view key_text(*credential.private_key);
        co_await ssh_userauth_private_key(*ssh, user, key_text, phrase);
    } else if (!credential.password) {
        throw Error("no password or private key stored for this connection");
    } else {
        std::string& user = credential.username;
        std::string& password = *credential.password;
        // The call is handed over as a function, so it can be repeated while libssh2 reports that
        // it would block. It captures by reference, which holds because this coroutine's frame
        // outlives the awaited call.
        std::function<int()> auth = [&] {
            return libssh2_userauth_password_ex(raw, user.data(), static_cast<unsigned>(user.size()), password.data(),
                                                static_cast<unsigned>(password.size()), nullptr);
        };
        int rc = co_await ssh->call(auth);
        if (rc != 0) throw Error(fmt::format("ssh password auth failed: {}", session_error_text(raw, rc)));
    }
    // Asks libssh2 itself whether the login is complete, whichever branch ran, so a session that
    // is not logged in is not returned.
    if (!libssh2_userauth_authenticated(raw)) throw Error("ssh authentication failed");
    co_return OpenedSsh{std::move(ssh), std::move(snapshot), binding};
}

std::string host_key_removed_text(std::string_view key) {
    return fmt::format(
        "HOST_KEY_REJECTED: the saved host key for {} was removed while connecting; nothing was sent. Connect again "
        "to review the server's key.",
        key);
}

namespace {

// The sessions and last_use maps are keyed by connection id, and so is hosts, whose values are
// server keys. A hosts entry can outlast its session, so finding one does not mean that a session
// is cached.
struct ExecRegistry {
    std::mutex mutex;
    std::map<std::string, ExecHandle> sessions;
    std::map<std::string, std::string> hosts;  // only replaced, never removed
    std::map<std::string, std::chrono::steady_clock::time_point> last_use;
};

ExecRegistry& exec_registry() {
    // Allocated once and not deleted, so code that still runs during process exit finds a live
    // registry whatever the order of static destructors.
    static ExecRegistry* registry = new ExecRegistry();
    return *registry;
}

}  // namespace

void check_host_generation(const HostKeySnapshot& snapshot) {
    // Runs the check with an empty action: nothing is changed, only the answer counts.
    if (!with_generation_unchanged(snapshot, [] {})) throw Error(host_key_removed_text(snapshot.key));
}

ExecHandle register_exec_session(const HostKeySnapshot& snapshot, std::unique_ptr<SshSession> session,
                                 const std::string& conn_id, const CredentialBinding& binding) {
    auto handle = std::make_shared<ExecSession>();
    handle->session = std::move(session);
    handle->binding = binding;
    ExecHandle replaced;
    // The registry is changed inside the callback, which ties the insertion to the generation
    // check. Checking first and inserting afterwards would let a key removal slip in between and
    // leave a session that relied on the removed key.
    bool ok = with_generation_unchanged(snapshot, [&] {
        ExecRegistry& registry = exec_registry();
        std::lock_guard lock(registry.mutex);
        // For a new id this creates an empty slot, so the replaced handle is null and its reset
        // does nothing.
        ExecHandle& slot = registry.sessions[conn_id];
        replaced = std::move(slot);
        slot = handle;
        // The key is stored as the snapshot spells it, and drop_exec_sessions_for_host compares
        // the same spelling.
        registry.hosts[conn_id] = snapshot.key;
    });
    // The replaced session is freed outside every lock.
    replaced.reset();
    if (!ok) throw Error(host_key_removed_text(snapshot.key));
    return handle;
}

ExecHandle find_exec_session(const std::string& conn_id) {
    ExecRegistry& registry = exec_registry();
    std::lock_guard lock(registry.mutex);
    auto it = registry.sessions.find(conn_id);
    // The caller gets a shared handle, so the session stays alive for a running command even if it
    // is dropped from the registry meanwhile.
    return it == registry.sessions.end() ? nullptr : it->second;
}

ExecHandle find_bound_exec_session(const std::string& conn_id, const CredentialBinding& binding) {
    ExecHandle gone;
    ExecRegistry& registry = exec_registry();
    std::lock_guard lock(registry.mutex);
    auto it = registry.sessions.find(conn_id);
    if (it == registry.sessions.end()) return nullptr;
    if (same_binding(it->second->binding, binding)) return it->second;
    // Freed after the registry's lock (declared before the guard).
    gone = std::move(it->second);
    registry.sessions.erase(it);
    registry.last_use.erase(conn_id);
    return nullptr;
}

bool remove_exec_session(const std::string& conn_id) {
    // Declared outside the block, so the last handle is let go after the mutex is free.
    ExecHandle gone;
    {
        ExecRegistry& registry = exec_registry();
        std::lock_guard lock(registry.mutex);
        auto it = registry.sessions.find(conn_id);
        if (it == registry.sessions.end()) return false;
        gone = std::move(it->second);
        registry.sessions.erase(it);
    }
    return true;
}

std::size_t drop_exec_sessions_for_host(const std::string& key) {
    std::vector<ExecHandle> gone;
    {
        ExecRegistry& registry = exec_registry();
        std::lock_guard lock(registry.mutex);
        for (const auto& [conn_id, host] : registry.hosts) {
            if (host != key) continue;
            auto it = registry.sessions.find(conn_id);
            // The hosts map remembers servers of sessions that are already gone; those are skipped
            // and not counted.
            if (it == registry.sessions.end()) continue;
            gone.push_back(std::move(it->second));
            registry.sessions.erase(it);
            registry.last_use.erase(conn_id);
        }
    }
    return gone.size();
}

void evict_idle_exec_session(const std::string& conn_id, std::chrono::steady_clock::duration idle) {
    ExecHandle gone;
    ExecRegistry& registry = exec_registry();
    std::lock_guard lock(registry.mutex);
    auto it = registry.last_use.find(conn_id);
    // An id without a recorded use is left alone. With a limit of 3,600 s, a session last used
    // 3,599 s ago stays and one used 3,600 s ago goes.
    if (it == registry.last_use.end() || std::chrono::steady_clock::now() - it->second < idle) return;
    registry.last_use.erase(it);
    if (auto s = registry.sessions.find(conn_id); s != registry.sessions.end()) {
        gone = std::move(s->second);
        registry.sessions.erase(s);
    }
}

void record_exec_use(const std::string& conn_id) {
    ExecRegistry& registry = exec_registry();
    std::lock_guard lock(registry.mutex);
    registry.last_use[conn_id] = std::chrono::steady_clock::now();
}

void drop_all_exec_sessions() {
    std::map<std::string, ExecHandle> gone;
    ExecRegistry& registry = exec_registry();
    std::lock_guard lock(registry.mutex);
    // The swap empties the map under the lock. The guard is declared last and so released first,
    // and the sessions are freed after that.
    gone.swap(registry.sessions);
    registry.last_use.clear();
}

}  // namespace zolvet::ssh
