#include "core/atomic_file.h"

#include "core/bounded_read.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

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
    if (!name.empty() && middle.substr(0, before) != name) return std::nullopt;
    return static_cast<pid_t>(*pid);
}

bool process_runs(pid_t pid) {
    // EPERM: it runs, as another user.
    return pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace

AtomicFile::AtomicFile(std::filesystem::path path, unsigned mode)
    : path_(std::move(path)), temp_(path_.string() + ".tmp") {
    fd_.reset(::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd_) throw_errno("create " + temp_.string());
}

AtomicFile::~AtomicFile() {
    if (!committed_) {
        fd_.reset();
        ::unlink(temp_.c_str());
    }
}

void AtomicFile::write(std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd_.get(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("write " + temp_.string());
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void AtomicFile::write(std::span<const std::byte> bytes) {
    write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void AtomicFile::commit() {
    if (::fsync(fd_.get()) != 0) throw_errno("flush " + temp_.string());
    fd_.reset();
    if (::rename(temp_.c_str(), path_.c_str()) != 0) throw_errno("rename " + temp_.string());
    committed_ = true;
    fsync_dir(path_.parent_path());
}

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
    AtomicFile out(path, mode);
    out.write(bytes);
    out.commit();
}

std::filesystem::path process_temp_path(const std::filesystem::path& target) {
    std::string name = "." + target.filename().string() + "." + std::to_string(::getpid()) + "." +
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
