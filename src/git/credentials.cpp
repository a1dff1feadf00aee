/*
 * Turns a Vault item or a token into credentials and hands them to libgit2 through C callbacks
 * while it talks to a remote. A RemoteCallbacks object holds the credentials, and its install
 * methods point libgit2 back at it. When libgit2 asks for a sign-in, on_credentials lets
 * choose_credential pick the kind and then builds the libgit2 object. For SSH, on_certificate
 * checks the host key first and leaves a refusal in a thread-local that git_failure_text later
 * takes. That text, the current app and the connected endpoint are kept per thread, so set-up, git
 * call and error reading belong on one thread.
 */
#include "git/credentials.h"

#include <git2/sys/errors.h>

#include <charconv>
#include <span>

#include "core/c_text.h"
#include "core/ascii.h"
#include "core/error.h"
#include "core/utf8.h"
#include "core/log.h"
#include "git/error_text.h"
#include "git/ssh_transport.h"
#include "ssh/known_hosts/host_key.h"
#include "vault/items/item_read.h"
#include "vault/session/vault_state.h"

namespace zolvet::git {

namespace {

// An empty text counts as blank too, since the search then finds nothing.
bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

SecretText secret_of(const std::string& text) { return SecretText(text.begin(), text.end()); }

// Carries the reason for a host key refusal out of the C callback to git_failure_text, past
// whatever error libgit2 itself ends up reporting.
thread_local std::optional<std::string> t_host_key_message;

// Sets the error text before returning, so that libgit2 has a reason to go with the code.
// GIT_EUSER is negative, which makes libgit2 stop the operation.
int fail_with(std::string_view text) {
    set_git_error_text(GIT_ERROR_CALLBACK, text);
    return GIT_EUSER;
}

// The text without its NUL-terminated copy in a std::string: libgit2 wants C
// strings, and a secret holding a NUL cannot be one.
std::optional<WipedString> c_secret(const SecretText& text) {
    if (holds_nul(as_view(text))) return std::nullopt;
    return WipedString(text.data(), text.size());
}

}  // namespace

// Missing, non-string and blank values all come back as nullopt, so callers can chain fallbacks
// with value_or. A value that passes is returned untrimmed: " a " keeps its spaces, which matters
// for passwords.
std::optional<std::string> json_string_value(const Json& value, std::string_view key) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(std::string(key));
    if (it == value.end() || !it->is_string()) return std::nullopt;
    const auto& text = it->get_ref<const std::string&>();
    if (is_blank(text)) return std::nullopt;
    return text;
}

// Throws when the item has nothing usable, so a returned value is never NoCredentials. In an sftp
// item the private key wins over a password, and a missing or blank user name becomes "git".
GitCredentials credentials_from_item(std::string_view item_type, const Json& data) {
    if (item_type == "sftp") {
        std::string user = json_string_value(data, "username").value_or("git");
        if (auto key = json_string_value(data, "privateKey")) {
            SshKeyCredentials out{user, secret_of(*key), std::nullopt};
            if (auto phrase = json_string_value(data, "passphrase")) out.passphrase = secret_of(*phrase);
            return out;
        }
        if (auto password = json_string_value(data, "password")) return PasswordCredentials{user, secret_of(*password)};
        throw Error("this Vault item has no SSH key or password");
    }
    if (item_type == "password") {
        if (auto password = json_string_value(data, "password")) {
            return PasswordCredentials{json_string_value(data, "username").value_or("git"), secret_of(*password)};
        }
        throw Error("this Vault item has no password or token");
    }
    throw Error("a " + std::string(item_type) +
                " Vault item cannot sign in to git — use a Password or an SFTP/SSH key item");
}

// The order of choice is Vault item, then token, then none. A blank item id counts as not given,
// but a given id that fails throws and does not fall back to the token. A user name without a
// token still yields NoCredentials.
GitCredentials git_credentials_from_vault(lib::App& app, vault::VaultState& state,
                                          const std::optional<SecretText>& token,
                                          const std::optional<std::string>& username,
                                          const std::optional<std::string>& vault_item_id) {
    if (vault_item_id && !is_blank(*vault_item_id)) {
        if (vault_item_id->starts_with("team:")) {
            throw Error("team Vault items cannot be used for git yet — use an item in your own Vault");
        }
        vault::ItemForUse item = vault::open_vault_item_for_use(app, state, *vault_item_id);
        // The credentials hold their own copies, so the decrypted item can be wiped as soon as
        // they are built. The catch is needed because credentials_from_item throws for unsuitable
        // items, and the plain text must not outlive that path either.
        try {
            GitCredentials out = credentials_from_item(item.item_type, item.data);
            wipe_json_strings(item.data);
            return out;
        } catch (...) {
            wipe_json_strings(item.data);
            throw;
        }
    }
    std::string user = username && !is_blank(*username) ? *username : std::string("x-access-token");
    if (token && !token->empty()) return PasswordCredentials{user, *token};
    return NoCredentials{};
}

// A nullopt here means the URL is not read as SSH, and install then leaves out the host key check.
std::optional<SshEndpoint> ssh_endpoint_of_url(std::string_view url) {
    std::optional<SshRemote> remote = parse_ssh_remote(trim_unicode_space(url));
    if (!remote) return std::nullopt;
    return SshEndpoint{remote->host, remote->port};
}

std::optional<SshEndpoint> http_origin_of_url(std::string_view url) {
    std::string_view text = trim_unicode_space(url);
    std::uint16_t port = 0;
    for (auto [scheme, default_port] : {std::pair<std::string_view, std::uint16_t>{"http://", 80}, {"https://", 443}}) {
        if (text.size() >= scheme.size() && ascii_iequals(text.substr(0, scheme.size()), scheme)) {
            text.remove_prefix(scheme.size());
            port = default_port;
        }
    }
    if (port == 0) return std::nullopt;
    // The authority is cut off before the search for '@', so an '@' in the path or query cannot be
    // taken for the end of the user part. The last '@' counts: "a@b@host" gives "host".
    std::string_view authority = text.substr(0, text.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port_text;
    // An IPv6 address has colons of its own, so its brackets must be handled before the search for
    // a port colon. "[::1]:8443" gives host "::1" and port text "8443"; anything but a colon after
    // the bracket is refused.
    if (authority.starts_with("[")) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(":")) return std::nullopt;
        if (!rest.empty()) port_text = rest.substr(1);
    } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    // A bare trailing colon, as in "host:", keeps the scheme's default port.
    if (!port_text.empty()) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        // The whole text must be a number from 1 to 65535, so "80x", "0" and "70000" are refused.
        // Parsing into an unsigned first lets the range check see 70000 before the cast would wrap
        // it to 4464.
        if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 || value > 65535) {
            return std::nullopt;
        }
        port = static_cast<std::uint16_t>(value);
    }
    return SshEndpoint{std::string(host), port};
}

namespace {
// Points into the innermost live ConnectedSshEndpoint on this thread, or is null when there is
// none.
thread_local const SshEndpoint* t_connected_endpoint = nullptr;
}  // namespace

// Saves the outer endpoint and publishes its own, so scopes can nest. The pointer refers to a
// member, so the object must stay in place, and scopes must end in reverse order on the thread
// that opened them.
ConnectedSshEndpoint::ConnectedSshEndpoint(SshEndpoint endpoint)
    : endpoint_(std::move(endpoint)), previous_(t_connected_endpoint) {
    t_connected_endpoint = &endpoint_;
}

ConnectedSshEndpoint::~ConnectedSshEndpoint() { t_connected_endpoint = previous_; }

const SshEndpoint* ConnectedSshEndpoint::current() { return t_connected_endpoint; }

// Decides what to answer without building any libgit2 object. Failure returns set only the text
// and leave kind at its default, which on_credentials has to see as Fail.
CredentialChoice choose_credential(const GitCredentials& credentials, std::uint32_t attempt, const char* url_username,
                                   unsigned int allowed_types) {
    CredentialChoice out;
    // on_credentials counts from 1, so the fourth ask fails. libgit2 asks again after a refused
    // sign-in, and without a limit the same wrong secret would be offered over and over. A
    // name-only ask uses up one of the three.
    if (attempt > 3) {
        out.failure = kAuthFailed;
        return out;
    }
    if (std::holds_alternative<NoCredentials>(credentials)) {
        out.failure = kNeedsCredentials;
        return out;
    }
    // An SSH URL without a user name makes libgit2 ask for the name alone
    // first; answering with a key or password there would end the operation.
    bool name_only = (allowed_types & GIT_CREDENTIAL_USERNAME) != 0 &&
                     (allowed_types & (GIT_CREDENTIAL_SSH_KEY | GIT_CREDENTIAL_USERPASS_PLAINTEXT)) == 0;
    if (auto* password = std::get_if<PasswordCredentials>(&credentials)) {
        out.kind = name_only ? CredentialChoice::Kind::Username : CredentialChoice::Kind::UserPass;
        out.username = password->username;
        return out;
    }
    const auto& key = std::get<SshKeyCredentials>(credentials);
    if (name_only) {
        out.kind = CredentialChoice::Kind::Username;
        out.username = key.username;
        return out;
    }
    if ((allowed_types & GIT_CREDENTIAL_SSH_KEY) == 0) {
        out.failure = kNoSshKeyAllowed;
        return out;
    }
    out.kind = CredentialChoice::Kind::SshKey;
    // The name in the URL wins over the item's: with git@host the key is offered for "git" even if
    // the item names another user.
    out.username = url_username && *url_username ? std::string(url_username) : key.username;
    return out;
}

void stash_host_key_message(std::string text) { t_host_key_message = std::move(text); }

// Taking the message also clears it, so one refusal is reported once.
std::optional<std::string> take_host_key_message() { return std::exchange(t_host_key_message, std::nullopt); }

// A stashed host key reason replaces the given message, as it says more than the general error.
// Call it on the thread that ran the git operation, or the stash will not be seen.
std::string git_failure_text(std::string_view label, std::string_view message) {
    std::string out(label);
    out += " failed: ";
    if (auto stashed = take_host_key_message()) {
        out += *stashed;
    } else {
        out += message;
    }
    return out;
}

namespace {
thread_local lib::App* t_app = nullptr;
}  // namespace

// Drops any host key message left by an earlier operation on this thread, which would otherwise be
// shown as the reason for a new failure. The previous app is saved before t_app changes, so nested
// objects restore it when they end.
RemoteCallbacks::RemoteCallbacks(lib::App& app, GitCredentials credentials, std::string_view url)
    : app_(app), credentials_(std::move(credentials)), endpoint_(ssh_endpoint_of_url(url)), previous_app_(t_app) {
    t_app = &app;
    t_host_key_message.reset();
    if (carries_credentials()) {
        // A URL we cannot read still gets a guard: the remote libgit2
        // connects to first is the only one the credential may reach.
        if (auto origin = http_origin_of_url(url)) {
            origin_.emplace(origin->host, origin->port);
        } else {
            origin_.emplace();
        }
    }
}

RemoteCallbacks::~RemoteCallbacks() { t_app = previous_app_; }

lib::App* RemoteCallbacks::app_on_this_thread() { return t_app; }

// libgit2 keeps a raw pointer to this object, so it must outlive the operation and not move. The
// certificate check is set for SSH URLs alone: on_certificate refuses everything but SSH host
// keys, and HTTPS needs libgit2's own check.
void RemoteCallbacks::install(git_remote_callbacks& callbacks) {
    callbacks.payload = this;
    callbacks.credentials = &RemoteCallbacks::on_credentials;
    if (endpoint_) callbacks.certificate_check = &RemoteCallbacks::on_certificate;
}

void RemoteCallbacks::install(git_fetch_options& options) {
    install(options.callbacks);
    // With redirects off, a server cannot send the request, and the credential with it, on to
    // another host.
    if (carries_credentials()) options.follow_redirects = GIT_REMOTE_REDIRECT_NONE;
}

void RemoteCallbacks::install(git_push_options& options) {
    install(options.callbacks);
    if (carries_credentials()) options.follow_redirects = GIT_REMOTE_REDIRECT_NONE;
}

void RemoteCallbacks::report_rejections(git_remote_callbacks& callbacks) {
    callbacks.payload = this;
    callbacks.push_update_reference = &RemoteCallbacks::on_push_update;
}

int RemoteCallbacks::on_credentials(git_credential** out, const char*, const char* url_username, unsigned int allowed,
                                    void* payload) {
    auto* self = static_cast<RemoteCallbacks*>(payload);
    ++self->attempts_;
    CredentialChoice choice = choose_credential(self->credentials_, self->attempts_, url_username, allowed);
    switch (choice.kind) {
    case CredentialChoice::Kind::Fail:
        return fail_with(choice.failure);
    case CredentialChoice::Kind::Username: {
        const char* user = c_text_or_null(choice.username);
        if (!user) return fail_with(kNulByteText);
        return git_credential_username_new(out, user);
    }
    case CredentialChoice::Kind::UserPass: {
        // choose_credential answers UserPass only for PasswordCredentials and SshKey only for
        // SshKeyCredentials, so std::get matches. Keep the two in step, because a throw here would
        // pass through libgit2's C code.
        const auto& cred = std::get<PasswordCredentials>(self->credentials_);
        auto password = c_secret(cred.password);
        const char* user = c_text_or_null(choice.username);
        if (!password || !user) return fail_with(kNulByteText);
        return git_credential_userpass_plaintext_new(out, user, c_text_or_null(*password));
    }
    case CredentialChoice::Kind::SshKey: {
        const auto& cred = std::get<SshKeyCredentials>(self->credentials_);
        auto key = c_secret(cred.private_key);
        std::optional<WipedString> phrase;
        if (cred.passphrase) phrase = c_secret(*cred.passphrase);
        const char* user = c_text_or_null(choice.username);
        // A passphrase that cannot be a C string is refused here. Passing null for it would tell
        // libgit2 that the key has no passphrase.
        if (!key || (cred.passphrase && !phrase) || !user) return fail_with(kNulByteText);
        // The null public key leaves it to be derived from the private key.
        return git_credential_ssh_key_memory_new(out, user, nullptr, c_text_or_null(*key),
                                                 phrase ? c_text_or_null(*phrase) : nullptr);
    }
    }
    return fail_with(kNeedsCredentials);
}

// Returns 0 to accept the host and a negative code to refuse it. The raw key is required because
// verify_host_key works on the key blob, and libgit2 may offer only hashes.
int RemoteCallbacks::on_certificate(git_cert* cert, int, const char*, void* payload) {
    auto* self = static_cast<RemoteCallbacks*>(payload);
    if (cert == nullptr || cert->cert_type != GIT_CERT_HOSTKEY_LIBSSH2) return fail_with(kNoHostKey);
    auto* hostkey = reinterpret_cast<git_cert_hostkey*>(cert);
    if ((hostkey->type & GIT_CERT_SSH_RAW) == 0 || hostkey->hostkey == nullptr) return fail_with(kNoHostKey);
    // The endpoint the transport connected to; the URL's reading only when
    // a transport of libgit2's own asks.
    const SshEndpoint* connected = ConnectedSshEndpoint::current();
    if (!connected && !self->endpoint_) return fail_with(kNoHostKey);
    const SshEndpoint& at = connected ? *connected : *self->endpoint_;
    // A refusal arrives as an exception, which must become a return code before control goes back
    // to libgit2's C code.
    try {
        const auto* bytes = reinterpret_cast<const unsigned char*>(hostkey->hostkey);
        std::span<const unsigned char> blob(bytes, hostkey->hostkey_len);
        ssh::verify_host_key(self->app_, blob, "unknown", at.host, at.port, ssh::CheckMode::Interactive);
        return 0;
    } catch (const Error& e) {
        log::warn("app_lib::git_sync", "git: host key for {}:{} not accepted: {}", at.host, at.port, e.what());
        stash_host_key_message(e.what());
        return fail_with(e.what());
    } catch (const std::exception& e) {
        stash_host_key_message(e.what());
        return fail_with(e.what());
    }
}

// A null status means the remote accepted that reference. Returning 0 even for a rejection lets
// libgit2 go on to report the other references; a later rejection replaces an earlier one.
int RemoteCallbacks::on_push_update(const char*, const char* status, void* payload) {
    if (status) static_cast<RemoteCallbacks*>(payload)->rejection_ = utf8_lossy(status);
    return 0;
}

}  // namespace zolvet::git
