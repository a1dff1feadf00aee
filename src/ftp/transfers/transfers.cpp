#include "ftp/transfers/transfers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/bounded_read.h"
#include "core/error.h"
#include "fs_guard/fs_guard.h"
#include "ftp/sessions.h"
#include "ftp/transfers/chunked.h"
#include "ftp/transfers/registry.h"
#include "lib/app.h"
#include "lib/dispatcher.h"
#include "lib/path_arg.h"

namespace zolvet::ftp {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

// Closes a descriptor once.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

bool is_timeout(const FtpError& e) { return std::string_view(e.what()).find("timed out") != std::string_view::npos; }

IoStep local_read(int fd, char* data, std::size_t size) {
    ssize_t n = ::read(fd, data, size);
    if (n >= 0) return IoStep::ok(static_cast<std::size_t>(n));
    if (errno == EINTR) return IoStep::interrupted();
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT) return IoStep::would_block();
    return IoStep::failed(errno_text(errno));
}

// Through the writer, which starts the file's write-back as the bytes
// arrive: the flush before the file takes its name then has little left.
IoStep local_write(UserFileReplacement& file, const char* data, std::size_t size) {
    ssize_t n = file.write_some(std::string_view(data, size));
    if (n >= 0) return IoStep::ok(static_cast<std::size_t>(n));
    if (errno == EINTR) return IoStep::interrupted();
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT) return IoStep::would_block();
    return IoStep::failed(errno_text(errno));
}

IoStep sftp_step(SftpConnection& sftp, long rc) {
    if (rc >= 0) return IoStep::ok(static_cast<std::size_t>(rc));
    if (rc == LIBSSH2_ERROR_TIMEOUT || rc == LIBSSH2_ERROR_EAGAIN) return IoStep::would_block();
    return IoStep::failed(sftp.error_text(static_cast<int>(rc)));
}

// The session is in an unknown state after a fault that is not a user's
// failure (a bug or a resource failure), so later commands refuse it.
void poison(FtpSession& session) { session.poisoned = true; }

}  // namespace

asio::awaitable<LoopOutcome> ftp_upload_file(SessionHandle session, TransferHandle state, TransferProgress& progress,
                                             std::string local, std::string remote) {
    // Opened without blocking and then judged: opening a FIFO for reading
    // would otherwise wait for a writer on this runtime thread for ever.
    Fd file;
    struct stat st {};
    try {
        file.fd = open_regular_file(local, FileLinks::Follow, &st).release();
    } catch (const std::system_error& e) {
        co_return LoopOutcome{false, fmt::format("cannot open {}: {}", local, e.code().message())};
    }
    progress.total = static_cast<std::uint64_t>(st.st_size);
    AsyncLock::Guard guard;
    try {
        guard = co_await lock_ftp_session(session);
    } catch (const Error& e) {
        co_return LoopOutcome{false, e.what()};
    }
    const LoopTiming& timing = transfer_loop_timing();
    auto read = [&](char* data, std::size_t size) -> asio::awaitable<IoStep> { co_return local_read(file.fd, data, size); };
    try {
        if (session->sftp) {
            SftpConnection& sftp = *session->sftp;
            LIBSSH2_SFTP_HANDLE* handle = nullptr;
            try {
                handle = co_await sftp.open_file(remote, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644);
            } catch (const SftpError& e) {
                co_return LoopOutcome{false, fmt::format("cannot create {}: {}", remote, e.what())};
            }
            auto write = [&](const char* data, std::size_t size) -> asio::awaitable<IoStep> {
                long rc = co_await sftp.write_file(handle, data, size);
                // libssh2 sends a large piece as many requests and answers
                // with what the server acknowledged so far; 0 is "sent, none
                // acknowledged yet", a wait like any other, not a refusal.
                if (rc == 0 && size > 0) co_return IoStep::would_block();
                co_return sftp_step(sftp, rc);
            };
            LoopOutcome out = co_await run_copy_loop(*state, progress, timing, read, write);
            co_await sftp.close_file(handle);
            if (out.canceled) {
                try {
                    co_await sftp.unlink(remote);
                } catch (const SftpError&) {
                    // The partial file stays; the cancel itself succeeded.
                }
            }
            co_return out;
        }
        FtpControl& control = *session->ftp;
        std::unique_ptr<FtpDataStream> stream;
        try {
            stream = co_await control.store(remote);
        } catch (const FtpError& e) {
            co_return LoopOutcome{false, fmt::format("cannot open {} for write: {}", remote, e.what())};
        }
        auto write = [&](const char* data, std::size_t size) -> asio::awaitable<IoStep> {
            try {
                co_await stream->write_all(std::string_view(data, size));
            } catch (const FtpError& e) {
                if (is_timeout(e)) co_return IoStep::would_block();
                co_return IoStep::failed(e.what());
            }
            co_return IoStep::ok(size);
        };
        LoopOutcome out = co_await run_copy_loop(*state, progress, timing, read, write);
        // The finish sends TLS close_notify after everything written, so the
        // server can tell a complete upload from a cut one.
        std::optional<std::string> finalize_error;
        try {
            co_await stream->finish();
        } catch (const FtpError& e) {
            finalize_error = e.what();
        }
        if (out.error) co_return out;
        if (finalize_error) co_return LoopOutcome{false, "upload finalize failed: " + *finalize_error};
        if (out.canceled) {
            std::string dele = "DELE " + remote;
            try {
                co_await control.command(dele);
            } catch (const FtpError&) {
                // The partial file stays; the cancel itself succeeded.
            }
        }
        co_return out;
    } catch (const Error& e) {
        co_return LoopOutcome{false, e.what()};
    } catch (const std::exception& e) {
        poison(*session);
        co_return LoopOutcome{false, e.what()};
    }
}

namespace {

// Puts the finished copy in place; the message of a failure.
std::optional<std::string> install_download(std::optional<UserFileReplacement>& file, const std::string& local) {
    try {
        file->commit();
        return std::nullopt;
    } catch (const std::system_error& e) {
        file.reset();
        return fmt::format("cannot create {}: {}", local, e.code().message());
    }
}

asio::awaitable<LoopOutcome> ftp_download_file(SessionHandle session, TransferHandle state,
                                               TransferProgress& progress, std::string remote, std::string local) {
    AsyncLock::Guard guard;
    try {
        guard = co_await lock_ftp_session(session);
    } catch (const Error& e) {
        co_return LoopOutcome{false, e.what()};
    }
    const LoopTiming& timing = transfer_loop_timing();
    // The copy goes to a new sibling that replaces the target only when it
    // is complete: a canceled or failed download leaves the user's file as
    // it was. A file with other links or another owner is emptied and
    // written in place instead, by one download at a time: another one
    // onto it meanwhile is refused as busy. The siblings of killed
    // downloads into this folder go first.
    std::optional<UserFileReplacement> file;
    auto create_local = [&]() -> std::optional<std::string> {
        try {
            file.emplace(fs::path(local), IfWrittenInPlaceBusy::Fail);
        } catch (const std::system_error& e) {
            return fmt::format("cannot create {}: {}", local, e.code().message());
        }
        return std::nullopt;
    };
    auto write = [&](const char* data, std::size_t size) -> asio::awaitable<IoStep> {
        co_return local_write(*file, data, size);
    };
    try {
        if (session->sftp) {
            SftpConnection& sftp = *session->sftp;
            try {
                SftpAttributes attrs = co_await sftp.stat(remote, true);
                progress.total = attrs.size.value_or(0);
            } catch (const SftpError&) {
                progress.total = 0;
            }
            LIBSSH2_SFTP_HANDLE* handle = nullptr;
            try {
                handle = co_await sftp.open_file(remote, LIBSSH2_FXF_READ, 0644);
            } catch (const SftpError& e) {
                co_return LoopOutcome{false, fmt::format("cannot open {}: {}", remote, e.what())};
            }
            if (std::optional<std::string> failure = create_local()) {
                co_await sftp.close_file(handle);
                co_return LoopOutcome{false, failure};
            }
            auto read = [&](char* data, std::size_t size) -> asio::awaitable<IoStep> {
                co_return sftp_step(sftp, co_await sftp.read_file(handle, data, size));
            };
            LoopOutcome out = co_await run_copy_loop(*state, progress, timing, read, write);
            if (out.canceled || out.error) file.reset();
            co_await sftp.close_file(handle);
            if (out.canceled || out.error) co_return out;
            if (std::optional<std::string> failure = install_download(file, local)) co_return LoopOutcome{false, failure};
            co_return out;
        }
        FtpControl& control = *session->ftp;
        try {
            progress.total = co_await control.size(remote);
        } catch (const FtpError&) {
            progress.total = 0;
        }
        std::unique_ptr<FtpDataStream> stream;
        try {
            stream = co_await control.retrieve(remote);
        } catch (const FtpError& e) {
            co_return LoopOutcome{false, fmt::format("cannot read {}: {}", remote, e.what())};
        }
        auto abort = [&]() -> asio::awaitable<void> {
            try {
                co_await stream->abort();
            } catch (const FtpError&) {
                // The outcome is already decided; the next command finds out
                // whether the session still answers.
            }
        };
        if (std::optional<std::string> failure = create_local()) {
            co_await abort();
            co_return LoopOutcome{false, failure};
        }
        auto read = [&](char* data, std::size_t size) -> asio::awaitable<IoStep> {
            try {
                co_return IoStep::ok(co_await stream->read_some(data, size));
            } catch (const FtpError& e) {
                if (is_timeout(e)) co_return IoStep::would_block();
                co_return IoStep::failed(e.what());
            }
        };
        LoopOutcome out = co_await run_copy_loop(*state, progress, timing, read, write);
        if (out.canceled || out.error) {
            file.reset();
            co_await abort();
            co_return out;
        }
        std::optional<std::string> finalize_error;
        try {
            co_await stream->finish();
        } catch (const FtpError& e) {
            finalize_error = e.what();
        }
        // All the data arrived: the file is kept even when the server's
        // final reply is a failure.
        if (std::optional<std::string> failure = install_download(file, local)) co_return LoopOutcome{false, failure};
        if (finalize_error) co_return LoopOutcome{false, "download finalize failed: " + *finalize_error};
        co_return out;
    } catch (const Error& e) {
        file.reset();
        co_return LoopOutcome{false, e.what()};
    } catch (const std::exception& e) {
        file.reset();
        poison(*session);
        co_return LoopOutcome{false, e.what()};
    }
}

}  // namespace

TransferProgress make_progress(lib::App& app, const std::string& transfer_id, const std::string& conn_id,
                               std::string_view kind, std::string_view path) {
    TransferProgress progress;
    lib::App* target = &app;
    progress.emit = [target](const Json& payload) { target->emit("ftp:transfer_progress", payload); };
    progress.transfer_id = transfer_id;
    progress.conn_id = conn_id;
    progress.kind = std::string(kind);
    progress.name = transfer_display_name(path);
    progress.last_event = transfer_loop_timing().now();
    return progress;
}

namespace {

// The end of every job: the id is free again before the final event, so an
// interface reacting to it may reuse the id at once.
void finish_transfer(TransferProgress& progress, const LoopOutcome& out) {
    TransferRegistry::instance().remove(progress.transfer_id);
    emit_transfer_progress(progress, true, out.error, out.error ? false : out.canceled);
}

asio::awaitable<void> upload_job(lib::App* app, SessionHandle session, TransferHandle state, std::string transfer_id,
                                 std::string conn_id, std::string local, std::string remote) {
    TransferProgress progress = make_progress(*app, transfer_id, conn_id, "upload", remote);
    LoopOutcome out;
    try {
        out = co_await ftp_upload_file(session, state, progress, local, remote);
    } catch (const std::exception& e) {
        out = LoopOutcome{false, e.what()};
    }
    finish_transfer(progress, out);
}

asio::awaitable<void> download_job(lib::App* app, SessionHandle session, TransferHandle state, std::string transfer_id,
                                   std::string conn_id, std::string remote, std::string local) {
    TransferProgress progress = make_progress(*app, transfer_id, conn_id, "download", remote);
    LoopOutcome out;
    try {
        out = co_await ftp_download_file(session, state, progress, remote, local);
    } catch (const std::exception& e) {
        out = LoopOutcome{false, e.what()};
    }
    finish_transfer(progress, out);
}

asio::awaitable<Json> ftp_upload(lib::Invocation& in) {
    auto conn_id = in.arg<std::string>("connId");
    auto transfer_id = in.arg<std::string>("transferId");
    std::string local_arg = in.arg<lib::LocalPath>("localPath");
    auto remote = in.arg<std::string>("remotePath");
    std::string local = fs_guard::resolve_local_user_path(local_arg, fs_guard::own_data_dirs(in.app())).string();
    SessionHandle session = get_ftp_session(conn_id);
    TransferHandle state = TransferRegistry::instance().register_transfer(transfer_id);
    in.app().runtime().spawn_coroutine(upload_job(&in.app(), std::move(session), std::move(state), transfer_id, conn_id,
                                                  std::move(local), std::move(remote)));
    co_return nullptr;
}

asio::awaitable<Json> ftp_download(lib::Invocation& in) {
    auto conn_id = in.arg<std::string>("connId");
    auto transfer_id = in.arg<std::string>("transferId");
    auto remote = in.arg<std::string>("remotePath");
    std::string local_arg = in.arg<lib::LocalPath>("localPath");
    std::optional<std::string> local_dir = in.opt<lib::LocalPath>("localDir");
    std::optional<std::string_view> dir;
    if (local_dir) dir = *local_dir;
    if (std::optional<std::string> refusal = resolve_download_target(local_arg, dir)) throw Error(*refusal);
    std::string local = fs_guard::resolve_user_file_path(local_arg, fs_guard::own_data_dirs(in.app())).string();
    SessionHandle session = get_ftp_session(conn_id);
    TransferHandle state = TransferRegistry::instance().register_transfer(transfer_id);
    in.app().runtime().spawn_coroutine(download_job(&in.app(), std::move(session), std::move(state), transfer_id,
                                                    conn_id, std::move(remote), std::move(local)));
    co_return nullptr;
}

asio::awaitable<Json> ftp_transfer_cancel(lib::Invocation& in) {
    auto transfer_id = in.arg<std::string>("transferId");
    // A download or upload sees the flag at its next read or write and
    // sends its own final event; an open chunked upload is given up by the
    // cancel job. An unknown or finished id is no error.
    if (std::optional<TransferHandle> state = TransferRegistry::instance().find(transfer_id)) {
        (*state)->canceled.store(true);
        in.app().runtime().spawn_coroutine(cancel_chunked_upload(&in.app(), std::move(*state), transfer_id));
    }
    co_return nullptr;
}

bool inside(const fs::path& child, const fs::path& folder) {
    auto c = child.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++c) {
        if (f->empty() && std::next(f) == folder.end()) break;  // trailing separator
        if (c == child.end() || *c != *f) return false;
    }
    return true;
}

}  // namespace

LoopTiming& transfer_loop_timing() {
    static LoopTiming timing = [] {
        LoopTiming t;
        // Tests shorten the stall rule so that a stalled peer costs one
        // data-connection time-out instead of two minutes.
        if (const char* ms = std::getenv("ZOLVET_TEST_TRANSFER_STALL_MS")) {
            t.stall_limit = std::chrono::milliseconds(std::strtoll(ms, nullptr, 10));
        }
        return t;
    }();
    return timing;
}

std::optional<std::string> resolve_download_target(std::string_view local_path,
                                                   std::optional<std::string_view> local_dir) {
    fs::path target{std::string(local_path)};
    for (const fs::path& part : target) {
        if (part == "..") return std::string("download path must not contain \"..\"");
    }
    if (!local_dir || local_dir->empty()) return std::nullopt;
    std::error_code ec;
    fs::path folder = fs::canonical(fs::path{std::string(*local_dir)}, ec);
    if (ec) return fmt::format("cannot resolve download directory {}: {}", *local_dir, ec.message());
    if (!target.has_relative_path() || !target.has_parent_path()) {
        return std::string("download path has no parent directory");
    }
    fs::path parent = target.parent_path();
    fs::path canonical_parent = fs::canonical(parent, ec);
    if (ec) return fmt::format("cannot resolve download directory {}: {}", parent.string(), ec.message());
    // The file itself is judged too: a link already at the target's name
    // would have the download written wherever it leads.
    fs::path resolved = fs::weakly_canonical(canonical_parent / target.filename(), ec);
    if (ec) resolved = canonical_parent / target.filename();
    if (inside(canonical_parent, folder) && inside(resolved, folder)) return std::nullopt;
    return fmt::format("download destination {} is outside the selected local folder", local_path);
}

void register_transfer_commands(lib::CommandRegistry& commands) {
    commands.bind("ftp_upload", &ftp_upload);
    commands.bind("ftp_download", &ftp_download);
    commands.bind("ftp_transfer_cancel", &ftp_transfer_cancel);
    register_chunked_commands(commands);
}

}  // namespace zolvet::ftp
