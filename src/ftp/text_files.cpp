#include "ftp/text_files.h"

#include <random>

#include <fmt/format.h>

#include "core/error.h"
#include "core/utf8_check.h"
#include "ftp/client/control.h"
#include "ftp/sessions.h"
#include "ftp/sftp_connection.h"
#include "lib/dispatcher.h"

#include <libssh2_sftp.h>

namespace zolvet::ftp {

namespace asio = boost::asio;

std::string bytes_to_text(std::string bytes, std::string_view shown_path) {
    if (!is_valid_utf8(bytes)) throw Error(fmt::format("not_text: {} is not a UTF-8 text file", shown_path));
    return bytes;
}

Json text_file_json(std::string content, std::optional<std::int64_t> mtime) {
    Json out = Json::object();
    std::uint64_t size = content.size();
    out["content"] = std::move(content);
    out["mtime"] = mtime ? Json(*mtime) : Json(nullptr);
    out["size"] = size;
    return out;
}

Json write_result_json(std::optional<std::int64_t> mtime) {
    Json out = Json::object();
    out["mtime"] = mtime ? Json(*mtime) : Json(nullptr);
    return out;
}

std::string too_large(std::string_view shown_path, std::uint64_t size) {
    return fmt::format("too_large: {} is {} bytes", shown_path, size);
}

std::string remote_sibling(std::string_view path, std::string_view tag) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::size_t slash = path.rfind('/');
    std::string_view folder = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1);
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return fmt::format("{}.{}.{:016x}.zolvet-{}", folder, name, rng(), tag);
}

asio::awaitable<void> replace_remote_file(RemoteFiles& files, std::string path, std::string bytes) {
    std::string sibling = remote_sibling(path, "save");
    if (!co_await files.create(sibling, bytes)) {
        co_await files.write_in_place(path, bytes);
        co_return;
    }
    std::optional<Error> first;
    try {
        co_await files.rename(sibling, path);
        co_return;
    } catch (const Error& e) {
        first = e;
    }
    // The server may refuse to rename over an existing file: set it aside.
    std::string aside = remote_sibling(path, "old");
    bool set_aside = true;
    try {
        co_await files.rename(path, aside);
    } catch (const Error&) {
        set_aside = false;
    }
    std::optional<Error> second;
    if (set_aside) {
        try {
            co_await files.rename(sibling, path);
        } catch (const Error& e) {
            second = e;
        }
    }
    if (!set_aside || second) {
        // Put the old file back under its name.
        if (set_aside) {
            try {
                co_await files.rename(aside, path);
            } catch (const Error&) {
            }
        }
        try {
            co_await files.remove(sibling);
        } catch (const Error&) {
        }
        throw set_aside ? *second : *first;
    }
    // The new text is in place; a left-over old copy would lose nothing.
    try {
        co_await files.remove(aside);
    } catch (const Error&) {
    }
}

namespace {

// A failure already worded for the user, passed on unchanged.
class WordedError : public Error {
public:
    using Error::Error;
};

template <class F>
auto run_on_session(SessionHandle session, std::string_view operation, F& body) -> decltype(body(*session)) {
    try {
        co_return co_await with_ftp_session(std::move(session), body);
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        throw Error(task_failed(operation, e));
    }
}

class SftpFiles final : public RemoteFiles {
public:
    SftpFiles(SftpConnection& sftp, std::optional<SftpAttributes> target) : sftp_(sftp), target_(std::move(target)) {
        if (target_) permissions_ = target_->permissions;
    }

    asio::awaitable<bool> create(const std::string& sibling, const std::string& bytes) override {
        LIBSSH2_SFTP_HANDLE* handle = nullptr;
        // Owner-only until filled: a private file's new text is never
        // readable by others on the server, not even while it is sent. The
        // exact bits follow once it is filled; a sibling that cannot have
        // the file's group, when the group may read or write, is given up
        // for a write in place, where the server keeps group and bits.
        const long mode = permissions_ ? static_cast<long>(*permissions_ & 0700) : 0644;
        try {
            handle = co_await sftp_.open_file(sibling, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL, mode);
        } catch (const SftpError&) {
            co_return false;
        }
        if (permissions_ && (*permissions_ & 070) && target_->gid) {
            std::optional<unsigned long> gid;
            try {
                gid = (co_await sftp_.stat(sibling, false)).gid;
            } catch (const SftpError&) {
            }
            if (gid != target_->gid) {
                try {
                    co_await sftp_.close_file(handle);
                } catch (const SftpError&) {
                }
                try {
                    co_await sftp_.unlink(sibling);
                } catch (const SftpError&) {
                }
                co_return false;
            }
        }
        std::optional<std::string> failure = co_await write_handle(handle, bytes);
        if (!failure && permissions_) {
            try {
                co_await sftp_.set_permissions(sibling, *permissions_ & 07777);
            } catch (const SftpError& e) {
                failure = e.what();
            }
        }
        if (failure) {
            try {
                co_await sftp_.unlink(sibling);
            } catch (const SftpError&) {
            }
            throw Error(*failure);
        }
        co_return true;
    }

    asio::awaitable<void> write_in_place(const std::string& path, const std::string& bytes) override {
        LIBSSH2_SFTP_HANDLE* handle = nullptr;
        try {
            handle = co_await sftp_.open_file(path, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644);
        } catch (const SftpError& e) {
            throw WordedError(fmt::format("open {} for write failed: {}", path, e.what()));
        }
        if (std::optional<std::string> failure = co_await write_handle(handle, bytes)) throw Error(*failure);
    }

    asio::awaitable<void> rename(const std::string& from, const std::string& to) override {
        try {
            co_await sftp_.rename(from, to);
        } catch (const SftpError& e) {
            throw Error(e.what());
        }
    }

    asio::awaitable<void> remove(const std::string& path) override {
        try {
            co_await sftp_.unlink(path);
        } catch (const SftpError& e) {
            throw Error(e.what());
        }
    }

private:
    // The detail of a failed write, the handle closed either way.
    asio::awaitable<std::optional<std::string>> write_handle(LIBSSH2_SFTP_HANDLE* handle, const std::string& bytes) {
        std::optional<std::string> failure;
        std::size_t done = 0;
        try {
            while (done < bytes.size()) {
                long n = co_await sftp_.write_file(handle, bytes.data() + done, bytes.size() - done);
                if (n < 0) {
                    failure = sftp_.error_text(static_cast<int>(n));
                    break;
                }
                done += static_cast<std::size_t>(n);
            }
        } catch (const SftpError& e) {
            failure = e.what();
        }
        try {
            co_await sftp_.close_file(handle);
        } catch (const SftpError& e) {
            if (!failure) failure = e.what();
        }
        co_return failure;
    }

    SftpConnection& sftp_;
    std::optional<SftpAttributes> target_;
    std::optional<unsigned long> permissions_;
};

// What a save over FTP must keep of the file it replaces: whether it is
// there, and its permission bits when the server names them (MLST's
// "unix.mode" fact).
struct FtpFileState {
    bool exists = false;
    std::optional<unsigned> mode;
};

// The octal value of a "unix.mode" fact in an MLST reply's text.
std::optional<unsigned> unix_mode_fact(std::string_view text) {
    constexpr std::string_view kFact = "unix.mode=";
    for (std::size_t i = 0; i + kFact.size() <= text.size(); ++i) {
        bool match = true;
        for (std::size_t j = 0; j < kFact.size() && match; ++j) {
            char c = text[i + j];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            match = c == kFact[j];
        }
        if (!match) continue;
        std::string_view value = text.substr(i + kFact.size());
        value = value.substr(0, value.find_first_of("; \r\n"));
        // Some servers write the value as "0o644".
        if (value.size() > 2 && value[0] == '0' && (value[1] == 'o' || value[1] == 'O')) value.remove_prefix(2);
        if (value.empty() || value.size() > 5) return std::nullopt;
        unsigned mode = 0;
        for (char c : value) {
            if (c < '0' || c > '7') return std::nullopt;
            mode = mode * 8 + static_cast<unsigned>(c - '0');
        }
        if (mode > 07777) return std::nullopt;
        return mode;
    }
    return std::nullopt;
}

asio::awaitable<FtpFileState> ftp_file_state(FtpControl& ftp, const std::string& path, bool has_time) {
    FtpFileState state;
    state.exists = has_time;
    std::string opts = "OPTS MLST type;size;modify;unix.mode;";
    std::string mlst = "MLST " + path;
    try {
        refuse_line_break(mlst);
        (void)co_await ftp.exchange(opts);  // a server that names its facts anyway may refuse it
        FtpReply reply = co_await ftp.exchange(mlst);
        if (reply.code == 250) {
            state.exists = true;
            state.mode = unix_mode_fact(reply.text);
        }
    } catch (const FtpError&) {
        // No MLST: what MDTM told.
    }
    co_return state;
}

class FtpFiles final : public RemoteFiles {
public:
    FtpFiles(FtpControl& ftp, FtpFileState target) : ftp_(ftp), target_(target) {}

    asio::awaitable<bool> create(const std::string& sibling, const std::string& bytes) override {
        // A sibling is created with the server's default bits, which may let
        // others read a private file's text, even if they are changed
        // later (a reader keeps what it opened). Only a file everyone may
        // read anyway, whose bits the server names, is replaced through a
        // sibling; any other is written in place, where the server keeps
        // its bits.
        if (target_.exists && !(target_.mode && (*target_.mode & 0444) == 0444)) co_return false;
        std::unique_ptr<FtpDataStream> stream;
        try {
            stream = co_await ftp_.store(sibling);
        } catch (const FtpError&) {
            co_return false;
        }
        std::optional<std::string> failure;
        try {
            co_await stream->write_all(bytes);
            co_await stream->finish();
        } catch (const FtpError& e) {
            failure = e.what();
        }
        if (failure) {
            try {
                co_await stream->abort();
            } catch (const FtpError&) {
            }
            stream.reset();
            try {
                co_await remove(sibling);
            } catch (const Error&) {
            }
            throw Error(*failure);
        }
        if (target_.mode && !co_await give_mode(sibling, *target_.mode)) {
            try {
                co_await remove(sibling);
            } catch (const Error&) {
            }
            co_return false;
        }
        co_return true;
    }

    asio::awaitable<void> write_in_place(const std::string& path, const std::string& bytes) override {
        try {
            std::unique_ptr<FtpDataStream> stream = co_await ftp_.store(path);
            co_await stream->write_all(bytes);
            co_await stream->finish();
        } catch (const FtpError& e) {
            throw Error(e.what());
        }
    }

    asio::awaitable<void> rename(const std::string& from, const std::string& to) override {
        std::string rnfr = "RNFR " + from;
        std::string rnto = "RNTO " + to;
        try {
            refuse_line_break(rnto);
            co_await ftp_.command(rnfr);
            co_await ftp_.command(rnto);
        } catch (const FtpError& e) {
            throw Error(e.what());
        }
    }

    asio::awaitable<void> remove(const std::string& path) override {
        std::string dele = "DELE " + path;
        try {
            co_await ftp_.command(dele);
        } catch (const FtpError& e) {
            throw Error(e.what());
        }
    }

private:
    // The replaced file's bits (its execute bits, a group's write) on the sibling.
    asio::awaitable<bool> give_mode(const std::string& sibling, unsigned mode) {
        std::string chmod = fmt::format("SITE CHMOD {:o} {}", mode, sibling);
        try {
            refuse_line_break(chmod);
            FtpReply reply = co_await ftp_.exchange(chmod);
            co_return reply.code >= 200 && reply.code < 300;
        } catch (const FtpError&) {
            co_return false;
        }
    }

    FtpControl& ftp_;
    FtpFileState target_;
};

asio::awaitable<std::optional<std::int64_t>> ftp_mdtm(FtpControl& ftp, const std::string& path) {
    std::string line = "MDTM " + path;
    try {
        FtpReply reply = co_await ftp.exchange(line);
        if (reply.code != 213) co_return std::nullopt;
        co_return parse_mdtm_time(reply.text);
    } catch (const FtpError&) {
        co_return std::nullopt;
    }
}

asio::awaitable<std::optional<SftpAttributes>> sftp_attributes(SftpConnection& sftp, const std::string& path) {
    try {
        co_return co_await sftp.stat(path, true);
    } catch (const SftpError&) {
        co_return std::nullopt;
    }
}

asio::awaitable<Json> sftp_read(SftpConnection& sftp, const std::string& path) {
    SftpAttributes attrs;
    try {
        attrs = co_await sftp.stat(path, true);
    } catch (const SftpError& e) {
        throw Error(fmt::format("stat {} failed: {}", path, e.what()));
    }
    if (attrs.size && *attrs.size > MAX_TEXT_FILE_BYTES) throw Error(too_large(path, *attrs.size));
    LIBSSH2_SFTP_HANDLE* handle = nullptr;
    try {
        handle = co_await sftp.open_file(path, LIBSSH2_FXF_READ, 0);
    } catch (const SftpError& e) {
        throw Error(fmt::format("open {} failed: {}", path, e.what()));
    }
    std::string bytes;
    bytes.reserve(attrs.size.value_or(0));
    std::optional<std::string> failure;
    char buffer[32768];
    try {
        for (;;) {
            long n = co_await sftp.read_file(handle, buffer, sizeof buffer);
            if (n < 0) {
                failure = sftp.error_text(static_cast<int>(n));
                break;
            }
            if (n == 0) break;
            bytes.append(buffer, static_cast<std::size_t>(n));
            // A server may report a small size and send more: memory stays
            // bounded by the limit whatever it said.
            if (bytes.size() > MAX_TEXT_FILE_BYTES) break;
        }
    } catch (const SftpError& e) {
        failure = e.what();
    }
    try {
        co_await sftp.close_file(handle);
    } catch (const SftpError&) {
    }
    if (failure) throw Error(fmt::format("read {} failed: {}", path, *failure));
    if (bytes.size() > MAX_TEXT_FILE_BYTES) throw Error(too_large(path, bytes.size()));
    std::string text = bytes_to_text(std::move(bytes), path);
    co_return text_file_json(std::move(text), attrs.mtime);
}

asio::awaitable<Json> ftp_read(FtpControl& ftp, const std::string& path) {
    try {
        std::uint64_t size = co_await ftp.size(path);
        if (size > MAX_TEXT_FILE_BYTES) throw Error(too_large(path, size));
    } catch (const FtpError&) {
        // A server without SIZE still gives the file; the length is checked below.
    }
    std::string bytes;
    try {
        std::unique_ptr<FtpDataStream> stream = co_await ftp.retrieve(path);
        char buffer[65536];
        // One byte past the limit is enough to refuse the file: the read
        // stops there, so a server that sends more than it announced (or
        // never stops) costs neither memory nor an endless wait.
        constexpr std::size_t kEnough = MAX_TEXT_FILE_BYTES + 1;
        for (;;) {
            std::size_t n = co_await stream->read_some(buffer, std::min(sizeof buffer, kEnough - bytes.size()));
            if (n == 0) break;
            bytes.append(buffer, n);
            if (bytes.size() >= kEnough) break;
        }
        if (bytes.size() >= kEnough) {
            try {
                co_await stream->abort();
            } catch (const FtpError&) {
                // The file is refused either way; the next command finds out
                // whether the session still answers.
            }
        } else {
            co_await stream->finish();
        }
    } catch (const FtpError& e) {
        throw Error(fmt::format("read {} failed: {}", path, e.what()));
    }
    if (bytes.size() > MAX_TEXT_FILE_BYTES) throw Error(too_large(path, bytes.size()));
    std::optional<std::int64_t> mtime = co_await ftp_mdtm(ftp, path);
    std::string text = bytes_to_text(std::move(bytes), path);
    co_return text_file_json(std::move(text), mtime);
}

asio::awaitable<Json> ftp_read_text(lib::Invocation& in) {
    auto conn_id = in.arg<std::string>("connId");
    auto path = in.arg<std::string>("path");
    SessionHandle session = get_ftp_session(conn_id);
    auto body = [&](FtpSession& s) -> asio::awaitable<Json> {
        if (s.sftp) co_return co_await sftp_read(*s.sftp, path);
        co_return co_await ftp_read(*s.ftp, path);
    };
    co_return co_await run_on_session(session, "read", body);
}

asio::awaitable<Json> ftp_write_text(lib::Invocation& in) {
    auto conn_id = in.arg<std::string>("connId");
    auto path = in.arg<std::string>("path");
    auto content = in.arg<std::string>("content");
    std::optional<std::int64_t> expected = in.opt<std::int64_t>("expectedMtime");
    SessionHandle session = get_ftp_session(conn_id);
    auto body = [&](FtpSession& s) -> asio::awaitable<Json> {
        if (s.sftp) {
            std::optional<SftpAttributes> before = co_await sftp_attributes(*s.sftp, path);
            if (before && before->mtime && expected && *before->mtime != *expected) {
                throw Error(std::string(REMOTE_CHANGED));
            }
            SftpFiles files(*s.sftp, before);
            try {
                co_await replace_remote_file(files, path, content);
            } catch (const WordedError&) {
                throw;
            } catch (const Error& e) {
                throw Error(fmt::format("write {} failed: {}", path, e.what()));
            }
            std::optional<SftpAttributes> after = co_await sftp_attributes(*s.sftp, path);
            co_return write_result_json(after ? after->mtime : std::nullopt);
        }
        std::optional<std::int64_t> before = co_await ftp_mdtm(*s.ftp, path);
        if (before && expected && *before != *expected) throw Error(std::string(REMOTE_CHANGED));
        FtpFiles files(*s.ftp, co_await ftp_file_state(*s.ftp, path, before.has_value()));
        try {
            co_await replace_remote_file(files, path, content);
        } catch (const Error& e) {
            throw Error(fmt::format("write {} failed: {}", path, e.what()));
        }
        co_return write_result_json(co_await ftp_mdtm(*s.ftp, path));
    };
    co_return co_await run_on_session(session, "write", body);
}

}  // namespace

void register_text_file_commands(lib::CommandRegistry& commands) {
    commands.bind("ftp_read_text", &ftp_read_text);
    commands.bind("ftp_write_text", &ftp_write_text);
}

}  // namespace zolvet::ftp
