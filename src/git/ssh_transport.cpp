/*
 * Speaks git's smart protocol over SSH for libgit2. Registration ties the URL prefixes to a smart
 * transport whose subtransport opens a stream: the URL is parsed, a link connects, checks the host
 * key, signs in and starts the git program, and reads and writes then pass through that channel.
 * The advertisement action opens the stream and the pack action reuses it, so they must come in
 * that order. The calling thread does the work, waiting on the link's own event loop. The read,
 * write and action callbacks turn exceptions into negative codes with the error text set.
 */
#include "git/ssh_transport.h"

#include <git2.h>
#include <git2/sys/credential.h>
#include <git2/sys/errors.h>
#include <git2/sys/transport.h>
#include <libssh2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>

#include "core/c_text.h"
#include "core/error.h"
#include "core/wiping_allocator.h"
#include "git/advertisement_limit.h"
#include "git/credentials.h"
#include "git/error_text.h"
#include "ssh/known_hosts/host_key.h"
#include "ssh/session/ssh_session.h"

namespace zolvet::git {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::milliseconds kGoodbyeTimeout{5'000};

// Returns -1 so that a caller can set the text and leave in one statement.
int fail(const std::string& text) {
    set_git_error_text(GIT_ERROR_SSH, text);
    return -1;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
        // tolower is undefined for negative values, which a plain char may hold, hence the casts.
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

// Empty text means the default, 22. The whole text must be a number from 1 to 65535: "2222"
// passes, while "0", "65536" and "22x" give none.
std::optional<std::uint16_t> port_of(std::string_view text) {
    if (text.empty()) return std::uint16_t{22};
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Needs two hex digits after the sign, the second at i + 2 and still inside the text.
        // "%40" becomes 4 * 16 + 0 = 64, which is "@"; a "%" without two such digits is kept as it
        // stands.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// "host", "[v6]" or either with ":port" (the port only when `with_port`).
bool split_host(std::string_view text, bool with_port, SshRemote& out) {
    std::string_view port;
    // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:2222" gives host
    // "::1" and port 2222. Without brackets the first colon starts the port, so a bare "::1"
    // leaves an empty host and is refused.
    if (text.starts_with("[")) {
        auto close = text.find(']');
        if (close == std::string_view::npos) return false;
        out.host = std::string(text.substr(1, close - 1));
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (!with_port || !rest.starts_with(":")) return false;
            port = rest.substr(1);
        }
    } else if (auto colon = text.find(':'); with_port && colon != std::string_view::npos) {
        out.host = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
    } else {
        out.host = std::string(text);
    }
    // Reached by every form, so "host" and "host:" both get port 22. On a false answer `out` may
    // already hold a host, and the caller must drop it.
    auto number = port_of(port);
    if (!number || out.host.empty()) return false;
    out.port = *number;
    return true;
}

// Runs one step of a connection on the calling thread's own event loop: the
// git worker that runs the command waits here, and no other thread is held.
template <class T>
T run_here(asio::io_context& io, asio::awaitable<T> step) {
    std::optional<T> value;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(step), [&](std::exception_ptr e, T v) {
        // The handler captures locals by reference, which holds because run() below does not
        // return before the step has finished.
        failure = e;
        if (!e) value.emplace(std::move(v));
    });
    // An event loop that ran out of work stays stopped, and run() would then return at once
    // without doing the next step; restart() clears that.
    io.restart();
    io.run();
    // Rethrown here, outside the loop, so a failed step looks to the caller like an ordinary
    // throwing call. Past this line the value is set.
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
}

// Translates libssh2's key type into libgit2's numbering for the certificate callback; a type with
// no counterpart becomes "unknown" and is still passed on.
git_cert_ssh_raw_type_t raw_type_of(int libssh2_type) {
    switch (libssh2_type) {
        case LIBSSH2_HOSTKEY_TYPE_RSA: return GIT_CERT_SSH_RAW_TYPE_RSA;
        case LIBSSH2_HOSTKEY_TYPE_DSS: return GIT_CERT_SSH_RAW_TYPE_DSS;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return GIT_CERT_SSH_RAW_TYPE_KEY_ECDSA_256;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return GIT_CERT_SSH_RAW_TYPE_KEY_ECDSA_384;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return GIT_CERT_SSH_RAW_TYPE_KEY_ECDSA_521;
        case LIBSSH2_HOSTKEY_TYPE_ED25519: return GIT_CERT_SSH_RAW_TYPE_KEY_ED25519;
        default: return GIT_CERT_SSH_RAW_TYPE_UNKNOWN;
    }
}

struct CredentialFree {
    void operator()(git_credential* cred) const {
        if (cred) git_credential_free(cred);
    }
};
using CredentialPtr = std::unique_ptr<git_credential, CredentialFree>;

// One SSH connection running one git command on one exec channel.
class SshLink {
public:
    // Ends the link in order: the channel is freed, the server is told goodbye, then the session
    // goes. A link marked broken skips the talking, since its peer can't be counted on to answer.
    // Exceptions are swallowed because a destructor must not let them out. If freeing the channel
    // fails, the pointer is left for the session to clean up.
    ~SshLink() {
        if (!session_) return;
        if (!broken_) {
            // A polite end for a server that still answers; bounded, so a
            // server that stops now only costs these seconds.
            try {
                session_->set_timeout(kGoodbyeTimeout);
                if (channel_) {
                    LIBSSH2_CHANNEL* channel = channel_;
                    std::function<int()> close = [channel] { return libssh2_channel_free(channel); };
                    if (call(close) == 0) channel_ = nullptr;
                }
                run_here(io_, goodbye(*session_));
            } catch (...) {
            }
        }
        // Freeing the session frees a channel left over without waiting.
        session_->shut_down_for_free();
        session_.reset();
    }

    // Connects, checks the host key and signs in through the transport's
    // callbacks, then starts `command`. Answers a libgit2 code; the error is set.
    int open(git_transport* owner, const SshRemote& remote, const std::string& command) {
        // Only the connect is caught here; anything thrown by a later step travels up to the
        // action callback, which turns it into an error. The link then dies with its stream.
        try {
            session_ = run_here(io_, ssh::SshSession::connect(io_.get_executor(), remote.host, remote.port));
        } catch (const std::exception& e) {
            return fail(e.what());
        }
        LIBSSH2_SESSION* raw = session_->raw();
        // This limit covers the handshake, the host key and the sign-in; it gives way to the peer
        // limit once the user is in.
        session_->set_timeout(kSshHandshakeTimeout);
        // The saved key's algorithm first, as every SSH connection asks.
        if (lib::App* app = RemoteCallbacks::app_on_this_thread()) {
            // Must come before the handshake, because that is where both sides settle on the host
            // key algorithm. With no app set on this thread, the session's own order stands.
            ssh::prefer_saved_host_key(*app, *session_, remote.host, remote.port);
        }
        int fd = session_->socket_fd();
        std::function<int()> handshake = [raw, fd] { return libssh2_session_handshake(raw, fd); };
        if (int rc = call(handshake); rc != 0) return broken("failed to start SSH session", rc);
        // The key is judged before any credential is requested or sent, so a server whose key is
        // refused gets neither a user name nor a secret.
        if (int rc = check_host_key(owner, remote.host, remote.port); rc < 0) return rc;
        if (int rc = authenticate(owner, remote.user); rc < 0) return rc;
        session_->set_timeout(kSshPeerTimeout);
        // libssh2 answers with a pointer here; a null one is turned into the session's last error
        // code, since call() deals in integers.
        std::function<int()> open_channel = [this, raw] {
            channel_ = libssh2_channel_open_session(raw);
            return channel_ ? 0 : libssh2_session_last_errno(raw);
        };
        if (int rc = call(open_channel); rc != 0) return broken("failed to open SSH channel", rc);
        LIBSSH2_CHANNEL* channel = channel_;
        std::function<int()> exec = [channel, &command] {
            // The command goes out with its length and not as a C string; 4 is the length of
            // "exec".
            return libssh2_channel_process_startup(channel, "exec", 4, command.data(),
                                                   static_cast<unsigned>(command.size()));
        };
        if (int rc = call(exec); rc != 0) return broken("failed to execute the git command over SSH", rc);
        return 0;
    }

    int read(char* buffer, std::size_t size, std::size_t* bytes_read) {
        *bytes_read = 0;
        // After a failed step the session's state is unknown, so later reads fail at once and
        // don't touch the channel.
        if (broken_) return fail("the SSH connection was lost");
        // The count comes back through an int, so a larger request is cut to what an int can hold.
        // A short read is normal for the caller.
        std::size_t want = std::min<std::size_t>(size, INT_MAX);
        LIBSSH2_CHANNEL* channel = channel_;
        std::function<int()> take = [channel, buffer, want] {
            return static_cast<int>(libssh2_channel_read(channel, buffer, want));
        };
        int rc = call(take);
        if (rc < 0) return broken("SSH could not read data", rc);
        if (rc == 0) {
            // Nothing on the output at its end usually means the command
            // failed (no such repository): its error output says why.
            std::function<int()> take_error = [channel, buffer, want] {
                return static_cast<int>(libssh2_channel_read_stderr(channel, buffer, want));
            };
            int n = call(take_error);
            // The message lands in the caller's buffer, but the byte count stays 0, so it isn't
            // taken for protocol data. It becomes the error text, less its line ends. With nothing
            // on the error output the read is a plain end: 0 with no bytes.
            if (n > 0) {
                std::string text(buffer, static_cast<std::size_t>(n));
                while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
                set_git_error_text(GIT_ERROR_SSH, text);
                return GIT_EEOF;
            }
        }
        *bytes_read = static_cast<std::size_t>(rc);
        return 0;
    }

    int write(const char* buffer, std::size_t len) {
        if (broken_) return fail("the SSH connection was lost");
        LIBSSH2_CHANNEL* channel = channel_;
        std::size_t done = 0;
        while (done < len) {
            // Sends at most 1 MiB per call, which also keeps the count within an int. For
            // 2,500,000 bytes taken whole, the pieces are 1,048,576, 1,048,576 and 402,848.
            std::size_t piece = std::min<std::size_t>(len - done, 1u << 20);
            const char* from = buffer + done;
            std::function<int()> put = [channel, from, piece] {
                return static_cast<int>(libssh2_channel_write(channel, from, piece));
            };
            int rc = call(put);
            if (rc < 0) return broken("SSH could not write data", rc);
            // The channel may accept less than the piece; the next round starts from the first
            // byte not yet taken.
            done += static_cast<std::size_t>(rc);
        }
        return 0;
    }

private:
    // Gives back a dummy value because run_here needs a step that yields something.
    static asio::awaitable<int> goodbye(ssh::SshSession& session) {
        co_await session.disconnect();
        co_return 0;
    }

    // Blocks until the session has finished with `fn`. That is why the callers' lambdas may hold
    // references to their own locals.
    int call(const std::function<int()>& fn) { return run_here(io_, session_->call(fn)); }

    // The connection is not used again; the error names the step.
    int broken(std::string_view what, int rc) {
        // Set first, so reads and writes fail from now on and the destructor says no goodbye.
        broken_ = true;
        // A time-out is worded with the limit in force, in whole seconds: 30,000 ms reads as
        // "timed out after 30 s". Other codes get their text from the session, which must
        // therefore still be alive.
        std::string detail = rc == LIBSSH2_ERROR_TIMEOUT
                                 ? "timed out after " +
                                       std::to_string(session_->timeout().count() / 1000) + " s"
                                 : ssh::session_error_text(session_->raw(), rc);
        return fail(std::string(what) + ": " + detail);
    }

    // Builds the certificate libgit2 hands to the callback: the raw key plus whichever hashes
    // libssh2 can give, each marked by its own bit in `type`. Without a key no bit is set, and the
    // callback still gets to decide.
    int check_host_key(git_transport* owner, const std::string& host, std::uint16_t port) {
        git_cert_hostkey cert{};
        cert.parent.cert_type = GIT_CERT_HOSTKEY_LIBSSH2;
        std::optional<ssh::SshSession::HostKey> key = session_->host_key();
        if (key) {
            cert.type = GIT_CERT_SSH_RAW;
            cert.raw_type = raw_type_of(key->type);
            // Points into `key` and copies nothing, so `key` has to live until the callback has
            // returned.
            cert.hostkey = reinterpret_cast<const char*>(key->blob.data());
            cert.hostkey_len = key->blob.size();
            LIBSSH2_SESSION* raw = session_->raw();
            if (const char* md5 = libssh2_hostkey_hash(raw, LIBSSH2_HOSTKEY_HASH_MD5)) {
                cert.type = static_cast<git_cert_ssh_t>(cert.type | GIT_CERT_SSH_MD5);
                std::memcpy(cert.hash_md5, md5, sizeof cert.hash_md5);
            }
            if (const char* sha1 = libssh2_hostkey_hash(raw, LIBSSH2_HOSTKEY_HASH_SHA1)) {
                cert.type = static_cast<git_cert_ssh_t>(cert.type | GIT_CERT_SSH_SHA1);
                std::memcpy(cert.hash_sha1, sha1, sizeof cert.hash_sha1);
            }
            if (const char* sha256 = libssh2_hostkey_hash(raw, LIBSSH2_HOSTKEY_HASH_SHA256)) {
                cert.type = static_cast<git_cert_ssh_t>(cert.type | GIT_CERT_SSH_SHA256);
                std::memcpy(cert.hash_sha256, sha256, sizeof cert.hash_sha256);
            }
        }
        // The callback decides (and may ask the user, up to its own limit);
        // without one no key is trusted. It judges the endpoint this socket
        // reached, never a second reading of the URL.
        ConnectedSshEndpoint connected({host, port});
        const char* c_host = c_text_or_null(host);
        if (!c_host) return fail("invalid or unknown remote ssh hostkey");
        int rc = git_transport_smart_certificate_check(owner, &cert.parent, 0, c_host);
        if (rc == GIT_PASSTHROUGH) return fail("invalid or unknown remote ssh hostkey");
        if (rc < 0) {
            // A refusal by the callback ends the talk with this server: the destructor then closes
            // the link without a goodbye.
            broken_ = true;
            return rc;
        }
        return 0;
    }

    // The methods the server offers `user`, as credential types.
    int auth_methods(const std::string& user, int* methods) {
        LIBSSH2_SESSION* raw = session_->raw();
        const char* list = nullptr;
        // Asking for the list is itself an attempt to sign in without a credential. A server that
        // accepts it returns no list, so a null list is an error only if the session isn't signed
        // in.
        std::function<int()> ask = [raw, &user, &list] {
            list = libssh2_userauth_list(raw, user.data(), static_cast<unsigned>(user.size()));
            if (list) return 0;
            if (libssh2_userauth_authenticated(raw)) return 0;
            return libssh2_session_last_errno(raw);
        };
        int rc = call(ask);
        if (rc != 0) return broken("remote rejected authentication", rc);
        *methods = 0;
        std::string_view text = list ? std::string_view(list) : std::string_view();
        while (!text.empty()) {
            std::string_view name = text.substr(0, text.find(','));
            // Removes the name and its comma, or just the name at the end. "publickey,password"
            // has 18 characters: 10 go first, leaving "password", then min(8, 9) = 8 empties it.
            text.remove_prefix(std::min(text.size(), name.size() + 1));
            if (name == "publickey") *methods |= GIT_CREDENTIAL_SSH_KEY | GIT_CREDENTIAL_SSH_CUSTOM | GIT_CREDENTIAL_SSH_MEMORY;
            if (name == "password") *methods |= GIT_CREDENTIAL_USERPASS_PLAINTEXT;
            if (name == "keyboard-interactive") *methods |= GIT_CREDENTIAL_SSH_INTERACTIVE;
        }
        return 0;
    }

    // Asks the callback for a credential of one of the types in `methods`. A null `user` means the
    // name itself is being asked for. On success `out` holds a credential whose type matches the
    // request.
    static int request(CredentialPtr& out, git_transport* owner, const char* user, int methods) {
        git_credential* raw = nullptr;
        int rc = git_transport_smart_credentials(&raw, owner, user, methods);
        // Taken over before the code is looked at, so a credential returned along with an error is
        // freed too. This also releases the one from the previous attempt.
        out.reset(raw);
        if (rc == GIT_PASSTHROUGH) {
            git_error_set_str(GIT_ERROR_SSH, "authentication required but no callback set");
            return GIT_EAUTH;
        }
        if (rc < 0) return rc;
        if (!out) return fail("callback failed to initialize SSH credentials");
        if ((out->credtype & static_cast<unsigned>(methods)) == 0) {
            out.reset();
            git_error_set_str(GIT_ERROR_SSH, "authentication callback returned unsupported credentials type");
            return GIT_EAUTH;
        }
        return 0;
    }

    // 0, GIT_EAUTH when the server refused the credential, else an error.
    int sign_in(git_credential* cred) {
        LIBSSH2_SESSION* raw = session_->raw();
        // The starting value stands for credential types handled by neither branch below: they
        // count as refused, and the caller asks for another.
        int rc = LIBSSH2_ERROR_AUTHENTICATION_FAILED;
        if (cred->credtype == GIT_CREDENTIAL_USERPASS_PLAINTEXT) {
            // libgit2's credential structures begin with the common part, so the type field
            // decides which full structure the pointer may be cast to.
            auto* c = reinterpret_cast<git_credential_userpass_plaintext*>(cred);
            std::function<int()> auth = [raw, c] {
                return libssh2_userauth_password_ex(raw, c->username, static_cast<unsigned>(std::strlen(c->username)),
                                                    c->password, static_cast<unsigned>(std::strlen(c->password)),
                                                    nullptr);
            };
            rc = call(auth);
        } else if (cred->credtype == GIT_CREDENTIAL_SSH_MEMORY) {
            auto* c = reinterpret_cast<git_credential_ssh_key*>(cred);
            // libssh2 reads the last line only up to a line feed.
            WipedString key(c->privatekey, std::strlen(c->privatekey));
            if (key.empty() || key.back() != '\n') key.push_back('\n');
            std::function<int()> auth = [raw, c, &key] {
                return libssh2_userauth_publickey_frommemory(raw, c->username, std::strlen(c->username), c->publickey,
                                                             c->publickey ? std::strlen(c->publickey) : 0, key.data(),
                                                             key.size(), c->passphrase);
            };
            rc = call(auth);
        }
        // These codes mean that the server turned this credential down while the connection still
        // works, so another may be tried. Any other failure marks the link as broken.
        if (rc == LIBSSH2_ERROR_PASSWORD_EXPIRED || rc == LIBSSH2_ERROR_AUTHENTICATION_FAILED ||
            rc == LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED) {
            return GIT_EAUTH;
        }
        if (rc != 0) return broken("Failed to authenticate SSH session", rc);
        return 0;
    }

    // Settles the user name, learns what the server accepts for it, then tries credentials. `user`
    // is a copy because a URL without a name has it filled in from the callback.
    int authenticate(git_transport* owner, std::string user) {
        CredentialPtr cred;
        if (user.empty()) {
            if (int rc = request(cred, owner, nullptr, GIT_CREDENTIAL_USERNAME); rc < 0) return rc;
            const char* name = git_credential_get_username(cred.get());
            if (!name || !*name) return fail("no user name for the SSH server");
            user = name;
        }
        int methods = 0;
        if (int rc = auth_methods(user, &methods); rc < 0) return rc;
        // Asking for the methods can already have signed the user in; no credential is then
        // requested.
        if (libssh2_userauth_authenticated(session_->raw())) return 0;
        int rc = GIT_EAUTH;
        if (cred && (cred->credtype & static_cast<unsigned>(methods))) rc = sign_in(cred.get());
        // Each refusal leads to a new request. The loop has no count of its own: it ends when the
        // server accepts, when a step fails, or when the callback returns an error instead of
        // another credential.
        while (rc == GIT_EAUTH) {
            const char* c_user = c_text_or_null(user);
            if (!c_user) return fail(std::string(kNulByteText));
            if (rc = request(cred, owner, c_user, methods); rc < 0) return rc;
            const char* name = git_credential_get_username(cred.get());
            // The methods were listed for this user, and an SSH server may refuse a change of name
            // within one connection, so the credential must carry the same name.
            if (!name || user != name) return fail("username does not match previous request");
            rc = sign_in(cred.get());
            if (rc == GIT_EAUTH) {
                // A server may offer other methods after a failed attempt, so the next request
                // uses a fresh list.
                if (int listed = auth_methods(user, &methods); listed < 0) return listed;
            }
        }
        return rc;
    }

    // Declared before session_, which is made on this loop's executor, so the loop outlives it.
    // The hint of 1 says that a single thread runs it.
    asio::io_context io_{1};
    std::unique_ptr<ssh::SshSession> session_;
    // Belongs to the session: it becomes invalid once the session is freed, so nothing may use it
    // after that.
    LIBSSH2_CHANNEL* channel_ = nullptr;
    bool broken_ = false;
};

struct SshSubtransport;

// One open git command as libgit2 sees it. `parent` has to stay the first member, since libgit2
// holds a pointer to it and stream_of casts that pointer back.
struct SshStream {
    git_smart_subtransport_stream parent{};
    // Null once the subtransport is being freed, so the stream doesn't reach back into it.
    SshSubtransport* owner = nullptr;
    std::unique_ptr<SshLink> link;
    // Counts the reference advertisement and a push's report: a remote that
    // keeps sending either never runs into the read's time-out.
    AdvertisementBudget budget;
};

struct SshSubtransport {
    git_smart_subtransport parent{};
    git_transport* owner = nullptr;
    // The stream the pack action will reuse. It is set only after a successful open and cleared
    // when that stream is freed.
    SshStream* current = nullptr;
};

SshStream* stream_of(git_smart_subtransport_stream* s) { return reinterpret_cast<SshStream*>(s); }
SshSubtransport* subtransport_of(git_smart_subtransport* s) { return reinterpret_cast<SshSubtransport*>(s); }

int stream_read(git_smart_subtransport_stream* s, char* buffer, size_t size, size_t* bytes_read) {
    try {
        SshStream* stream = stream_of(s);
        int rc = stream->link->read(buffer, size, bytes_read);
        // Bytes count against the budget after each good read; going over it fails the read even
        // though the data has arrived.
        if (rc >= 0 && !stream->budget.take(*bytes_read)) return fail(stream->budget.too_large_text());
        return rc;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

int stream_write(git_smart_subtransport_stream* s, const char* buffer, size_t len) {
    try {
        return stream_of(s)->link->write(buffer, len);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

void stream_free(git_smart_subtransport_stream* s) {
    SshStream* stream = stream_of(s);
    // Another advertisement may have made a newer stream current by now, so the pointer is cleared
    // only if it still names this one.
    if (stream->owner && stream->owner->current == stream) stream->owner->current = nullptr;
    delete stream;
}

// Connects and starts `program` for the URL's path. Until the end the stream is owned here, so a
// failure closes the connection and leaves `current` and `out` untouched. A null URL is read as
// empty and fails to parse.
int open_stream(SshSubtransport* sub, const char* url, std::string_view program, git_smart_subtransport_stream** out) {
    std::optional<SshRemote> remote = parse_ssh_remote(url ? std::string_view(url) : std::string_view());
    if (!remote) return fail("malformed git protocol URL");
    auto stream = std::make_unique<SshStream>();
    stream->parent.subtransport = &sub->parent;
    stream->parent.read = &stream_read;
    stream->parent.write = &stream_write;
    stream->parent.free = &stream_free;
    stream->owner = sub;
    stream->link = std::make_unique<SshLink>();
    if (int rc = stream->link->open(sub->owner, *remote, ssh_git_command(program, remote->path)); rc < 0) return rc;
    sub->current = stream.release();
    *out = &sub->current->parent;
    return 0;
}

int sub_action(git_smart_subtransport_stream** out, git_smart_subtransport* s, const char* url,
               git_smart_service_t action) {
    SshSubtransport* sub = subtransport_of(s);
    try {
        switch (action) {
            case GIT_SERVICE_UPLOADPACK_LS: return open_stream(sub, url, "git-upload-pack", out);
            case GIT_SERVICE_RECEIVEPACK_LS: return open_stream(sub, url, "git-receive-pack", out);
            case GIT_SERVICE_UPLOADPACK:
            case GIT_SERVICE_RECEIVEPACK:
                // One remote program serves both the advertisement and the pack, so the pack step
                // must continue on the open stream; a new connection would start the program
                // afresh. The budget is told of the new phase before any more is read.
                if (sub->current) {
                    sub->current->budget.enter(action);
                    *out = &sub->current->parent;
                    return 0;
                }
                return fail(action == GIT_SERVICE_UPLOADPACK ? "must call UPLOADPACK_LS before UPLOADPACK"
                                                             : "must call RECEIVEPACK_LS before RECEIVEPACK");
        }
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return fail("invalid action for the SSH transport");
}

// Nothing is released here; the connection ends when its stream or the subtransport is freed.
int sub_close(git_smart_subtransport*) { return 0; }

void sub_free(git_smart_subtransport* s) {
    SshSubtransport* sub = subtransport_of(s);
    if (sub->current) {
        // Cut first, so the stream being deleted holds no pointer to a subtransport about to go.
        sub->current->owner = nullptr;
        delete sub->current;
    }
    delete sub;
}

int make_subtransport(git_smart_subtransport** out, git_transport* owner, void*) {
    // The non-throwing form is used because the caller is C code, which an exception must not
    // cross.
    auto* sub = new (std::nothrow) SshSubtransport();
    if (!sub) return fail("out of memory");
    sub->owner = owner;
    sub->parent.action = &sub_action;
    sub->parent.close = &sub_close;
    sub->parent.free = &sub_free;
    *out = &sub->parent;
    return 0;
}

// The 0 marks the subtransport as stateful: libgit2 then keeps one connection for a whole
// exchange. It lives as long as the program, because transports are given its address.
git_smart_subtransport_definition g_definition{&make_subtransport, 0, nullptr};

int make_transport(git_transport** out, git_remote* owner, void*) {
    return git_transport_smart(out, owner, &g_definition);
}

}  // namespace

std::optional<SshRemote> parse_ssh_remote(std::string_view url) {
    SshRemote out;
    std::string_view rest;
    for (std::string_view scheme : {"ssh://", "ssh+git://", "git+ssh://"}) {
        if (starts_with_nocase(url, scheme)) rest = url.substr(scheme.size());
    }
    if (!rest.empty()) {
        auto slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        std::string_view authority = rest.substr(0, slash);
        std::string_view path = rest.substr(slash);
        // The last "@" ends the user part, so a name that itself contains one is kept whole.
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            out.user = percent_decoded(authority.substr(0, at));
            authority.remove_prefix(at + 1);
        }
        if (!split_host(authority, true, out)) return std::nullopt;
        // "/~bob/r.git" becomes "~bob/r.git": git on the server expands a home folder only when
        // the path begins with the tilde.
        if (path.starts_with("/~")) path.remove_prefix(1);
        if (path.empty() || path == "/") return std::nullopt;
        out.path = std::string(path);
        return out;
    }
    if (url.find("://") != std::string_view::npos) return std::nullopt;
    std::string_view host_part = url;
    // An "@" counts only before the first colon; in "host:dir@v2/r.git" it is part of the path.
    if (auto at = url.find('@'); at != std::string_view::npos && url.find(':') > at) {
        out.user = std::string(url.substr(0, at));
        host_part = url.substr(at + 1);
    }
    // For a bracketed address the search finds the "]", and the step below moves on to the colon.
    // In "[::1]:r.git" that is 4, then 5, which leaves "[::1]" as host and "r.git" as path.
    std::size_t colon = host_part.starts_with("[") ? host_part.find("]:") : host_part.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (host_part.starts_with("[")) ++colon;
    // The short form has no place for a port: in "host:2222/r.git" the digits belong to the path
    // and the port is 22.
    if (!split_host(host_part.substr(0, colon), false, out)) return std::nullopt;
    std::string_view path = host_part.substr(colon + 1);
    if (path.empty()) return std::nullopt;
    out.path = std::string(path);
    return out;
}

std::string ssh_git_command(std::string_view program, std::string_view path) {
    std::string out(program);
    out += " '";
    for (char c : path) {
        // The server hands the command to a shell, and inside single quotes only a single quote is
        // special. It is written as: close, escaped quote, reopen. The path it's.git thus goes out
        // as 'it'\''s.git' and arrives as one argument.
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    out += "'";
    return out;
}

void register_ssh_transport() {
    // libgit2 doesn't lock its list of transports, so this has to be done before other threads use
    // it. A prefix that is already registered gives an error, which is dropped, so a second call
    // changes nothing.
    for (const char* prefix : {"ssh", "ssh+git", "git+ssh"}) (void)git_transport_register(prefix, &make_transport, nullptr);
}

}  // namespace zolvet::git
