#include "core/atomic_file.h"

#include "core/bounded_read.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "core/file_write_locks.h"

namespace zolvet {
namespace {

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void fsync_dir(const std::filesystem::path& dir) {
    UniqueFd d{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (d) ::fsync(d.get());
}

std::atomic<std::uint64_t> g_temp_counter{0};

// A temporary's name holds at most this much of the target's, so that the
// pid, the number and the suffix still fit in a file name.
constexpr std::size_t kTempStemLimit = 200;

std::string_view temp_stem(std::string_view name) { return name.substr(0, kTempStemLimit); }

// How long a writer in place waits for another one of the same file.
constexpr std::chrono::seconds kInPlaceLockWait{30};

std::atomic<SyncFileRangeCall> g_sync_file_range{nullptr};

// Starts or waits for the write-back of the bytes [from, to) of `fd`.
void sync_range(int fd, std::uint64_t from, std::uint64_t to, unsigned int flags) {
    const auto offset = static_cast<off_t>(from);
    const auto bytes = static_cast<off_t>(to - from);
    if (SyncFileRangeCall call = g_sync_file_range.load(std::memory_order_relaxed)) {
        call(fd, offset, bytes, flags);
        return;
    }
    ::sync_file_range(fd, offset, bytes, flags);
}

ssize_t write_once(int fd, std::string_view bytes, WriteBack& write_back) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) write_back.wrote(fd, static_cast<std::uint64_t>(n));  // errno is only read after a failure
    return n;
}

void write_all(int fd, std::string_view bytes, const std::filesystem::path& what, WriteBack& write_back) {
    while (!bytes.empty()) {
        ssize_t n = write_once(fd, bytes, write_back);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("write " + what.string());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::optional<std::uint64_t> decimal(std::string_view text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// The writer's process id of ".<name>.<pid>.<n>.tmp", when the name has
// that form (and the given name, when one is given).
std::optional<pid_t> temp_owner(std::string_view file, std::string_view name) {
    constexpr std::string_view kSuffix = ".tmp";
    if (file.size() < 1 + kSuffix.size() || file.front() != '.' || !file.ends_with(kSuffix)) return std::nullopt;
    std::string_view middle = file.substr(1, file.size() - 1 - kSuffix.size());  // <name>.<pid>.<n>
    const std::size_t last = middle.rfind('.');
    if (last == std::string_view::npos || last == 0) return std::nullopt;
    const std::size_t before = middle.rfind('.', last - 1);
    if (before == std::string_view::npos || before == 0) return std::nullopt;
    if (!decimal(middle.substr(last + 1))) return std::nullopt;
    auto pid = decimal(middle.substr(before + 1, last - before - 1));
    if (!pid || *pid == 0 || *pid > 0x7fffffff) return std::nullopt;
    if (!name.empty() && middle.substr(0, before) != temp_stem(name)) return std::nullopt;
    return static_cast<pid_t>(*pid);
}

// The folders (and names) this run has swept already: the first write into
// a folder of ours takes the leftovers of ended runs, later ones need not
// read the folder again.
void sweep_once(const std::filesystem::path& folder, const std::string& name) {
    static std::mutex mu;
    static std::set<std::string> swept;  // guarded by mu: folder, NUL, name
    std::string key = folder.lexically_normal().native();
    key.push_back('\0');
    key += name;
    {
        std::lock_guard<std::mutex> hold(mu);
        if (!swept.insert(std::move(key)).second) return;
    }
    remove_stale_temp_files(folder, name);
}

bool process_runs(pid_t pid) {
    // EPERM: it runs, as another user.
    return pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace

void WriteBack::wrote(int fd, std::uint64_t bytes) {
    written_ += bytes;
    if (written_ - started_ < kWriteBackWindow) return;
    // Started, not waited for: the disk writes this window while the next
    // ones arrive.
    sync_range(fd, started_, written_, SYNC_FILE_RANGE_WRITE);
    started_ = written_;
    // Only what was started long enough ago is waited for: a disk that
    // keeps up has written it already, so the writer waits only when its
    // disk is slower than its bytes arrive, and then never holds more than
    // the bound in dirty pages.
    const std::uint64_t behind = written_ > kWriteBackLag ? written_ - kWriteBackLag : 0;
    if (behind > waited_) {
        sync_range(fd, waited_, behind, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        waited_ = behind;
    }
}

void set_sync_file_range_for_test(SyncFileRangeCall call) { g_sync_file_range.store(call); }

AtomicFile::AtomicFile(std::filesystem::path path, unsigned mode, StaleTemps sweep, TempFolder folder)
    : path_(std::move(path)) {
    const std::filesystem::path dir = path_.parent_path().empty() ? std::filesystem::path(".") : path_.parent_path();
    if (folder == TempFolder::Users) {
        fd_.reset(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode & 07777));
        if (fd_) {
            unnamed_ = true;
            return;
        }
        // A file system without unnamed files gets a named temporary, and
        // still no sweep: a user's file of such a name is the user's.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw_errno("create in " + dir.string());
    } else {
        sweep_once(dir, sweep == StaleTemps::OfThisName ? path_.filename().native() : std::string());
    }
    // A name of this process is free unless a run with the same id left it
    // behind; the next number then is.
    for (int attempt = 0; attempt < 16; ++attempt) {
        temp_ = process_temp_path(path_);
        fd_.reset(::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777));
        if (fd_ || errno != EEXIST) break;
    }
    if (!fd_) throw_errno("create " + temp_.string());
}

AtomicFile::~AtomicFile() {
    if (!committed_) {
        fd_.reset();  // an unnamed temporary goes with its descriptor
        if (!temp_.empty()) ::unlink(temp_.c_str());
    }
}

bool AtomicFile::name_unnamed(IfTargetExists existing) {
    // Linked by the descriptor's name in /proc: linkat with AT_EMPTY_PATH
    // needs a privilege we do not have.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    auto link_to = [&](const std::filesystem::path& name) {
        return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
    };
    if (existing == IfTargetExists::Fail) {
        // The target's own name at once: a link never replaces a file.
        if (!link_to(path_)) throw AtomicFileRenameError(errno, std::generic_category(), "link " + path_.string());
        return false;
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        temp_ = process_temp_path(path_);
        if (link_to(temp_)) return true;
        if (errno != EEXIST) break;
    }
    const int err = errno;
    temp_.clear();
    throw AtomicFileRenameError(err, std::generic_category(), "link " + path_.string());
}

bool AtomicFile::take_attributes(mode_t mode, gid_t group) {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return false;
    if (st.st_gid != group && ::fchown(fd_.get(), static_cast<uid_t>(-1), group) != 0) return false;
    // After the group: a change of group may clear the set-group-id bit.
    return ::fchmod(fd_.get(), mode & 07777) == 0;
}

void AtomicFile::write(std::string_view bytes) {
    write_all(fd_.get(), bytes, temp_, write_back_);
}

ssize_t AtomicFile::write_some(std::string_view bytes) { return write_once(fd_.get(), bytes, write_back_); }

void AtomicFile::flush() {
    if (::fsync(fd_.get()) != 0) throw_errno("flush " + (temp_.empty() ? path_ : temp_).string());
}

void AtomicFile::write(std::span<const std::byte> bytes) {
    write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void AtomicFile::commit(IfTargetExists existing) {
    // fsync before rename: after a crash the old content or the new one is
    // found, never a renamed empty file. The write-back started while the
    // file was filled leaves this flush little to wait for.
    flush();
    if (unnamed_) {
        // The name exists only from here to the rename, a moment a kill
        // can still hit: that leftover is the price of no sweep here.
        const bool needs_rename = name_unnamed(existing);
        unnamed_ = false;
        if (!needs_rename) {
            fd_.reset();
            committed_ = true;
            fsync_dir(path_.parent_path());
            return;
        }
    }
    if (::close(fd_.release()) != 0 && errno != EINTR) throw_errno("close " + temp_.string());
    const int moved = existing == IfTargetExists::Replace
                          ? ::rename(temp_.c_str(), path_.c_str())
                          : ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE);
    if (moved != 0) throw AtomicFileRenameError(errno, std::generic_category(), "rename " + temp_.string());
    committed_ = true;
    fsync_dir(path_.parent_path());
}

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode, StaleTemps sweep) {
    AtomicFile out(path, mode, sweep);
    out.write(bytes);
    out.commit();
}

void copy_file_atomically(const std::filesystem::path& source, const std::filesystem::path& target, unsigned mode,
                          std::size_t max_bytes, FileLinks links) {
    // The bounded opener: a FIFO or device at the source's name is refused
    // at once, never waited on.
    UniqueFd in = open_regular_file(source, links);
    AtomicFile out(target, mode);
    char buffer[65536];
    std::size_t copied = 0;
    for (;;) {
        // One byte past the bound is enough to tell a file too large, also
        // one that grows while it is copied.
        const std::size_t want = std::min(sizeof buffer, max_bytes + 1 - copied);
        ssize_t n = ::read(in.get(), buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("read " + source.string());
        }
        if (n == 0) break;
        copied += static_cast<std::size_t>(n);
        if (copied > max_bytes) throw std::system_error(make_error_code(FileReadRefusal::too_large), source.string());
        out.write(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    out.commit();
}

UserFileReplacement::UserFileReplacement(std::filesystem::path target, IfWrittenInPlaceBusy busy)
    : target_(std::move(target)) {
    constexpr StaleTemps kNoSweep = StaleTemps::OfThisName;  // unused in a user's folder
    struct stat st {};
    if (::lstat(target_.c_str(), &st) != 0) {
        if (errno != ENOENT) throw_errno("stat " + target_.string());
        atomic_.emplace(target_, 0666, kNoSweep, TempFolder::Users);
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        // A link or anything else at the name is replaced, never written through.
        atomic_.emplace(target_, 0666, kNoSweep, TempFolder::Users);
        return;
    }
    // A rename would split a hard link or hand the file to us.
    if (st.st_nlink == 1 && st.st_uid == ::geteuid()) {
        // Owner-only until it has the file's group and bits: created with
        // our group, a reader of that group could open it now and keep
        // reading what the file's own group may not share.
        try {
            atomic_.emplace(target_, st.st_mode & 0700, kNoSweep, TempFolder::Users);
        } catch (const std::system_error& e) {
            if (e.code().value() != EACCES && e.code().value() != EPERM) throw;
        }
        if (atomic_ && !atomic_->take_attributes(st.st_mode, st.st_gid)) atomic_.reset();
        if (atomic_) return;
    }
    // Never creates: a file that vanished since the check stays gone.
    direct_.reset(::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!direct_) throw_errno("open " + target_.string());
    // Locked before it is emptied: the lock is the file's, whatever name it
    // was opened by, so a second writer cannot empty it under the first.
    // The wait is bounded: another program may hold a lock on the user's
    // file for ever. A file system without flock is written unlocked.
    const auto give_up = std::chrono::steady_clock::now() + kInPlaceLockWait;
    while (::flock(direct_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) break;
        if (busy == IfWrittenInPlaceBusy::Fail || std::chrono::steady_clock::now() >= give_up) {
            direct_.reset();
            throw std::system_error(EBUSY, std::generic_category(), "another write to " + target_.string() + " is under way");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (::ftruncate(direct_.get(), 0) != 0) throw_errno("empty " + target_.string());
}

void UserFileReplacement::write(std::string_view bytes) {
    if (atomic_) {
        atomic_->write(bytes);
        return;
    }
    write_all(direct_.get(), bytes, target_, direct_write_back_);
}

int UserFileReplacement::fd() const { return atomic_ ? atomic_->fd() : direct_.get(); }

ssize_t UserFileReplacement::write_some(std::string_view bytes) {
    return atomic_ ? atomic_->write_some(bytes) : write_once(direct_.get(), bytes, direct_write_back_);
}

void UserFileReplacement::commit() {
    if (atomic_) {
        atomic_->commit();
        return;
    }
    if (::fsync(direct_.get()) != 0) throw_errno("flush " + target_.string());
    if (::close(direct_.release()) != 0 && errno != EINTR) throw_errno("close " + target_.string());
}

void replace_user_file(const std::filesystem::path& target, std::string_view bytes) {
    // Written in place, two saves at once would mix.
    auto lock = file_write_locks().lock_for(target);
    std::lock_guard<std::mutex> hold(*lock);
    UserFileReplacement out(target);
    out.write(bytes);
    out.commit();
}

std::filesystem::path process_temp_path(const std::filesystem::path& target) {
    std::string name = "." + std::string(temp_stem(target.filename().native())) + "." + std::to_string(::getpid()) + "." +
                       std::to_string(g_temp_counter.fetch_add(1)) + ".tmp";
    return target.parent_path() / name;
}

std::size_t remove_stale_temp_files(const std::filesystem::path& folder, std::string_view name) {
    UniqueFd dir_fd{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)};
    if (!dir_fd) return 0;
    DIR* dir = ::fdopendir(dir_fd.get());
    if (!dir) return 0;
    const int fd = dir_fd.release();
    std::size_t removed = 0;
    while (dirent* entry = ::readdir(dir)) {
        const std::string_view file = entry->d_name;
        auto owner = temp_owner(file, name);
        if (!owner || process_runs(*owner)) continue;
        struct stat st {};
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlinkat(fd, entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(dir);
    return removed;
}

std::string read_file(const std::filesystem::path& path) {
    return read_bounded_file(path, kDataFileReadLimit, FileLinks::Follow);
}

}  // namespace zolvet
