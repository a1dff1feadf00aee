/*
 * Takes a snapshot of the running processes from /proc, with the two clock values needed to turn
 * its tick counts into seconds. read_process_table walks the numbered folders, splits each stat
 * line into fields and takes the name from the exe link, or from the stat line if the link gives
 * none. Processes come and go during the walk, so an entry that cannot be read or is too short is
 * skipped and the rest still count.
 */
#include "platform/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <charconv>
#include <cstring>
#include <string_view>

#include "core/unique_fd.h"

namespace zolvet::platform {
namespace {

// The whole name must be a number that fits 32 bits: "123" passes, while "self", "12a" and
// "4294967296" give nothing.
std::optional<std::uint32_t> parse_pid(const char* text) {
    std::uint32_t value = 0;
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || ptr != end || ptr == text) return std::nullopt;
    return value;
}

// Small whole-file read of a /proc entry relative to the process folder.
bool read_small(int dir_fd, const char* name, std::string& out) {
    UniqueFd fd{::openat(dir_fd, name, O_RDONLY | O_CLOEXEC)};
    if (!fd) return false;
    out.clear();
    char buffer[1024];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        // Bounds the memory used. Text past the limit is left unread and the call still succeeds,
        // with at most 8192 + 1024 bytes in out.
        if (out.size() > 8192) break;
    }
    return true;
}

// Text that is no unsigned number, such as "-1", or that overflows gives 0.
std::uint64_t field_u64(std::string_view f) {
    std::uint64_t v = 0;
    std::from_chars(f.data(), f.data() + f.size(), v);
    return v;
}

}  // namespace

std::uint64_t clock_ticks_per_second() {
    static const std::uint64_t ticks = [] {
        long t = ::sysconf(_SC_CLK_TCK);
        return t > 0 ? static_cast<std::uint64_t>(t) : 100;
    }();
    return ticks;
}

// CLOCK_BOOTTIME also counts time spent suspended, so it can be compared with start_ticks: at 100
// ticks a second, 25000 start ticks mean 250 seconds after boot.
double seconds_since_boot() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::vector<ProcessSample> read_process_table() {
    static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::vector<ProcessSample> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    std::string stat;
    char link[4096];
    char path[64];
    while (dirent* entry = ::readdir(proc)) {
        auto pid = parse_pid(entry->d_name);
        if (!pid) continue;
        std::snprintf(path, sizeof path, "/proc/%u/stat", *pid);
        if (!read_small(AT_FDCWD, path, stat)) continue;
        // "pid (comm) state ppid ...": the name may hold blanks and
        // parentheses, so the fields start after the last ")".
        auto open = stat.find('(');
        auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        // After the name: state(0) ppid(1) ... utime(11) stime(12) ...
        // starttime(19) vsize(20) rss(21).
        std::array<std::string_view, 22> fields{};
        std::size_t found = 0;
        std::string_view rest(stat);
        // Skips the ")" and the blank after it: in "7 (a b) S 1" close is 6, so the rest starts at
        // 8 with "S 1". The min keeps a line that ends at the ")" from running past its end.
        rest.remove_prefix(std::min(close + 2, stat.size()));
        while (!rest.empty() && found < fields.size()) {
            auto space = rest.find(' ');
            fields[found++] = rest.substr(0, space);
            if (space == std::string_view::npos) break;
            rest.remove_prefix(space + 1);
        }
        if (found < fields.size()) continue;
        ProcessSample s;
        s.pid = *pid;
        std::uint64_t ppid = field_u64(fields[1]);
        // A parent number of 0 means there is none, so the field stays unset.
        if (ppid != 0) s.parent = static_cast<std::uint32_t>(ppid);
        s.cpu_ticks = field_u64(fields[11]) + field_u64(fields[12]);
        s.start_ticks = field_u64(fields[19]);
        // The kernel gives rss in pages: 300 pages of 4096 bytes are 1228800 bytes.
        s.memory_bytes = field_u64(fields[21]) * page;
        std::snprintf(path, sizeof path, "/proc/%u/exe", *pid);
        ssize_t n = ::readlink(path, link, sizeof link);
        // readlink cuts a long target without an error and adds no final zero, so a result that
        // fills the buffer may be incomplete and is not used.
        if (n > 0 && static_cast<std::size_t>(n) < sizeof link) {
            std::string_view target(link, static_cast<std::size_t>(n));
            // An executable replaced while running reads "<path> (deleted)".
            constexpr std::string_view kDeleted = " (deleted)";
            if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) {
                target.remove_suffix(kDeleted.size());
            }
            auto slash = target.rfind('/');
            s.name = std::string(slash == std::string_view::npos ? target : target.substr(slash + 1));
        }
        // Kernel threads have no exe target, and other users' links may be unreadable. The name in
        // parentheses stands in, though the kernel cuts it short for ordinary programs.
        if (s.name.empty()) s.name = stat.substr(open + 1, close - open - 1);
        out.push_back(std::move(s));
    }
    ::closedir(proc);
    return out;
}

}  // namespace zolvet::platform
