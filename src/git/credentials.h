// Credentials for one remote operation (from a vault item or a token) and
// the libgit2 callbacks that offer them and check an SSH server's host key.
// The callbacks run on the thread of the libgit2 call; a refused host key's
// text travels to the command's failure through a per-thread stash, because
// libgit2 replaces the callback's message with its own.
#pragma once

#include <git2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"
#include "core/wiping_allocator.h"
#include "git/origin_stream.h"

namespace zolvet::lib {
class App;
}
namespace zolvet::vault {
struct VaultState;
}

namespace zolvet::git {

struct NoCredentials {};
struct PasswordCredentials {
    std::string username;
    SecretText password;
};
struct SshKeyCredentials {
    std::string username;
    SecretText private_key;
    std::optional<SecretText> passphrase;
};
using GitCredentials = std::variant<NoCredentials, PasswordCredentials, SshKeyCredentials>;

inline constexpr std::string_view kNeedsCredentials = "this repository needs credentials";
inline constexpr std::string_view kAuthFailed = "authentication failed — check the credentials for this repository";
inline constexpr std::string_view kNoSshKeyAllowed = "this remote does not accept an SSH key";
inline constexpr std::string_view kNoHostKey = "the SSH server presented no host key";

// The member as text when it is a string that is not blank (kept untrimmed).
std::optional<std::string> json_string_value(const Json& value, std::string_view key);

// The credentials a decrypted item of that type gives; throws its refusal.
GitCredentials credentials_from_item(std::string_view item_type, const Json& data);

// From `vaultItemId` (when not blank) or else `token` and `username`.
GitCredentials git_credentials_from_vault(lib::App& app, vault::VaultState& state,
                                          const std::optional<SecretText>& token,
                                          const std::optional<std::string>& username,
                                          const std::optional<std::string>& vault_item_id);

struct SshEndpoint {
    std::string host;
    std::uint16_t port = 22;
    bool operator==(const SshEndpoint&) const = default;
};
// The SSH host and port a remote URL names, read by the transport's own
// parser (parse_ssh_remote); none for other schemes and malformed URLs.
std::optional<SshEndpoint> ssh_endpoint_of_url(std::string_view url);

// The host and port an http:// or https:// remote URL names (80 and 443
// when it names none); none for other schemes and malformed URLs.
std::optional<SshEndpoint> http_origin_of_url(std::string_view url);

// Names, for the host-key check asked for on this thread while it lives,
// the endpoint the SSH transport's socket reached: the key is trusted or
// saved for that host and port, whatever the URL's text says.
class ConnectedSshEndpoint {
public:
    explicit ConnectedSshEndpoint(SshEndpoint endpoint);
    ConnectedSshEndpoint(const ConnectedSshEndpoint&) = delete;
    ConnectedSshEndpoint& operator=(const ConnectedSshEndpoint&) = delete;
    ~ConnectedSshEndpoint();
    static const SshEndpoint* current();

private:
    SshEndpoint endpoint_;
    const SshEndpoint* previous_;
};

// What the credentials callback answers to one request.
struct CredentialChoice {
    enum class Kind { Fail, UserPass, SshKey, Username } kind = Kind::Fail;
    std::string failure;   // for Fail
    std::string username;  // for SshKey: the URL's user name wins
};
CredentialChoice choose_credential(const GitCredentials& credentials, std::uint32_t attempt, const char* url_username,
                                   unsigned int allowed_types);

void stash_host_key_message(std::string text);
std::optional<std::string> take_host_key_message();
// label + " failed: " + the stashed host-key text, else `message`.
std::string git_failure_text(std::string_view label, std::string_view message);

// Lives for one fetch, push or clone; `callbacks` points into it.
class RemoteCallbacks {
public:
    RemoteCallbacks(lib::App& app, GitCredentials credentials, std::string_view url);
    RemoteCallbacks(const RemoteCallbacks&) = delete;
    RemoteCallbacks& operator=(const RemoteCallbacks&) = delete;
    ~RemoteCallbacks();

    // The app of the remote operation under way on this thread (libgit2
    // runs a transport on the thread that called it); none outside one.
    static lib::App* app_on_this_thread();

    // The callbacks, and with credentials no redirect to another origin: the
    // callback is handed the remote's own URL even after a redirect, so it
    // cannot tell that the secret would go to a server the user never named.
    // libgit2 refuses another host itself; another port of the same host is
    // refused by the origin guard before it is connected to.
    void install(git_fetch_options& options);
    void install(git_push_options& options);
    // Fills the rejection holder from the remote's per-reference reports.
    void report_rejections(git_remote_callbacks& callbacks);
    const std::optional<std::string>& rejection() const { return rejection_; }

private:
    void install(git_remote_callbacks& callbacks);
    bool carries_credentials() const { return !std::holds_alternative<NoCredentials>(credentials_); }

    static int on_credentials(git_credential** out, const char* url, const char* url_username, unsigned int allowed,
                              void* payload);
    static int on_certificate(git_cert* cert, int valid, const char* host, void* payload);
    static int on_push_update(const char* refname, const char* status, void* payload);

    lib::App& app_;
    GitCredentials credentials_;
    std::uint32_t attempts_ = 0;
    std::optional<SshEndpoint> endpoint_;
    std::optional<CredentialOrigin> origin_;  // while credentials are carried over HTTP
    std::optional<std::string> rejection_;
    lib::App* previous_app_;
};

}  // namespace zolvet::git
