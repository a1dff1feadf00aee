/*
 * Opens files without waiting, lets only regular ones through and reads them up to a caller's
 * bound. The openers judge the descriptor they have just opened, so a path replaced meanwhile
 * cannot change the answer. read_bounded_file chains the reading opener with read_bounded. Failed
 * system calls and refusals both travel as std::system_error, told apart by the category of their
 * code.
 */
#include "core/bounded_read.h"

#include "core/nul_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zolvet {
namespace {

class FileReadCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "file read"; }
    std::string message(int code) const override {
        switch (static_cast<FileReadRefusal>(code)) {
            case FileReadRefusal::not_regular: return "not a regular file";
            case FileReadRefusal::too_large: return "file is too large";
        }
        return "file read refused";
    }
};

[[noreturn]] void throw_code(std::error_code code, const std::string& what) { throw std::system_error(code, what); }

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

// One static instance, since std::error_code compares categories by address.
const std::error_category& file_read_category() noexcept {
    static const FileReadCategory category;
    return category;
}

// Found by argument-dependent lookup when a FileReadRefusal converts to std::error_code, as in the
// throw_code calls below.
std::error_code make_error_code(FileReadRefusal refusal) noexcept {
    return {static_cast<int>(refusal), file_read_category()};
}

UniqueFd open_regular_file_at(int dir, const char* name, FileLinks links, struct stat* st) {
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    // O_NOFOLLOW covers only the last name; links in earlier folders are still followed.
    if (links == FileLinks::Refuse) flags |= O_NOFOLLOW;
    UniqueFd fd{::openat(dir, name, flags)};
    if (!fd) throw_errno(std::string("open ") + name);
    struct stat own {};
    // Filled even when the caller passes no `st`, because the type check below needs it.
    struct stat& info = st ? *st : own;
    if (::fstat(fd.get(), &info) != 0) throw_errno(std::string("open ") + name);
    if (!S_ISREG(info.st_mode)) throw_code(FileReadRefusal::not_regular, std::string("open ") + name);
    return fd;
}

UniqueFd open_regular_file(const std::filesystem::path& path, FileLinks links, struct stat* st) {
    // The system would open the path only up to the NUL.
    refuse_nul_in_path(path.native());
    return open_regular_file_at(AT_FDCWD, path.c_str(), links, st);
}

UniqueFd open_regular_file_for_writing(const std::filesystem::path& path, int flags, mode_t mode) {
    refuse_nul_in_path(path.native());
    const std::string what = "open " + path.string();
    // O_TRUNC waits until the file is known to be regular.
    const bool truncate = (flags & O_TRUNC) != 0;
    UniqueFd fd{::open(path.c_str(), (flags & ~O_TRUNC) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode)};
    // A FIFO without a reader (or a device with no driver) answers ENXIO.
    if (!fd && errno == ENXIO) throw_code(FileReadRefusal::not_regular, what);
    if (!fd) throw_errno(what);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_errno(what);
    if (!S_ISREG(st.st_mode)) throw_code(FileReadRefusal::not_regular, what);
    if (truncate && ::ftruncate(fd.get(), 0) != 0) throw_errno(what);
    // O_NONBLOCK was for the open; only that flag is cleared, so others such as O_APPEND stay set.
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) throw_errno(what);
    return fd;
}

std::string read_bounded(int fd, std::size_t max_bytes) {
    std::string out;
    struct stat st {};
    // The size only sizes the buffer; the read decides.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        // Capped by max_bytes, so a huge claimed size reserves no more than the bound and the one
        // byte that proves excess.
        out.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_bytes) + 1);
    }
    // With max_bytes 10 the loop stops at 11 bytes: the 11th proves the file too large, while
    // exactly 10 pass once read returns 0.
    const std::size_t limit = max_bytes + 1;
    char buf[65536];
    while (out.size() < limit) {
        const std::size_t want = std::min(sizeof buf, limit - out.size());
        ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("read");
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    if (out.size() > max_bytes) throw_code(FileReadRefusal::too_large, "read");
    return out;
}

std::string read_bounded_file(const std::filesystem::path& path, std::size_t max_bytes, FileLinks links) {
    UniqueFd fd = open_regular_file(path, links);
    try {
        return read_bounded(fd.get(), max_bytes);
    } catch (const std::system_error& e) {
        // read_bounded knows no path, so its error is rethrown with one and the same code. An open
        // failure arises outside the try and keeps its "open" text.
        throw std::system_error(e.code(), "read " + path.string());
    }
}

}  // namespace zolvet
