/*
 * Runs SFTP over libssh2 as coroutines and builds the file manager's listing and tree removal on
 * top. A connection is opened in a fixed order: handshake, host key, authentication, SFTP channel,
 * home folder. After that, a method cleans its path with remote(), wraps one libssh2 call in a
 * lambda and awaits request(), which applies the time-out and notices a dead server. Negative
 * codes become SftpError through fail(), except in the transfer calls, which hand codes back. The
 * free functions at the end turn SftpError into an Error that names the path. The time-out and the
 * silent mark are shared, so requests must follow one another.
 */
#include "ftp/sftp_connection.h"

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <functional>

#include <fmt/format.h>

#include "core/c_text.h"
#include "core/error.h"
#include "core/utf8.h"
#include "lib/app.h"
#include "ssh/known_hosts/host_key.h"

namespace zolvet::ftp {

namespace asio = boost::asio;

namespace {

// Applies once open() is done; the connect steps themselves run under a shorter limit.
constexpr std::chrono::milliseconds kSessionTimeout{30'000};
// The file type sits in the top four bits of a 16-bit Unix mode. A folder with mode 0x41ED gives
// 0x41ED & 0xF000 = 0x4000, a link with 0xA1FF gives 0xA000.
constexpr unsigned long kTypeMask = 0xF000;
constexpr unsigned long kTypeDir = 0x4000;
constexpr unsigned long kTypeLink = 0xA000;

// Every path request passes here. A path is sent with its length, but
// sftp-server reads it as a C string and ends the session on a NUL inside,
// so such a path never leaves.
std::string remote(std::string path) {
    if (holds_nul(path)) throw SftpError("Invalid argument: a NUL byte cannot be sent in an SFTP path");
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    return path;
}

// A field is filled only when the server's flags say it was sent. An absent value therefore stays
// empty and is not mistaken for a real zero, such as an empty file's size.
SftpAttributes attributes_of(const LIBSSH2_SFTP_ATTRIBUTES& a) {
    SftpAttributes out;
    if (a.flags & LIBSSH2_SFTP_ATTR_SIZE) out.size = a.filesize;
    if (a.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) out.mtime = static_cast<std::int64_t>(a.mtime);
    if (a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) out.permissions = a.permissions;
    if (a.flags & LIBSSH2_SFTP_ATTR_UIDGID) out.gid = a.gid;
    return out;
}

// Without permissions the type is unknown and the answer is false for every type, so such an entry
// is treated as neither folder nor link.
bool is_type(const SftpAttributes& a, unsigned long type) { return a.permissions && (*a.permissions & kTypeMask) == type; }

}  // namespace

SftpConnection::~SftpConnection() {
    // With the socket shut, the channel's close cannot wait for the peer;
    // in non-blocking mode libssh2 would keep it (and leak it) instead.
    ssh_->shut_down_for_free();
    // Still null when open() failed before the channel was up. The SSH session outlives this call,
    // because members are destroyed only after the destructor's body.
    if (sftp_) libssh2_sftp_shutdown(sftp_);
}

void SftpConnection::fail(int rc) { throw SftpError(error_text(rc)); }

// Runs one libssh2 call to its end under the right time-out. The function is called again after
// each EAGAIN, so it must be repeatable with the same arguments, and whatever it captures must
// live until the await is over. The result is libssh2's code; nothing is thrown here for a
// negative one.
asio::awaitable<int> SftpConnection::request(const std::function<int()>& fn,
                                             std::optional<std::chrono::milliseconds> bound) {
    if (ended_.load()) co_return LIBSSH2_ERROR_CHANNEL_CLOSED;
    LIBSSH2_CHANNEL* channel = sftp_ ? libssh2_sftp_get_channel(sftp_) : nullptr;
    // libssh2 keeps asking to be called again on a channel whose server
    // process has ended; its end of file says no answer will come.
    std::function<int()> watched = [&] {
        int rc = fn();
        // End of file is looked at only when the call has nothing to deliver, so an answer that
        // arrived before the server's process ended is still returned.
        if (rc == LIBSSH2_ERROR_EAGAIN && channel && libssh2_channel_eof(channel)) {
            ended_.store(true);
            return LIBSSH2_ERROR_CHANNEL_CLOSED;
        }
        return rc;
    };
    // The session's time-out is put back on every way out, also when the call throws. Otherwise
    // one short limit would carry over to later requests.
    struct RestoreTimeout {
        ssh::SshSession& ssh;
        std::chrono::milliseconds saved;
        ~RestoreTimeout() { ssh.set_timeout(saved); }
    } restore{*ssh_, ssh_->timeout()};
    // The smallest limit wins. With 30 s on the session, a close bounded to 5 s waits 5 s; if the
    // request before it timed out, it waits 2 s.
    std::chrono::milliseconds limit = restore.saved;
    if (bound) limit = std::min(limit, *bound);
    if (silent_) limit = std::min(limit, kSilentTimeout);
    ssh_->set_timeout(limit);
    int rc = co_await ssh_->call(watched);
    // Any result other than a time-out clears the mark, an error code included, since an error
    // also shows that the wait did not run out.
    silent_ = rc == LIBSSH2_ERROR_TIMEOUT;
    co_return rc;
}

asio::awaitable<std::unique_ptr<SftpConnection>> SftpConnection::open(lib::App& app, const FtpConnectionConfig& config,
                                                                        std::string& home) {
    asio::any_io_executor io = app.runtime().io().get_executor();
    auto ssh = co_await ssh::SshSession::connect(io, config.host, config.port);
    LIBSSH2_SESSION* raw = ssh->raw();
    // From here the connection owns the session, so a throw in any later step closes it through
    // the destructor. The raw pointer taken above stays valid, because moving the unique_ptr does
    // not move the session.
    std::unique_ptr<SftpConnection> conn(new SftpConnection(std::move(ssh)));
    ssh::SshSession& session = conn->ssh();
    session.set_timeout(std::chrono::milliseconds(15'000));
    co_await ssh::ssh_handshake(app, session, config.host, config.port);
    // The key is checked before any credential leaves; a question to the
    // user holds no thread while it waits.
    co_await ssh::verify_session_host_key(app, session, config.host, config.port, ssh::CheckMode::Interactive);
    bool has_key = false;
    if (config.private_key) {
        // A key of nothing but white space counts as no key, so a blank key field falls through to
        // the password.
        std::string_view text(config.private_key->data(), config.private_key->size());
        has_key = text.find_first_not_of(" \t\r\n\f\v") != std::string_view::npos;
    }
    if (has_key) {
        // An absent passphrase and an empty one stay distinct: only a given one, even of length
        // zero, is passed on.
        std::optional<std::string_view> phrase;
        if (config.passphrase) phrase = std::string_view(config.passphrase->data(), config.passphrase->size());
        std::string user = config.username;
        std::string_view key_text(config.private_key->data(), config.private_key->size());
        co_await ssh::ssh_userauth_private_key(session, user, key_text, phrase);
    } else if (!config.password) {
        throw Error("no password or private key provided");
    } else {
        std::string user = config.username;
        std::string password(config.password->data(), config.password->size());
        // The password's local copy has to stay intact until the await is over, as each repeat
        // after EAGAIN reads it again; it is overwritten only afterwards.
        std::function<int()> auth = [&] {
            return libssh2_userauth_password_ex(raw, user.data(), static_cast<unsigned>(user.size()), password.data(),
                                                static_cast<unsigned>(password.size()), nullptr);
        };
        int rc = co_await session.call(auth);
        std::fill(password.begin(), password.end(), '\0');
        if (rc != 0) throw Error(fmt::format("ssh password auth failed: {}", ssh::session_error_text(raw, rc)));
    }
    // Checked for both ways of signing in, so the channel is opened only on a session that libssh2
    // itself regards as authenticated.
    if (!libssh2_userauth_authenticated(raw)) throw Error("ssh authentication failed");
    {
        // libssh2 answers with a pointer here, not a code. A null is translated into the session's
        // last error, so that EAGAIN leads to another try and anything else ends the call.
        std::function<int()> init = [&] {
            conn->sftp_ = libssh2_sftp_init(raw);
            return conn->sftp_ ? 0 : libssh2_session_last_errno(raw);
        };
        int rc = co_await session.call(init);
        if (rc != 0 || !conn->sftp_) {
            throw Error(fmt::format("sftp channel open failed: {}", ssh::session_error_text(raw, rc)));
        }
    }
    // The home folder is a convenience: if the server cannot resolve "." the connection is kept
    // and starts at the root.
    try {
        std::string dot = ".";
        home = co_await conn->realpath(dot);
    } catch (const SftpError&) {
        home = "/";
    }
    // Set last, so that the lookup of the home folder still falls under the connect's shorter
    // limit.
    session.set_timeout(kSessionTimeout);
    co_return conn;
}

// A positive result is the length of the resolved path in the buffer, and the text is cut by that
// length instead of by a terminator. The path is taken by value, as in the other requests, so the
// coroutine owns it while suspended.
asio::awaitable<std::string> SftpConnection::realpath(std::string path) {
    std::string target = remote(std::move(path));
    std::vector<char> buffer(65536);
    std::function<int()> fn = [&] {
        return libssh2_sftp_symlink_ex(sftp_, target.data(), static_cast<unsigned>(target.size()), buffer.data(),
                                       static_cast<unsigned>(buffer.size()), LIBSSH2_SFTP_REALPATH);
    };
    int rc = co_await request(fn);
    if (rc < 0) fail(rc);
    // The server's own text, in whatever bytes its file system holds; shown
    // as the session's folder, it becomes UTF-8 as listed names do.
    co_return utf8_lossy(std::string_view(buffer.data(), static_cast<std::size_t>(rc)));
}

asio::awaitable<std::vector<SftpDirEntry>> SftpConnection::read_dir(std::string path, std::size_t limit) {
    std::string target = remote(std::move(path));
    LIBSSH2_SFTP_HANDLE* handle = nullptr;
    std::function<int()> open = [&] {
        handle = libssh2_sftp_open_ex(sftp_, target.data(), static_cast<unsigned>(target.size()), 0, 0,
                                      LIBSSH2_SFTP_OPENDIR);
        return handle ? 0 : libssh2_session_last_errno(ssh_->raw());
    };
    int rc = co_await request(open);
    // A null handle without an error code is reported as a protocol error, so fail() is not given
    // 0, which would word a success.
    if (!handle) fail(rc == 0 ? LIBSSH2_ERROR_SFTP_PROTOCOL : rc);
    std::vector<SftpDirEntry> out;
    std::vector<char> name(65536);
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    std::function<int()> next = [&] {
        // Answers the length of the next name, 0 after the last one, or a negative error. The long
        // "ls -l" style line is not wanted, hence the null buffer.
        return libssh2_sftp_readdir_ex(handle, name.data(), name.size(), nullptr, 0, &attrs);
    };
    std::function<int()> close = [&] { return libssh2_sftp_close_handle(handle); };
    // A server may answer names without end: what is kept of them is bounded
    // like an FTP listing's text.
    std::size_t kept = 0;
    for (;;) {
        rc = co_await request(next);
        if (rc == 0) break;
        if (rc < 0) {
            // The handle is closed before the throw, since nobody outside this method knows it.
            co_await request(close, kCloseTimeout);
            fail(rc);
        }
        SftpDirEntry entry{std::string(name.data(), static_cast<std::size_t>(rc)), attributes_of(attrs)};
        // Counted before "." and ".." are dropped, so a server that repeats those two without end
        // also reaches the limit. A total equal to the limit is still accepted.
        kept += kept_bytes(entry);
        if (kept > limit) {
            co_await request(close, kCloseTimeout);
            throw SftpError(std::string(kListingTooLarge));
        }
        if (entry.name == "." || entry.name == "..") continue;
        out.push_back(std::move(entry));
    }
    // The result is ignored: the listing is already complete, and a failed close takes nothing
    // away from it.
    co_await request(close, kCloseTimeout);
    co_return out;
}

asio::awaitable<SftpAttributes> SftpConnection::stat(std::string path, bool follow_links) {
    std::string target = remote(std::move(path));
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    std::function<int()> fn = [&] {
        return libssh2_sftp_stat_ex(sftp_, target.data(), static_cast<unsigned>(target.size()),
                                    follow_links ? LIBSSH2_SFTP_STAT : LIBSSH2_SFTP_LSTAT, &attrs);
    };
    int rc = co_await request(fn);
    if (rc != 0) fail(rc);
    co_return attributes_of(attrs);
}

// The mode is a wish; a Unix server normally applies its own umask to it.
asio::awaitable<void> SftpConnection::mkdir(std::string path, long mode) {
    std::string target = remote(std::move(path));
    std::function<int()> fn = [&] {
        return libssh2_sftp_mkdir_ex(sftp_, target.data(), static_cast<unsigned>(target.size()), mode);
    };
    int rc = co_await request(fn);
    if (rc != 0) fail(rc);
}

// The caller owns the handle it gets and must give it to close_file() while this connection lives.
// The mode matters only when the flags let the server create the file.
asio::awaitable<LIBSSH2_SFTP_HANDLE*> SftpConnection::open_file(std::string path, unsigned long flags, long mode) {
    std::string target = remote(std::move(path));
    LIBSSH2_SFTP_HANDLE* handle = nullptr;
    std::function<int()> fn = [&] {
        handle = libssh2_sftp_open_ex(sftp_, target.data(), static_cast<unsigned>(target.size()), flags, mode,
                                      LIBSSH2_SFTP_OPENFILE);
        if (handle) return 0;
        return libssh2_session_last_errno(ssh_->raw());
    };
    int rc = co_await request(fn);
    if (rc != 0 || !handle) fail(rc != 0 ? rc : LIBSSH2_ERROR_SFTP_PROTOCOL);
    co_return handle;
}

// Two results travel separately. What libssh2 read, be it a count, 0 or an error, goes into got
// while the lambda answers 0; only EAGAIN is passed to request(), to be tried again. A read of
// 32768 bytes thus gives rc 0 and returns 32768, while a time-out gives a non-zero rc, which is
// returned in its place.
asio::awaitable<long> SftpConnection::read_file(LIBSSH2_SFTP_HANDLE* file, char* data, std::size_t size) {
    long got = 0;
    std::function<int()> fn = [&] {
        ssize_t n = libssh2_sftp_read(file, data, size);
        if (n == LIBSSH2_ERROR_EAGAIN) return LIBSSH2_ERROR_EAGAIN;
        got = static_cast<long>(n);
        return 0;
    };
    int rc = co_await request(fn);
    if (rc != 0) co_return rc;
    co_return got;
}

// Works like read_file(). Fewer bytes than asked may be taken, so the caller must go on from the
// returned count. The data must stay unchanged until the await ends, because libssh2 expects a
// repeated write to come with the same buffer and size.
asio::awaitable<long> SftpConnection::write_file(LIBSSH2_SFTP_HANDLE* file, const char* data, std::size_t size) {
    long put = 0;
    std::function<int()> fn = [&] {
        ssize_t n = libssh2_sftp_write(file, data, size);
        if (n == LIBSSH2_ERROR_EAGAIN) return LIBSSH2_ERROR_EAGAIN;
        put = static_cast<long>(n);
        return 0;
    };
    int rc = co_await request(fn);
    if (rc != 0) co_return rc;
    co_return put;
}

// The handle must not be used after this, whatever the outcome; the code that request() returns is
// not passed on.
asio::awaitable<void> SftpConnection::close_file(LIBSSH2_SFTP_HANDLE* file) {
    std::function<int()> fn = [&] { return libssh2_sftp_close_handle(file); };
    co_await request(fn, kCloseTimeout);
}

std::string SftpConnection::error_text(int rc) {
    // The same code can also come from libssh2 itself, so ended_ decides whether this wording
    // fits. With code -26 the text starts with "[Session(-26)]".
    if (rc == LIBSSH2_ERROR_CHANNEL_CLOSED && ended_.load()) {
        return fmt::format("[Session({})] the server's SFTP subsystem has ended", rc);
    }
    return ssh::sftp_error_text(ssh_->raw(), sftp_, rc);
}

// Servers remove only an empty folder this way, which is why sftp_remove_tree() clears the
// contents first.
asio::awaitable<void> SftpConnection::rmdir(std::string path) {
    std::string target = remote(std::move(path));
    std::function<int()> fn = [&] { return libssh2_sftp_rmdir_ex(sftp_, target.data(), static_cast<unsigned>(target.size())); };
    int rc = co_await request(fn);
    if (rc != 0) fail(rc);
}

asio::awaitable<void> SftpConnection::unlink(std::string path) {
    std::string target = remote(std::move(path));
    std::function<int()> fn = [&] { return libssh2_sftp_unlink_ex(sftp_, target.data(), static_cast<unsigned>(target.size())); };
    int rc = co_await request(fn);
    if (rc != 0) fail(rc);
}

asio::awaitable<void> SftpConnection::rename(std::string from, std::string to) {
    std::string source = remote(std::move(from));
    std::string dest = remote(std::move(to));
    std::function<int()> fn = [&] {
        // The flags are a request only: libssh2 sends them from protocol version 5 on. With the
        // common version 3, the server alone decides what happens when the target exists.
        return libssh2_sftp_rename_ex(sftp_, source.data(), static_cast<unsigned>(source.size()), dest.data(),
                                      static_cast<unsigned>(dest.size()),
                                      LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC | LIBSSH2_SFTP_RENAME_NATIVE);
    };
    int rc = co_await request(fn);
    if (rc != 0) fail(rc);
}

asio::awaitable<void> SftpConnection::set_permissions(std::string path, unsigned long permissions) {
    std::string target = remote(std::move(path));
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    // Only the permissions are marked as present, so the server leaves size, owner and times as
    // they are.
    attrs.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
    attrs.permissions = permissions;
    std::function<int()> fn = [&] {
        return libssh2_sftp_stat_ex(sftp_, target.data(), static_cast<unsigned>(target.size()), LIBSSH2_SFTP_SETSTAT, &attrs);
    };
    int rc = co_await request(fn);
    if (rc != 0) fail(rc);
}

// The link flag is deliberately not touched, so a link followed to a folder ends up as both link
// and folder. An unknown size becomes 0, while an unknown time stays empty.
void set_entry_attributes(FtpEntry& entry, const SftpAttributes& attrs) {
    entry.is_dir = is_type(attrs, kTypeDir);
    entry.size = attrs.size.value_or(0);
    entry.mtime = attrs.mtime;
    entry.permissions.reset();
    // Only the nine access bits are shown, padded to three digits: 0100644 becomes "644" and
    // 0100007 becomes "007".
    if (attrs.permissions) entry.permissions = fmt::format("{:03o}", *attrs.permissions & 0777);
}

std::optional<FtpEntry> sftp_listed_entry(std::string_view folder, const SftpDirEntry& item) {
    std::string name = utf8_lossy(item.name);
    // The check runs on the converted text, because that text is what goes into the path and the
    // name.
    if (!is_safe_entry_name(name)) return std::nullopt;
    FtpEntry entry;
    // Must come before the move on the next line, which leaves name without its text.
    entry.path = join_remote_path(folder, name);
    entry.name = std::move(name);
    entry.is_symlink = is_type(item.attrs, kTypeLink);
    set_entry_attributes(entry, item.attrs);
    return entry;
}

asio::awaitable<std::vector<FtpEntry>> sftp_list_entries(SftpConnection& sftp, std::string path) {
    std::vector<SftpDirEntry> raw;
    try {
        raw = co_await sftp.read_dir(path, kMaxListingBytes);
    } catch (const SftpError& e) {
        throw Error(fmt::format("list {} failed: {}", path, e.what()));
    }
    std::vector<FtpEntry> out;
    out.reserve(raw.size());
    for (SftpDirEntry& item : raw) {
        std::optional<FtpEntry> entry = sftp_listed_entry(path, item);
        if (!entry) continue;
        // Each link costs one more request. When stat throws, set_entry_attributes() is not
        // reached and the entry keeps what the listing said.
        if (entry->is_symlink) {
            try {
                set_entry_attributes(*entry, co_await sftp.stat(entry->path, true));
            } catch (const SftpError&) {
                // A dangling link keeps its own attributes.
            }
        }
        out.push_back(std::move(*entry));
    }
    co_return out;
}

// Holds one listing per open level, and room is what is left for the levels below. With a room of
// 1000 and a listing that costs 300, each subfolder gets 700; siblings do not add up, since one
// listing is freed before the next is read.
asio::awaitable<void> sftp_remove_tree(SftpConnection& sftp, std::string folder, std::size_t room) {
    std::vector<SftpDirEntry> entries;
    try {
        entries = co_await sftp.read_dir(folder, room);
    } catch (const SftpError& e) {
        throw Error(fmt::format("list {} failed: {}", folder, e.what()));
    }
    std::size_t kept = 0;
    for (const SftpDirEntry& item : entries) kept += kept_bytes(item);
    for (const SftpDirEntry& item : entries) {
        std::string name = utf8_lossy(item.name);
        // A skipped name stays on the server, so the rmdir at the end will normally fail and
        // report this folder.
        if (!is_safe_entry_name(name)) continue;
        std::string child = join_remote_path(folder, name);
        // The listing's own attributes: a link, also to a folder, is removed
        // as a file and never entered.
        if (is_type(item.attrs, kTypeDir)) {
            // The subtraction cannot wrap around: read_dir() refused anything above room, and it
            // counted at least these entries. The call also removes the child folder itself, and
            // its Error passes through unchanged, naming the deepest path that failed.
            co_await sftp_remove_tree(sftp, child, room - kept);
            continue;
        }
        try {
            co_await sftp.unlink(child);
        } catch (const SftpError& e) {
            throw Error(fmt::format("delete {} failed: {}", child, e.what()));
        }
    }
    try {
        co_await sftp.rmdir(folder);
    } catch (const SftpError& e) {
        throw Error(fmt::format("rmdir {} failed: {}", folder, e.what()));
    }
}

}  // namespace zolvet::ftp
