#include "ftp/transfers/chunked.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/bounded_read.h"
#include "core/error.h"
#include "core/remove_below.h"
#include "fs_guard/fs_guard.h"
#include "ftp/transfers/piece_decode.h"
#include "ftp/transfers/transfers.h"
#include "lib/app.h"
#include "lib/dispatcher.h"

namespace zolvet::ftp {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagingPrefix = "zolvet-ftp-upload-";
constexpr std::string_view kStagingSuffix = ".part";

bool inside(const fs::path& child, const fs::path& folder) {
    auto c = child.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++c) {
        if (f->empty() && std::next(f) == folder.end()) break;
        if (c == child.end() || *c != *f) return false;
    }
    return true;
}

// Emits through the app's channel; none in unit tests.
TransferProgress chunk_progress(lib::App* app, const std::string& transfer_id, const ChunkedUpload& upload) {
    TransferProgress progress;
    if (app) progress.emit = [app](const Json& payload) { app->emit("ftp:transfer_progress", payload); };
    progress.transfer_id = transfer_id;
    progress.conn_id = upload.conn_id;
    progress.kind = "upload";
    progress.name = upload.name;
    progress.total = upload.total;
    progress.transferred = upload.received;
    return progress;
}

// The name goes at once; the file itself closes once a write still in
// flight has ended (it then writes into a file no one can open).
void close_staged(StagedFile& staged, bool remove) {
    if (remove) ::unlink(staged.path.c_str());
    staged.writer.close();
}

// Remembered at the first begin, so that the sessions' close hook can close
// SFTP handles on the runtime.
std::atomic<lib::App*> hook_app{nullptr};

void install_abort_hook(lib::App* app) {
    static std::once_flag once;
    hook_app = app;
    std::call_once(once, [] {
        set_abort_chunked_uploads_hook([](std::optional<std::string_view> conn_id, const FtpSession* session) {
            std::optional<std::string> wanted;
            if (conn_id) wanted = std::string(*conn_id);
            // Kept by value: an upload busy with a chunk is given up later.
            give_up_chunked_uploads(
                hook_app.load(),
                [wanted, session](const ChunkedUpload& u) {
                    if (wanted && u.conn_id != *wanted) return false;
                    return !session || u.session.lock().get() == session;
                },
                nullptr, true);
        });
    });
}

// The session the upload began on, while its id still names it. A session
// replaced or dropped under the id since is gone for the upload: another
// server's session is never the one to store or delete its file.
std::optional<SessionHandle> bound_session(const ChunkedUpload& upload) {
    SessionHandle began = upload.session.lock();
    std::optional<SessionHandle> now = FtpSessions::instance().find(upload.conn_id);
    if (!began || !now || *now != began) return std::nullopt;
    return now;
}

// Throws "transfer state poisoned" instead of handing out a half-changed slot.
asio::awaitable<AsyncLock::Guard> lock_slot(TransferState& state) {
    AsyncLock::Guard guard = co_await state.slot_lock.lock();
    if (state.slot_poisoned) throw Error("transfer state poisoned");
    co_return guard;
}

asio::awaitable<Json> ftp_upload_begin(lib::Invocation& in) {
    auto conn_id = in.arg<std::string>("connId");
    auto transfer_id = in.arg<std::string>("transferId");
    auto remote = in.arg<std::string>("remotePath");
    auto size = in.arg<std::uint64_t>("size");
    lib::App* app = &in.app();
    install_abort_hook(app);
    fs::path staging = staging_path_for(transfer_id, fs_guard::own_data_dirs(in.app()));
    SessionHandle session = get_ftp_session(conn_id);
    TransferHandle state = TransferRegistry::instance().register_transfer(transfer_id);
    try {
        sweep_stale_chunked_uploads(app, transfer_loop_timing().now());
        UploadSink sink;
        std::optional<std::string> failure;
        {
            AsyncLock::Guard guard;
            try {
                guard = co_await lock_ftp_session(session);
            } catch (const Error& e) {
                failure = e.what();
            }
            if (!failure && session->sftp) {
                try {
                    LIBSSH2_SFTP_HANDLE* handle = co_await session->sftp->open_file(
                        remote, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644);
                    sink = RemoteFile{session, handle};
                } catch (const SftpError& e) {
                    failure = fmt::format("cannot create {}: {}", remote, e.what());
                }
            } else if (!failure) {
                try {
                    sink = StagedFile{staging.string(), StagingWriter(UniqueFd(create_staging_file(staging)))};
                } catch (const std::system_error& e) {
                    failure = fmt::format("cannot create temp upload buffer {}: {}", staging.string(),
                                          e.code().message());
                }
            }
        }
        if (failure) {
            TransferRegistry::instance().remove(transfer_id);
            throw Error(*failure);
        }
        AsyncLock::Guard slot;
        try {
            slot = co_await lock_slot(*state);
        } catch (const Error&) {
            if (auto* staged = std::get_if<StagedFile>(&sink)) close_staged(*staged, false);
            if (std::get_if<RemoteFile>(&sink)) close_transfer_handle(app, sink);
            throw;
        }
        auto upload = std::make_unique<ChunkedUpload>();
        upload->conn_id = conn_id;
        upload->session = session;
        upload->remote_path = remote;
        upload->name = transfer_display_name(remote);
        upload->sink = std::move(sink);
        upload->last_event_at = upload->last_activity_at = transfer_loop_timing().now();
        upload->total = size;
        // A reconnect of the id while the sink opened gave up the uploads
        // it found; this one began on the session it closed.
        if (!bound_session(*upload)) {
            slot = AsyncLock::Guard();
            close_transfer_handle(app, upload->sink);
            TransferRegistry::instance().remove(transfer_id);
            throw Error("not connected: " + conn_id);
        }
        state->pending = std::move(upload);
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        TransferRegistry::instance().remove(transfer_id);
        throw Error(task_failed("upload begin", e));
    }
    co_return nullptr;
}

// The piece's Base64 text where the call holds it: at 4 MiB a piece, a
// copy of the text costs about as much as decoding it. Any other shape of
// the argument goes through the ordinary decoding for its exact error.
std::string_view piece_text(lib::Invocation& in, std::string& fallback) {
    const lib::Call& call = in.call();
    if (!call.bytes_payload && call.args.is_object()) {
        auto it = call.args.find("dataBase64");
        if (it != call.args.end() && it->is_string()) return it->get_ref<const std::string&>();
    }
    fallback = in.arg<std::string>("dataBase64");
    return fallback;
}

// The most a piece of kMaxChunkBytes needs for its decoding.
constexpr std::size_t kMaxPieceRoom = base64_decoded_capacity(base64_encoded_size(kMaxChunkBytes));

// Decodes a piece into `buffer`, grown (never zero-filled: the decoder
// writes every byte that is then used) when the piece needs more, and
// answers its bytes. A text too long for any allowed piece is decoded into
// a block of its own, for its exact refusal, and not kept.
std::span<const std::byte> decode_piece(Runtime& runtime, std::string_view text, PieceBuffer& buffer) {
    const std::size_t needed = base64_decoded_capacity(text.size());
    std::unique_ptr<std::byte[]> oversize;
    std::byte* into = buffer.bytes.get();
    if (needed > kMaxPieceRoom) {
        oversize = std::make_unique_for_overwrite<std::byte[]>(needed);
        into = oversize.get();
    } else if (buffer.room < needed) {
        buffer.bytes.reset();
        buffer.bytes = std::make_unique_for_overwrite<std::byte[]>(needed);
        buffer.room = needed;
        into = buffer.bytes.get();
    }
    std::optional<std::size_t> n = decode_piece_in_lanes(runtime, text, std::span(into, needed));
    if (!n) throw Error("chunk base64 invalid: not strict standard Base64 with padding");
    if (*n > kMaxChunkBytes) throw Error(fmt::format("chunk too large: {} bytes (max {})", *n, kMaxChunkBytes));
    return {into, *n};
}

asio::awaitable<Json> ftp_upload_chunk(lib::Invocation& in) {
    auto transfer_id = in.arg<std::string>("transferId");
    std::string fallback;
    std::string_view text = piece_text(in, fallback);
    lib::App* app = &in.app();
    std::optional<TransferHandle> found = TransferRegistry::instance().find(transfer_id);
    if (!found) throw Error("unknown transfer: " + transfer_id);
    TransferHandle state = std::move(*found);
    sweep_stale_chunked_uploads(app, transfer_loop_timing().now());
    if (state->canceled) throw Error("transfer canceled");
    AsyncLock::Guard slot = co_await lock_slot(*state);
    if (!state->pending) {
        // A bad piece is refused as such, upload or not.
        PieceBuffer scratch;
        decode_piece(app->runtime(), text, scratch);
        throw Error("no chunked upload in progress");
    }
    ChunkedUpload& upload = *state->pending;
    auto* staged = std::get_if<StagedFile>(&upload.sink);
    const std::span<const std::byte> piece =
        decode_piece(app->runtime(), text, staged ? staged->writer.next_buffer() : upload.piece);
    const auto* data = reinterpret_cast<const char*>(piece.data());
    try {
        std::size_t done = 0;
        if (auto* remote = std::get_if<RemoteFile>(&upload.sink)) {
            // The SSH layer orders this write with the session's other
            // libssh2 calls; the session's own lock is not needed.
            SftpConnection& sftp = *remote->session->sftp;
            while (done < piece.size()) {
                long n = co_await sftp.write_file(remote->handle, data + done, piece.size() - done);
                if (n < 0) throw Error("write failed: " + sftp.error_text(static_cast<int>(n)));
                if (n == 0) throw Error("write failed: wrote 0 bytes");
                done += static_cast<std::size_t>(n);
            }
        } else {
            // The piece is written while the interface sends the next one.
            // A failed write of an earlier piece fails this one and every
            // later one: the file no longer holds the upload.
            std::optional<std::string> failed = co_await staged->writer.settle(app->runtime());
            if (failed) throw Error(*failed);
            if (!piece.empty()) staged->writer.start(app->runtime(), piece.size());
        }
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        state->slot_poisoned = true;
        throw Error(task_failed("upload chunk", e));
    }
    TransferClock::time_point now = transfer_loop_timing().now();
    upload.received += piece.size();
    upload.last_activity_at = now;
    if (now - upload.last_event_at >= kProgressInterval) {
        upload.last_event_at = now;
        TransferProgress progress = chunk_progress(app, transfer_id, upload);
        emit_transfer_progress(progress, false, std::nullopt, false);
    }
    co_return nullptr;
}

asio::awaitable<Json> ftp_upload_finish(lib::Invocation& in) {
    auto transfer_id = in.arg<std::string>("transferId");
    lib::App* app = &in.app();
    std::optional<TransferHandle> found = TransferRegistry::instance().find(transfer_id);
    if (!found) throw Error("unknown transfer: " + transfer_id);
    TransferHandle state = std::move(*found);
    std::unique_ptr<ChunkedUpload> upload;
    {
        AsyncLock::Guard slot = co_await lock_slot(*state);
        upload = std::move(state->pending);
    }
    if (!upload) throw Error("no chunked upload in progress");
    std::optional<std::string> error;
    bool canceled = false;
    TransferProgress progress = chunk_progress(app, transfer_id, *upload);
    if (auto* remote = std::get_if<RemoteFile>(&upload->sink)) {
        co_await remote->session->sftp->close_file(remote->handle);
        remote->handle = nullptr;
    } else {
        // The staging file stays open (and so locked) until it has been
        // sent: another instance starting meanwhile leaves it alone.
        StagedFile& staged = std::get<StagedFile>(upload->sink);
        std::optional<std::string> unstaged;
        try {
            unstaged = co_await staged.writer.settle(app->runtime());
        } catch (const std::exception& e) {
            unstaged = e.what();
        }
        std::optional<SessionHandle> session = bound_session(*upload);
        if (unstaged) {
            // A piece accepted earlier never reached the file: what is
            // there is not the upload, and nothing of it is sent.
            close_staged(staged, true);
            error = std::move(unstaged);
        } else if (!session) {
            close_staged(staged, true);
            error = "not connected: " + upload->conn_id;
            progress.transferred = 0;
        } else {
            progress = make_progress(*app, transfer_id, upload->conn_id, "upload", upload->remote_path);
            LoopOutcome out;
            try {
                out = co_await ftp_upload_file(*session, state, progress, staged.path, upload->remote_path);
            } catch (const std::exception& e) {
                out = LoopOutcome{false, e.what()};
            }
            close_staged(staged, true);
            error = out.error;
            canceled = !out.error && out.canceled;
        }
    }
    emit_transfer_progress(progress, true, error, canceled);
    TransferRegistry::instance().remove(transfer_id);
    if (error) throw Error(*error);
    co_return nullptr;
}

}  // namespace

bool valid_chunked_transfer_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

fs::path staging_folder() {
    const char* env = std::getenv("TMPDIR");
    fs::path temp = env && *env ? fs::path(env) : fs::path("/tmp");
    std::error_code ec;
    fs::path canonical = fs::canonical(temp, ec);
    return ec ? temp : canonical;
}

fs::path staging_path_for(std::string_view transfer_id, const std::vector<fs::path>& own_dirs) {
    if (!valid_chunked_transfer_id(transfer_id)) throw Error("invalid transfer id");
    fs::path temp = staging_folder();
    for (const fs::path& own : own_dirs) {
        if (inside(temp, own)) throw Error("app_owned: Zolvet's own data files cannot be opened or edited from here");
    }
    // Named for this process too: two instances on one temporary folder may
    // both stage an upload of one id, and each keeps its own file.
    fs::path staging = temp / (std::string(kStagingPrefix) + std::string(transfer_id) + "." +
                               std::to_string(::getpid()) + std::string(kStagingSuffix));
    if (staging.parent_path() != temp) throw Error("staging path escapes the temp directory");
    return staging;
}

namespace {

// The staging file made unnamed, locked, and only then given its name, so
// that another instance's start-up sweep never finds it without its lock.
// -1 (errno set) where the file system has no unnamed files.
int create_locked_unnamed(const fs::path& path) {
    int fd = ::open(path.parent_path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::flock(fd, LOCK_EX) != 0 || ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// A regular file at the name (never a link) whose lock another descriptor
// holds.
bool staging_file_is_held(const fs::path& path) {
    UniqueFd fd;
    try {
        fd = open_regular_file(path, FileLinks::Refuse);
    } catch (const std::system_error&) {
        return false;  // nothing there, a link or not a regular file: replaced
    }
    return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace

int create_staging_file(const fs::path& path) {
    // The name holds this process's id: what is there already is a leftover
    // of an ended run with the same id or a link someone planted, never a
    // live upload of another instance. It goes first, by the folder's
    // descriptor; the new file is then ours alone. Only a file someone holds
    // locked is left: an instance in another pid namespace sharing this
    // folder can have our id, and its upload is live.
    if (staging_file_is_held(path)) throw std::system_error(EBUSY, std::generic_category());
    std::error_code removed;
    remove_file_of_ours(path, removed);
    if (removed) throw std::system_error(removed);
    // The file is locked for as long as it is open: that is what tells a
    // live upload's file from one a killed run left behind.
    int fd = create_locked_unnamed(path);
    if (fd >= 0) return fd;
    if (errno == EEXIST) throw std::system_error(errno, std::system_category());
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::system_category());
    if (::flock(fd, LOCK_EX) != 0) {
        int err = errno;
        ::close(fd);
        std::error_code ignored;
        remove_file_of_ours(path, ignored);
        throw std::system_error(err, std::system_category());
    }
    return fd;
}

std::size_t remove_orphan_staging_files(const fs::path& folder) {
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 0;
    DIR* listing = ::fdopendir(dir);
    if (!listing) {
        ::close(dir);
        return 0;
    }
    std::vector<std::string> names;
    while (dirent* d = ::readdir(listing)) {
        std::string_view name = d->d_name;
        if (!name.starts_with(kStagingPrefix) || !name.ends_with(kStagingSuffix)) continue;
        std::string_view id = name.substr(kStagingPrefix.size(), name.size() - kStagingPrefix.size() - kStagingSuffix.size());
        // "<id>.<pid>", or "<id>" as earlier versions named it.
        if (std::size_t dot = id.rfind('.'); dot != std::string_view::npos) {
            std::string_view pid = id.substr(dot + 1);
            if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
            id = id.substr(0, dot);
        }
        if (valid_chunked_transfer_id(id)) names.emplace_back(name);
    }
    std::size_t removed = 0;
    for (const std::string& name : names) {
        // Only our own regular files, never through a link, never waiting
        // on a FIFO someone planted under such a name.
        struct stat opened {};
        struct stat named {};
        int fd = -1;
        try {
            fd = open_regular_file_at(dir, name.c_str(), FileLinks::Refuse, &opened).release();
        } catch (const std::system_error&) {
            continue;  // not ours to remove: gone, a link, or not a regular file
        }
        bool orphan = opened.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        // Still the file that was locked: the name was not given to a new
        // upload's file meanwhile.
        if (orphan && ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino && ::unlinkat(dir, name.c_str(), 0) == 0) {
            ++removed;
        }
        ::close(fd);
    }
    ::closedir(listing);
    return removed;
}


void CloseWaiter::started() {
    std::lock_guard lock(mu_);
    ++open_;
}

void CloseWaiter::ended() {
    std::lock_guard lock(mu_);
    --open_;
    cv_.notify_all();
}

bool CloseWaiter::wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return open_ == 0; });
}

void close_transfer_handle(lib::App* app, UploadSink& sink, std::shared_ptr<CloseWaiter> waiter) {
    if (auto* staged = std::get_if<StagedFile>(&sink)) {
        close_staged(*staged, true);
        return;
    }
    RemoteFile& remote = std::get<RemoteFile>(sink);
    if (!remote.handle || !app) return;
    auto close = [](SessionHandle session, LIBSSH2_SFTP_HANDLE* handle,
                    std::shared_ptr<CloseWaiter> waiter) -> asio::awaitable<void> {
        try {
            co_await session->sftp->close_file(handle);
        } catch (...) {
            if (waiter) waiter->ended();
            throw;
        }
        if (waiter) waiter->ended();
    };
    if (waiter) waiter->started();
    app->runtime().spawn_coroutine(close(std::move(remote.session), remote.handle, std::move(waiter)));
    remote.handle = nullptr;
}

namespace {

// Takes the upload out of its slot when it is still pending and selected,
// and closes its sink. Under the slot's lock, held by the caller.
bool give_up_held(lib::App* app, const std::string& id, TransferState& state,
                  const std::function<bool(const ChunkedUpload&)>& select, const std::shared_ptr<CloseWaiter>& waiter,
                  AsyncLock::Guard slot) {
    if (state.slot_poisoned || !state.pending || !select(*state.pending)) return false;
    state.canceled = true;
    std::unique_ptr<ChunkedUpload> upload = std::move(state.pending);
    slot = AsyncLock::Guard();
    close_transfer_handle(app, upload->sink, waiter);
    // The id may name a new transfer by now.
    if (std::optional<TransferHandle> found = TransferRegistry::instance().find(id); found && found->get() == &state) {
        TransferRegistry::instance().remove(id);
    }
    return true;
}

// The give-up of an upload whose slot a chunk holds (deciding, decoding,
// waiting for its earlier piece's write): done once the chunk lets go.
asio::awaitable<void> give_up_when_free(lib::App* app, std::string id, TransferHandle state,
                                        std::function<bool(const ChunkedUpload&)> select,
                                        std::shared_ptr<CloseWaiter> waiter) {
    struct Ended {
        std::shared_ptr<CloseWaiter> waiter;
        ~Ended() {
            if (waiter) waiter->ended();
        }
    } ended{waiter};
    AsyncLock::Guard slot = co_await state->slot_lock.lock();
    give_up_held(app, id, *state, select, waiter, std::move(slot));
}

}  // namespace

std::size_t give_up_chunked_uploads(lib::App* app, const std::function<bool(const ChunkedUpload&)>& select,
                                    std::shared_ptr<CloseWaiter> waiter, bool busy_too) {
    std::size_t count = 0;
    for (const auto& [id, state] : TransferRegistry::instance().entries()) {
        AsyncLock::Guard slot = state->slot_lock.try_lock();
        if (slot.owns_lock()) {
            count += give_up_held(app, id, *state, select, waiter, std::move(slot));
        } else if (busy_too && app) {
            if (waiter) waiter->started();
            try {
                app->runtime().spawn_coroutine(give_up_when_free(app, id, state, select, waiter));
            } catch (...) {
                if (waiter) waiter->ended();
                throw;
            }
        }
    }
    return count;
}

std::size_t sweep_stale_chunked_uploads(lib::App* app, TransferClock::time_point now) {
    return give_up_chunked_uploads(
        app, [now](const ChunkedUpload& u) { return now - u.last_activity_at > kChunkedIdleLimit; });
}

asio::awaitable<void> cancel_chunked_upload(lib::App* app, TransferHandle state, std::string transfer_id) {
    std::unique_ptr<ChunkedUpload> upload;
    {
        AsyncLock::Guard slot = co_await state->slot_lock.lock();
        if (state->slot_poisoned) co_return;
        upload = std::move(state->pending);
    }
    if (!upload) co_return;
    TransferRegistry::instance().remove(transfer_id);
    if (auto* staged = std::get_if<StagedFile>(&upload->sink)) {
        close_staged(*staged, true);
    } else {
        RemoteFile& remote = std::get<RemoteFile>(upload->sink);
        try {
            co_await remote.session->sftp->close_file(remote.handle);
            remote.handle = nullptr;
            // The slot's lock is released before the session's is taken.
            if (std::optional<SessionHandle> session = bound_session(*upload)) {
                AsyncLock::Guard guard = co_await lock_ftp_session(*session);
                if ((*session)->sftp) co_await (*session)->sftp->unlink(upload->remote_path);
            }
        } catch (const std::exception&) {
            // The partial remote file stays; the cancel itself succeeded.
        }
    }
    TransferProgress progress = chunk_progress(app, transfer_id, *upload);
    emit_transfer_progress(progress, true, std::nullopt, true);
}

void register_chunked_commands(lib::CommandRegistry& commands) {
    commands.bind("ftp_upload_begin", &ftp_upload_begin);
    commands.bind("ftp_upload_chunk", &ftp_upload_chunk);
    commands.bind("ftp_upload_finish", &ftp_upload_finish);
}

}  // namespace zolvet::ftp
