/*
 * Checks how a stored item becomes git credentials, how each credential request from libgit2 is
 * answered and which host may receive the answer. It also covers the parsing of SSH and HTTP
 * remotes, the quoting of the remote command and the texts and verdicts for failed operations. Two
 * tests work through state held outside their arguments: a live CredentialOrigin changes what
 * origin_allows answers, and a stashed host-key message is used up by the next failure text. Both
 * tests end with that state cleared, so later tests are not affected.
 */
#include "git/credentials.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "git/commands.h"
#include "git/error_text.h"
#include "git/origin_stream.h"
#include "git/ssh_transport.h"

namespace zolvet::git {
namespace {

// A call that does not throw gives "(no error)", which matches no expected refusal.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

// Copies the bytes out of SecretText so that gtest can compare and print them.
std::string view(const SecretText& s) { return std::string(as_view(s)); }

// In an sftp item the key wins when a password is there too, and a blank privateKey counts as
// absent, so the password is used. The username keeps its blanks; a missing one, or one that is
// not a string such as 5, becomes "git". A blank password is as good as none and is refused.
TEST(GitCredentialsFromItem, ChoosesPerItemType) {
    auto key = credentials_from_item("sftp", Json{{"username", " u "}, {"privateKey", "K"}, {"password", "P"},
                                                  {"passphrase", "pp"}});
    auto& k = std::get<SshKeyCredentials>(key);
    EXPECT_EQ(k.username, " u ");
    EXPECT_EQ(view(k.private_key), "K");
    EXPECT_EQ(view(*k.passphrase), "pp");

    auto pw = credentials_from_item("sftp", Json{{"privateKey", "  "}, {"password", "P"}, {"username", 5}});
    EXPECT_EQ(std::get<PasswordCredentials>(pw).username, "git");
    EXPECT_EQ(view(std::get<PasswordCredentials>(pw).password), "P");

    auto login = credentials_from_item("password", Json{{"password", "tok"}});
    EXPECT_EQ(std::get<PasswordCredentials>(login).username, "git");

    EXPECT_EQ(error_of([] { credentials_from_item("sftp", Json{{"password", " "}}); }),
              "this Vault item has no SSH key or password");
    EXPECT_EQ(error_of([] { credentials_from_item("password", Json{{"username", "u"}}); }),
              "this Vault item has no password or token");
    EXPECT_EQ(error_of([] { credentials_from_item("note", Json::object()); }),
              "a note Vault item cannot sign in to git — use a Password or an SFTP/SSH key item");
}

// The second argument is the number of the request. libgit2 asks again after the server turns a
// credential down, so without a limit a wrong password would be offered over and over.
TEST(GitCredentialCallback, DecidesPerRequest) {
    GitCredentials none = NoCredentials{};
    GitCredentials pass = PasswordCredentials{"u", SecretText{'p'}};
    GitCredentials key = SshKeyCredentials{"item-user", SecretText{'k'}, std::nullopt};
    EXPECT_EQ(choose_credential(none, 1, nullptr, GIT_CREDENTIAL_USERPASS_PLAINTEXT).failure, kNeedsCredentials);
    // Offered whatever the server allows, three times; the fourth request fails.
    EXPECT_EQ(choose_credential(pass, 3, nullptr, GIT_CREDENTIAL_SSH_KEY).kind, CredentialChoice::Kind::UserPass);
    EXPECT_EQ(choose_credential(pass, 4, nullptr, GIT_CREDENTIAL_USERPASS_PLAINTEXT).failure, kAuthFailed);
    EXPECT_EQ(choose_credential(key, 1, nullptr, GIT_CREDENTIAL_USERPASS_PLAINTEXT).failure, kNoSshKeyAllowed);
    // A user named in the URL wins over the item's user, but an empty one counts as absent and
    // falls back to "item-user".
    auto from_url = choose_credential(key, 1, "urluser", GIT_CREDENTIAL_SSH_KEY);
    EXPECT_EQ(from_url.kind, CredentialChoice::Kind::SshKey);
    EXPECT_EQ(from_url.username, "urluser");
    EXPECT_EQ(choose_credential(key, 1, "", GIT_CREDENTIAL_SSH_KEY).username, "item-user");
    // An SSH URL without a user: libgit2 asks for the name alone first.
    auto name = choose_credential(key, 1, nullptr, GIT_CREDENTIAL_USERNAME);
    EXPECT_EQ(name.kind, CredentialChoice::Kind::Username);
    EXPECT_EQ(name.username, "item-user");
    EXPECT_EQ(choose_credential(pass, 1, nullptr, GIT_CREDENTIAL_USERNAME).kind, CredentialChoice::Kind::Username);
    // A bare name is the answer only when the name is all that is asked for; with the password bit
    // set as well, name and password go together.
    EXPECT_EQ(choose_credential(pass, 1, nullptr, GIT_CREDENTIAL_USERNAME | GIT_CREDENTIAL_USERPASS_PLAINTEXT).kind,
              CredentialChoice::Kind::UserPass);
}

// A port must be plain digits in range: 043087 is read as 43087, while +44, x1 and 70000 give no
// endpoint at all and do not fall back to 22. The host starts after the last @, so a@b@host names
// host. A URL without a path names no repository and gives nothing.
TEST(SshEndpointOfUrl, ParsesHostAndPort) {
    struct Case {
        const char* url;
        std::optional<SshEndpoint> want;
    } cases[] = {
        {"git@example.test:team/repo.git", SshEndpoint{"example.test", 22}},
        {"  host:repo  ", SshEndpoint{"host", 22}},
        {"ssh://u@[::1]:2222/r.git", SshEndpoint{"::1", 2222}},
        {"ssh://[::1]/r.git", SshEndpoint{"::1", 22}},
        // The port the transport connects to, or no endpoint at all.
        {"ssh://u@127.0.0.1:043087/r.git", SshEndpoint{"127.0.0.1", 43087}},
        {"ssh://a@b@host:44/r", SshEndpoint{"host", 44}},
        {"ssh://a@b@host:+44/r", std::nullopt},
        {"ssh://host:70000/r", std::nullopt},
        {"ssh://host:x1/r", std::nullopt},
        {"ssh://host", std::nullopt},
        {"ssh+git://u@host:2200/r", SshEndpoint{"host", 2200}},
        {"git+ssh://host/r", SshEndpoint{"host", 22}},
        {"u@[::1]:r.git", SshEndpoint{"::1", 22}},
        {"https://host/r.git", std::nullopt},
        {"git://127.0.0.1:9/r", std::nullopt},
        {"/local/path", std::nullopt},
        {"@:path", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ssh_endpoint_of_url(c.url), c.want) << c.url;
        // One reading: the host-key check's endpoint is the one connected to.
        if (auto remote = parse_ssh_remote(trim_unicode_space(c.url))) {
            // Reached only for rows that parse as an SSH remote; the others rest on the table's
            // value alone. The parser is handed trimmed text because rows such as "  host:repo  "
            // carry blanks.
            EXPECT_EQ(ssh_endpoint_of_url(c.url), (SshEndpoint{remote->host, remote->port})) << c.url;
        }
    }
}

// The scheme is matched in either case and supplies port 80 or 443 when the URL names none. The
// host keeps its spelling, so whoever compares it has to ignore case. Port 0 is refused.
TEST(HttpOriginOfUrl, HostAndPortWithTheSchemesDefault) {
    struct Case {
        const char* url;
        std::optional<SshEndpoint> want;
    } cases[] = {
        {"http://127.0.0.1:8080/r.git", SshEndpoint{"127.0.0.1", 8080}},
        {"https://u:p@Git.Example.test/r.git", SshEndpoint{"Git.Example.test", 443}},
        {"HTTP://h/r", SshEndpoint{"h", 80}},
        {"http://[::1]:9/r", SshEndpoint{"::1", 9}},
        {"http://h:0/r", std::nullopt},
        {"http://h:x/r", std::nullopt},
        {"http:///r", std::nullopt},
        {"ssh://h/r", std::nullopt},
        {"git://h/r", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(http_origin_of_url(c.url), c.want) << c.url;
}

TEST(CredentialOrigin, NamedOrPinnedByTheFirstConnection) {
    EXPECT_TRUE(origin_allows("elsewhere", "1"));  // no credential carried
    {
        // The rule lasts as long as this object, hence the inner blocks: the closing brace lifts
        // it before the next origin is set up.
        CredentialOrigin named("Git.Example.test", 8080);
        EXPECT_TRUE(origin_allows("git.example.test", "8080"));
        // Brackets around the host are ignored and the port is compared as a number, so 08080
        // equals 8080.
        EXPECT_TRUE(origin_allows("[git.example.test]", "08080"));
        EXPECT_FALSE(origin_allows("git.example.test", "8081"));
        EXPECT_FALSE(origin_allows("other.test", "8080"));
    }
    {
        // With no origin named, the first usable host and port become the origin. The order of
        // these lines matters: h:0 and h:x have to come before h:9, because afterwards they would
        // be refused as a mismatch and would not show that they pin nothing.
        CredentialOrigin pinned;
        EXPECT_FALSE(origin_allows("h", "0"));  // pins nothing
        EXPECT_FALSE(origin_allows("h", "x"));
        EXPECT_TRUE(origin_allows("h", "9"));
        EXPECT_TRUE(origin_allows("H", "9"));
        EXPECT_FALSE(origin_allows("h", "10"));
        EXPECT_FALSE(origin_allows("g", "9"));
    }
    EXPECT_TRUE(origin_allows("elsewhere", "1"));
}

TEST(SshRemote, ReadsTheUrlAsGitDoes) {
    struct Case {
        const char* url;
        std::optional<SshRemote> want;
    } cases[] = {
        {"ssh://git@127.0.0.1:2222/srv/r.git", SshRemote{"git", "127.0.0.1", 2222, "/srv/r.git"}},
        {"SSH://h/~u/r.git", SshRemote{"", "h", 22, "~u/r.git"}},
        {"ssh+git://a%40b@[::1]:22/r", SshRemote{"a@b", "::1", 22, "/r"}},
        {"git+ssh://h/r", SshRemote{"", "h", 22, "/r"}},
        {"git@example.test:team/repo.git", SshRemote{"git", "example.test", 22, "team/repo.git"}},
        {"host:/abs/r.git", SshRemote{"", "host", 22, "/abs/r.git"}},
        {"u@[::1]:r.git", SshRemote{"u", "::1", 22, "r.git"}},
        {"ssh://h", std::nullopt},
        {"ssh://h/", std::nullopt},
        {"ssh://h:0/r", std::nullopt},
        {"ssh://h:70000/r", std::nullopt},
        {"ssh://:22/r", std::nullopt},
        {"host:", std::nullopt},
        {"https://h/r", std::nullopt},
        {"/local/path", std::nullopt},
    };
    auto same = [](const std::optional<SshRemote>& a, const std::optional<SshRemote>& b) {
        // Two refusals are equal; a refusal never equals a parsed remote.
        if (!a || !b) return !a && !b;
        return a->user == b->user && a->host == b->host && a->port == b->port && a->path == b->path;
    };
    for (const auto& c : cases) EXPECT_TRUE(same(parse_ssh_remote(c.url), c.want)) << c.url;
}

// Inside single quotes the remote shell expands neither $(x) nor backticks. A quote in the path
// closes the string, adds an escaped quote and opens the string again, so it's becomes 'it'\''s'.
TEST(SshRemote, QuotesThePathForTheShell) {
    EXPECT_EQ(ssh_git_command("git-upload-pack", "/srv/r.git"), "git-upload-pack '/srv/r.git'");
    EXPECT_EQ(ssh_git_command("git-receive-pack", "it's $(x) `y`.git"),
              "git-receive-pack 'it'\\''s $(x) `y`.git'");
}

TEST(GitFailureText, TakesTheStashOnce) {
    stash_host_key_message("HOST_KEY_CHANGED: x");
    // The stashed text replaces the message passed in and is cleared by this call, so the push
    // below reports its own "m".
    EXPECT_EQ(git_failure_text("fetch", "invalid or unknown remote ssh hostkey"), "fetch failed: HOST_KEY_CHANGED: x");
    EXPECT_EQ(git_failure_text("push", "m"), "push failed: m");
}

// A message from the remote decides first, then the error code, then the wording. -1 is libgit2's
// general error and says nothing by itself, so the text is searched without regard to case.
TEST(PushDecision, HolderThenCodeThenPhrases) {
    auto d = decide_push(std::string("remote says no"), true, -1, "cannot push non-fastforwardable reference");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, "diverged");
    EXPECT_EQ(*d->message, "remote says no");
    d = decide_push(std::nullopt, true, GIT_ENONFASTFORWARD, "whatever");
    EXPECT_EQ(d->status, "diverged");
    d = decide_push(std::nullopt, true, -1, "Update REJECTED by hook");
    EXPECT_EQ(*d->message, "Update REJECTED by hook");
    // A missing local branch is not a divergence. The empty result leaves the error for the caller
    // to report.
    EXPECT_FALSE(decide_push(std::nullopt, true, -1, "src refspec refs/heads/main does not match any existing object"));
    d = decide_push(std::nullopt, false, 0, "");
    EXPECT_EQ(d->status, "ok");
    EXPECT_EQ(push_outcome_json(*d).dump(), R"({"status":"ok","message":null})");
}

}  // namespace
}  // namespace zolvet::git
