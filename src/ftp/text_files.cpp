/*
 * Reads and writes whole UTF-8 text files on a remote server for two commands, over SFTP or FTP. A
 * command looks up the session, then run_on_session() executes its body there, and the body picks
 * the protocol. Reading is bounded by MAX_TEXT_FILE_BYTES whatever size the server reports, and
 * bytes that are not UTF-8 are refused. Writing first compares the file's time with the one the
 * caller expects, then overwrites the file in place through the RemoteFiles interface and answers
 * the new time. Failures reach the caller as Error texts, some of which begin with a fixed word
 * such as "too_large:".
 */
#include "ftp/text_files.h"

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

// Invalid bytes are refused, not replaced: a repaired text would damage the file when it is saved
// again.
std::string bytes_to_text(std::string bytes, std::string_view shown_path) {
    if (!is_valid_utf8(bytes)) throw Error(fmt::format("not_text: {} is not a UTF-8 text file", shown_path));
    return bytes;
}

// An unknown time becomes null, so a caller can tell it from time 0.
Json text_file_json(std::string content, std::optional<std::int64_t> mtime) {
    Json out = Json::object();
    // Taken before the move on the next line, after which content no longer holds the text. It
    // counts bytes, not characters.
    std::uint64_t size = content.size();
    out["content"] = std::move(content);
    out["mtime"] = mtime ? Json(*mtime) : Json(nullptr);
    out["size"] = size;
    return out;
}

// The time answered here is of the kind that ftp_write_text() compares with expectedMtime, so it
// can serve for the next save.
Json write_result_json(std::optional<std::int64_t> mtime) {
    Json out = Json::object();
    out["mtime"] = mtime ? Json(*mtime) : Json(nullptr);
    return out;
}

std::string too_large(std::string_view shown_path, std::uint64_t size) {
    return fmt::format("too_large: {} is {} bytes", shown_path, size);
}

asio::awaitable<void> replace_remote_file(RemoteFiles& files, std::string path, std::string bytes) {
    // In place: the server's own open follows a link to its file, every
    // hard link keeps seeing the text, and the server keeps the file's
    // owner, group and bits. Neither protocol shows a link count, so no
    // temporary and rename could tell when they would split the file.
    co_await files.write_in_place(path, bytes);
}

namespace {

// A failure already worded for the user, passed on unchanged.
class WordedError : public Error {
public:
    using Error::Error;
};

// The body is held by reference and runs while this coroutine is suspended, so the caller must
// keep it alive by awaiting the result in the same scope. An Error is already worded and passes
// through; any other standard exception gets a text that names the operation.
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

// Borrows the connection, which must outlive this object; it is created on the stack of one
// command's body.
class SftpFiles final : public RemoteFiles {
public:
    explicit SftpFiles(SftpConnection& sftp) : sftp_(sftp) {}

    asio::awaitable<void> write_in_place(const std::string& path, const std::string& bytes) override {
        LIBSSH2_SFTP_HANDLE* handle = nullptr;
        try {
            // Truncation empties the file at this point, so any check that may refuse the write
            // has to come earlier. The mode 0644 counts only for a file created here; an existing
            // one keeps its bits.
            handle = co_await sftp_.open_file(path, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644);
        } catch (const SftpError& e) {
            // Thrown as WordedError so that ftp_write_text() does not put its own "write ...
            // failed" in front of this text.
            throw WordedError(fmt::format("open {} for write failed: {}", path, e.what()));
        }
        if (std::optional<std::string> failure = co_await write_handle(handle, bytes)) throw Error(*failure);
    }

private:
    // The detail of a failed write, the handle closed either way.
    asio::awaitable<std::optional<std::string>> write_handle(LIBSSH2_SFTP_HANDLE* handle, const std::string& bytes) {
        // The failure is kept as a value because the handle must be closed afterwards, and C++
        // does not allow co_await inside a catch handler.
        std::optional<std::string> failure;
        std::size_t done = 0;
        try {
            // One call may take only part of the data. Of 70000 bytes, a first call that takes
            // 30000 leaves the next to start at offset 30000 with 40000 to go. Empty content skips
            // the loop, the open having already emptied the file.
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
            // The first failure is the one reported; a close that fails after a failed write would
            // only hide the cause.
            if (!failure) failure = e.what();
        }
        co_return failure;
    }

    SftpConnection& sftp_;
};

// The FTP counterpart of SftpFiles. It throws a plain Error for each of its steps, opening
// included, so ftp_write_text() adds the path to all of them.
class FtpFiles final : public RemoteFiles {
public:
    explicit FtpFiles(FtpControl& ftp) : ftp_(ftp) {}

    asio::awaitable<void> write_in_place(const std::string& path, const std::string& bytes) override {
        try {
            std::unique_ptr<FtpDataStream> stream = co_await ftp_.store(path);
            co_await stream->write_all(bytes);
            co_await stream->finish();
        } catch (const FtpError& e) {
            throw Error(e.what());
        }
    }

private:
    FtpControl& ftp_;
};

// The file's time is optional information: an error or any reply other than 213, the code for a
// file's status, counts as unknown and does not fail the command.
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

// No answer covers a missing file as well as a failed request; the write treats both as a time it
// cannot compare.
asio::awaitable<std::optional<SftpAttributes>> sftp_attributes(SftpConnection& sftp, const std::string& path) {
    try {
        co_return co_await sftp.stat(path, true);
    } catch (const SftpError&) {
        co_return std::nullopt;
    }
}

// The attributes are read before the content, so the time returned is not newer than the text. A
// change made during the read then normally shows up as a different time at the next save.
asio::awaitable<Json> sftp_read(SftpConnection& sftp, const std::string& path) {
    SftpAttributes attrs;
    try {
        attrs = co_await sftp.stat(path, true);
    } catch (const SftpError& e) {
        throw Error(fmt::format("stat {} failed: {}", path, e.what()));
    }
    // Refuses a large file before it is opened. It also bounds the reserve below, which uses the
    // size the server reported.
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
        // A failed close is ignored, since the bytes have already arrived.
        co_await sftp.close_file(handle);
    } catch (const SftpError&) {
    }
    // A failed read is reported ahead of the size and text checks, because the bytes are then
    // incomplete and checking them would give a misleading message.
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
            // The request shrinks near the limit: with exactly MAX_TEXT_FILE_BYTES held, one byte
            // is asked for. It does not reach 0, because the loop ends first, so a result of 0 can
            // only mean the end of the data.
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
            // Only a stream read to its end is finished; one stopped early is aborted above.
            co_await stream->finish();
        }
    } catch (const FtpError& e) {
        throw Error(fmt::format("read {} failed: {}", path, e.what()));
    }
    // The number shown is what was read before stopping, not the file's full size.
    if (bytes.size() > MAX_TEXT_FILE_BYTES) throw Error(too_large(path, bytes.size()));
    // Asked after the transfer is over, as the control connection handles one command at a time.
    std::optional<std::int64_t> mtime = co_await ftp_mdtm(ftp, path);
    std::string text = bytes_to_text(std::move(bytes), path);
    co_return text_file_json(std::move(text), mtime);
}

asio::awaitable<Json> ftp_read_text(lib::Invocation& in) {
    auto conn_id = in.arg<std::string>("connId");
    auto path = in.arg<std::string>("path");
    SessionHandle session = get_ftp_session(conn_id);
    // Captures path by reference, which holds because this coroutine's frame lives until the await
    // below is over. A session with an SFTP connection uses it; otherwise its FTP one is used.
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
            // The write is refused only when both times are known and differ. Expected 1700000000
            // against 1700000060 on the server gives REMOTE_CHANGED. With no expected time, or
            // none from the server as for a new file, the write goes ahead.
            if (before && before->mtime && expected && *before->mtime != *expected) {
                throw Error(std::string(REMOTE_CHANGED));
            }
            SftpFiles files(*s.sftp);
            try {
                // WordedError must be caught before its base Error, or an open failure would be
                // worded twice.
                co_await replace_remote_file(files, path, content);
            } catch (const WordedError&) {
                throw;
            } catch (const Error& e) {
                throw Error(fmt::format("write {} failed: {}", path, e.what()));
            }
            // Asked again because the write changed the time. If this fails, the write still
            // counts as done and the time is null.
            std::optional<SftpAttributes> after = co_await sftp_attributes(*s.sftp, path);
            co_return write_result_json(after ? after->mtime : std::nullopt);
        }
        std::optional<std::int64_t> before = co_await ftp_mdtm(*s.ftp, path);
        // The same rule as for SFTP, with the time taken from MDTM.
        if (before && expected && *before != *expected) throw Error(std::string(REMOTE_CHANGED));
        FtpFiles files(*s.ftp);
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

// The handlers are private to this source, so they become reachable through the names bound here.
void register_text_file_commands(lib::CommandRegistry& commands) {
    commands.bind("ftp_read_text", &ftp_read_text);
    commands.bind("ftp_write_text", &ftp_write_text);
}

}  // namespace zolvet::ftp
