#include "sync/handoff/first_handoff.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/bounded_read.h"
#include "core/error.h"
#include "core/log.h"
#include "core/remove_below.h"
#include "core/runtime.h"
#include "core/unique_fd.h"
#include "lib/app.h"
#include "sync/db/boot.h"
#include "sync/db/paths.h"
#include "sync/db/private_files.h"
#include "sync/db/switch.h"
#include "sync/db/sync_db.h"
#include "sync/engine/set_auth.h"
#include "sync/handoff/offer.h"
#include "sync/handoff/terms.h"
#include "sync/records/local_scope_migration.h"

namespace zolvet::handoff {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

[[noreturn]] void fail_file(std::string_view what, const fs::path& path, int err) {
    throw Error(std::string(what) + " " + path.string() + " failed: " + errno_text(err));
}

// Through the bounded openers: a FIFO (or device) planted at one of these
// names fails the step at once instead of waiting for a peer for ever.
UniqueFd open_for_reading(const fs::path& path) {
    try {
        return open_regular_file(path, FileLinks::Follow);
    } catch (const std::system_error& e) {
        throw Error("open " + path.string() + " failed: " + e.code().message());
    }
}

UniqueFd open_for_writing(std::string_view what, const fs::path& path, int flags) {
    try {
        return open_regular_file_for_writing(path, flags, sync::kPrivateFileMode);
    } catch (const std::system_error& e) {
        throw Error(std::string(what) + " " + path.string() + " failed: " + e.code().message());
    }
}

void copy_bytes(const fs::path& from, const fs::path& to) {
    UniqueFd in = open_for_reading(from);
    UniqueFd out = open_for_writing("create", to, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
    if (::fchmod(out.get(), sync::kPrivateFileMode) != 0) fail_file("chmod", to, errno);
    // The kernel copies without a trip through this process where it can:
    // copy_file_range within one file system, sendfile across two.
    enum class Way { Range, Sendfile, Buffer } way = Way::Range;
    std::vector<char> buffer;
    bool started = false;
    for (;;) {
        if (way != Way::Buffer) {
            const ssize_t n = way == Way::Range ? ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0)
                                                : ::sendfile(out.get(), in.get(), nullptr, 1 << 30);
            if (n > 0) {
                started = true;
                continue;
            }
            if (n == 0) return;
            if (errno == EINTR) continue;
            // Another way is tried only before the first byte: a copy that
            // stopped half-way is a failure, not a reason to start over.
            if (started || (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)) {
                fail_file("copy", to, errno);
            }
            way = way == Way::Range ? Way::Sendfile : Way::Buffer;
            if (way == Way::Buffer) buffer.resize(1 << 20);
            continue;
        }
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_file("read", from, errno);
        }
        if (n == 0) return;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                fail_file("write", to, errno);
            }
            done += w;
        }
    }
}

void write_sentinel(const fs::path& path, std::string_view text = {}) {
    UniqueFd fd = open_for_writing("create", path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
    while (!text.empty()) {
        const ssize_t n = ::write(fd.get(), text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_file("write", path, errno);
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd.get()) != 0) fail_file("fsync", path, errno);
}

void sync_to_disk(const fs::path& path) {
    UniqueFd fd = open_for_writing("open", path, O_WRONLY);
    if (::fsync(fd.get()) != 0) fail_file("fsync", path, errno);
}

// Makes the creations, renames and deletions in a folder durable.
void sync_folder(const fs::path& dir) {
    UniqueFd fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (fd.get() < 0) fail_file("open", dir, errno);
    if (::fsync(fd.get()) != 0) fail_file("fsync", dir, errno);
}

fs::path folder_of(const fs::path& path) {
    fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

std::uintmax_t size_of(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) throw Error("size of " + path.string() + " failed: " + ec.message());
    return size;
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    return fs::path(path.native() + std::string(suffix));
}

constexpr std::string_view kSideSuffixes[] = {"-wal", "-shm"};

void before_step(const MoveOps& ops, std::string_view step) {
    if (ops.before_step) ops.before_step(step);
}

// Across two file systems no single step moves the file, so the copy
// passes through two marked states that start-up tells apart (see
// discard_stale_copy): "<db>.copying" while the copy may be partial, and
// "<db>.copied" once the copy and its side files are whole, checked and on
// disk. Only then is the source deleted, so a stop at any point leaves the
// data in exactly one place after the next start: a partial copy is
// discarded and the source kept, a finished one kept and the source
// deleted.
void copy_then_delete(const fs::path& source, const fs::path& destination, const MoveOps& ops) {
    const fs::path sentinel = sync::copying_marker_path(destination);
    const fs::path complete = sync::copied_marker_path(destination);
    const fs::path destination_dir = folder_of(destination);
    const fs::path source_dir = folder_of(source);
    before_step(ops, "sentinel");
    // The marker carries the source's path for a start-up that finishes the move.
    write_sentinel(sentinel, fs::absolute(source).native());
    sync_folder(destination_dir);
    before_step(ops, "copy");
    auto copy_checked = [&](const fs::path& from, const fs::path& to) {
        try {
            ops.copy(from, to);
        } catch (const std::exception& e) {
            throw Error("cross-volume copy " + from.string() + " -> " + to.string() + " failed: " + e.what());
        }
        sync_to_disk(to);
    };
    copy_checked(source, destination);
    // The side files travel before the copy is called whole: a -wal left
    // behind would bring the signed-out rows back under a new signed-out file.
    for (std::string_view suffix : kSideSuffixes) {
        std::error_code ec;
        const fs::path side = with_suffix(source, suffix);
        if (fs::exists(fs::symlink_status(side, ec))) copy_checked(side, with_suffix(destination, suffix));
    }
    before_step(ops, "size-check");
    const auto from = size_of(source);
    const auto to = size_of(destination);
    if (from != to) {
        throw Error("cross-volume copy size mismatch: source " + std::to_string(from) + " bytes, destination " +
                    std::to_string(to) + " bytes \u2014 leaving both files in place");
    }
    before_step(ops, "mark-complete");
    std::error_code ec;
    fs::rename(sentinel, complete, ec);
    if (ec) throw Error("rename " + sentinel.string() + " -> " + complete.string() + " failed: " + ec.message());
    // Back to partial when the move cannot go on: the caller then discards
    // the copy and the source stays the data.
    auto unmark = [&] {
        std::error_code ignored;
        fs::rename(complete, sentinel, ignored);
        try {
            sync_folder(destination_dir);
        } catch (const std::exception&) {
        }
    };
    try {
        sync_folder(destination_dir);
    } catch (const std::exception&) {
        unmark();
        throw;
    }
    before_step(ops, "delete-source");
    if (!remove_file_of_ours(source, ec) && ec) {
        const std::string text = "remove " + source.string() + " failed: " + ec.message();
        unmark();
        throw Error(text);
    }
    for (std::string_view suffix : kSideSuffixes) remove_file_of_ours(with_suffix(source, suffix), ec);
    try {
        sync_folder(source_dir);
    } catch (const std::exception& e) {
        // The deletion may not be on disk yet: the marker stays, so the next
        // start deletes a source that comes back.
        log::warn(kLogTarget, "device_migration: {} \u2014 the next start finishes the move", e.what());
        return;
    }
    before_step(ops, "drop-marker");
    remove_file_of_ours(complete, ec);
    try {
        sync_folder(destination_dir);
    } catch (const std::exception&) {
        // A marker that comes back names a source that is gone.
    }
}

void move_side_file(const fs::path& source, const fs::path& destination, const MoveOps& ops) noexcept {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(source, ec))) return;
    ops.rename(source, destination, ec);
    if (ec != std::errc::cross_device_link) return;
    try {
        ops.copy(source, destination);
        remove_file_of_ours(source, ec);
    } catch (const std::exception&) {
        // A side file left behind only costs what SQLite had not yet
        // checkpointed, and the quiesce checkpointed it.
    }
}

void rekey_signed_out_documents(lib::App& app, const std::string& account_id) {
    sync::with_sync_conn(app, [&](sync::Connection& conn) {
        sync::Transaction tx(conn);
        sync::migrate_personal_local_scope(conn, personal_scope(account_id));
        tx.commit();
    });
}

const fs::path& data_dir_of(lib::App& app) {
    const auto& dir = app.paths().data_dir;
    if (dir.empty()) throw Error("App data path unavailable: no local data folder is known");
    return dir;
}

// Steps after the quiesce; on the blocking pool.
void first_handoff_files(lib::App& app, const std::string& account_id) {
    const fs::path& data_dir = data_dir_of(app);
    const fs::path account_dir = sync::account_root_dir(data_dir, account_id);
    const fs::path account_db = sync::account_db_path(data_dir, account_id);
    const fs::path local_db = sync::account_db_path(data_dir, std::nullopt);
    sync::SyncDb& db = sync::sync_db_of(app);

    const bool has_data =
        sync::with_sync_conn(db, [&](sync::Connection& conn) { return !account_db_is_empty(conn, account_id); });
    if (has_data) {
        // Never replace a file that holds something: only what already sits
        // in the account's database under the signed-out scope is re-keyed.
        sync::switch_sync_db(db, account_id, account_db);
        rekey_signed_out_documents(app, account_id);
        return;
    }

    try {
        sync::create_private_dirs(account_dir);
    } catch (const std::exception& e) {
        throw Error(e.what());
    }
    HandoffMarker marker = HandoffMarker::write(account_dir);
    sync::close_sync_db(db);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(account_db, ec))) {
        if (!remove_file_of_ours(account_db, ec) && ec) {
            throw Error("remove " + account_db.string() + " failed: " + ec.message());
        }
    }
    remove_file_of_ours(fs::path(account_db.native() + "-wal"), ec);
    remove_file_of_ours(fs::path(account_db.native() + "-shm"), ec);

    try {
        move_db_file_set(local_db, account_db);
    } catch (const Error& move_error) {
        sync::discard_stale_copy(account_db);
        try {
            sync::switch_sync_db(db, account_id, account_db);
        } catch (const std::exception& e) {
            log::error(kLogTarget,
                       "device_migration: run_first_handoff could not restore a working SyncDb connection after a "
                       "step-4 failure ({}); reopen also failed: {} \u2014 with_conn calls will report \"sync db "
                       "unavailable\" until the app restarts",
                       move_error.what(), e.what());
        }
        throw;
    }

    try {
        sync::switch_sync_db(db, account_id, account_db);
    } catch (const std::exception& first) {
        const std::string first_text = first.what();
        try {
            sync::switch_sync_db(db, account_id, account_db);
        } catch (const std::exception& retry) {
            log::error(kLogTarget,
                       "device_migration: run_first_handoff's switch_to failed twice ({}, retry: {}) \u2014 sync db "
                       "left unavailable until a fresh local_handoff_accept call recovers it or the app restarts",
                       first_text, retry.what());
            throw Error(first_text);
        }
    }
    rekey_signed_out_documents(app, account_id);
    try {
        sync::write_device_json(data_dir, account_id);
    } catch (const std::exception& e) {
        log::warn(kLogTarget,
                  "device_migration: device.json write failed after first handoff (continuing \u2014 it is a hint, "
                  "not a source of truth): {}",
                  e.what());
    }
}

}  // namespace

HandoffMarker HandoffMarker::write(const fs::path& account_dir) {
    fs::path path = account_dir / std::string(sync::kHandoffMarkerName);
    write_sentinel(path);
    return HandoffMarker(std::move(path));
}

HandoffMarker::HandoffMarker(HandoffMarker&& other) noexcept
    : path_(std::move(other.path_)), armed_(std::exchange(other.armed_, false)) {}

HandoffMarker::~HandoffMarker() {
    if (!armed_) return;
    std::error_code ec;
    remove_file_of_ours(path_, ec);
}

MoveOps default_move_ops() {
    MoveOps ops;
    ops.rename = [](const fs::path& from, const fs::path& to, std::error_code& ec) { fs::rename(from, to, ec); };
    ops.copy = &copy_bytes;
    return ops;
}

void move_db_file_set(const fs::path& source, const fs::path& destination, const MoveOps& ops) {
    std::error_code ec;
    ops.rename(source, destination, ec);
    if (ec == std::errc::cross_device_link) {
        copy_then_delete(source, destination, ops);
    } else if (ec) {
        throw Error("rename " + source.string() + " -> " + destination.string() + " failed: " + ec.message());
    }
    for (std::string_view suffix : {"-wal", "-shm"}) {
        move_side_file(fs::path(source.native() + std::string(suffix)),
                       fs::path(destination.native() + std::string(suffix)), ops);
    }
}

asio::awaitable<void> run_first_handoff(lib::App& app, std::string account_id) {
    co_await sync::quiesce_for_handoff(app);
    auto work = [&app, &account_id] { first_handoff_files(app, account_id); };
    asio::awaitable<void> moving = app.runtime().blocking("local_handoff_accept", std::move(work));
    co_await std::move(moving);
}

void resume_if_marked(lib::App& app, const std::optional<std::string>& boot_account) {
    if (!boot_account) return;
    const fs::path& data_dir = data_dir_of(app);
    const fs::path account_dir = sync::account_root_dir(data_dir, *boot_account);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(account_dir / std::string(sync::kHandoffMarkerName), ec))) return;
    // Removed on every end: a re-keying that fails now is not tried again.
    HandoffMarker marker = HandoffMarker::write(account_dir);
    rekey_signed_out_documents(app, *boot_account);
    sync::write_device_json(data_dir, *boot_account);
}

}  // namespace zolvet::handoff
