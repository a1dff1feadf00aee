/*
 * Implements the file-system commands the page can call, and the table of open file handles behind
 * them. find_fs_command maps a command name to a function; that function reads its arguments, has
 * the scope approve each path, and only then touches the file system with the path the scope
 * returned. Failures of these system operations are thrown as an Error naming the path as the page
 * sent it. Open files stay in FsHandles under a numeric id, which later calls pass in place of a
 * path.
 */
#include "generated/fs_plugin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/bounded_read.h"
#include "core/error.h"
#include "core/utf8.h"
#include "lib/args.h"

namespace zolvet::generated {
namespace {

namespace fs = std::filesystem;
using lib::Invocation;
using lib::RecordReader;

// The error number is a parameter so that errno is read at the call, before formatting the message
// can change it.
[[noreturn]] void io_failure(std::string_view what, const std::string& path, int error) {
    throw Error(fmt::format("failed to {} at path: {} with error: {}", what, path, std::strerror(error)));
}

[[noreturn]] void io_failure(std::string_view what, const std::string& path, const std::error_code& ec) {
    throw Error(fmt::format("failed to {} at path: {} with error: {}", what, path, ec.message()));
}

// read_file and read_text_file answer the whole file in one message.
constexpr std::size_t kWholeFileReadLimit = 256 * 1024 * 1024;

// The options record of a call; absent or null reads as empty.
Json options_of(Invocation& in) { return in.opt<Json>("options").value_or(Json::object()); }

template <class T>
T option(const Json& options, std::string_view key, T fallback) {
    // Rejects options that are present but not a map, such as a list, before any key is looked up.
    if (!options.is_object()) lib::invalid_type(options, "a map");
    return RecordReader(options, "a map").value_or<T>(key, fallback);
}

void write_all(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        // write(2) may take only part of the data: if it takes 4 of 10 bytes, the next round
        // offers the remaining 6. An interrupted call is repeated; any other error throws and
        // leaves the bytes already written in place.
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) io_failure("write file", path, errno);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string read_whole_file(const FsCall& c, Invocation& in) {
    const std::string path = in.arg<std::string>("path");
    const fs::path target = c.scope.require(path, c.command_scope);
    // Declared outside the first try block so that the descriptor is still open for the read. The
    // two blocks are separate so that the message says which step failed.
    UniqueFd fd;
    try {
        fd = open_regular_file(target, FileLinks::Follow);
    } catch (const std::system_error& e) {
        io_failure("open file", path, e.code());
    }
    try {
        return read_bounded(fd.get(), kWholeFileReadLimit);
    } catch (const std::system_error& e) {
        io_failure("read file", path, e.code());
    }
}

// Flags of open(2) from the options of "open" and the write commands. Never
// waiting: a FIFO placed where a file was expected fails at once.
int open_flags(bool read, bool write, bool append, bool truncate, bool create, bool create_new) {
    int flags = O_CLOEXEC | O_NONBLOCK;
    // Append implies writing, so append alone opens write-only and append with read opens
    // read-write.
    if (read && (write || append)) {
        flags |= O_RDWR;
    } else if (write || append) {
        flags |= O_WRONLY;
    } else {
        flags |= O_RDONLY;
    }
    if (append) flags |= O_APPEND;
    if (truncate) flags |= O_TRUNC;
    // createNew takes precedence over create: O_EXCL makes the open fail when the name already
    // exists, even if it is a link.
    if (create_new) {
        flags |= O_CREAT | O_EXCL;
    } else if (create) {
        flags |= O_CREAT;
    }
    return flags;
}

void write_whole_file(const FsCall& c, Invocation& in, std::string_view data, const std::string& path) {
    const Json options = options_of(in);
    const bool append = option<bool>(options, "append", false);
    const bool create = option<bool>(options, "create", true);
    const bool create_new = option<bool>(options, "createNew", false);
    // The permission bits matter only when the file is created, and the process's umask still
    // reduces them: 0666 under umask 022 gives 0644.
    const auto mode = option<std::uint32_t>(options, "mode", 0666);
    const fs::path target = c.scope.require(path, c.command_scope);
    // Without append, the old content is cut off by the open itself, so a write that fails later
    // does not bring it back.
    UniqueFd fd{::open(target.c_str(), open_flags(false, true, append, !append, create, create_new),
                       static_cast<mode_t>(mode & 07777))};
    if (!fd) io_failure("open file", path, errno);
    write_all(fd.get(), data, path);
}

Json bytes_to_json(std::string_view bytes) {
    Json out = Json::array();
    // The unsigned loop variable keeps high bytes positive: 0xFF becomes 255, not -1.
    for (unsigned char b : bytes) out.push_back(b);
    return out;
}

std::string bytes_from_json(Invocation& in, std::string_view key) {
    std::vector<std::uint8_t> bytes = in.arg<std::vector<std::uint8_t>>(key);
    return std::string(bytes.begin(), bytes.end());
}

// 2 s and 500,000,000 ns give 2500.0; the fraction keeps what is finer than a millisecond.
double millis(const struct timespec& t) { return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_nsec / 1.0e6; }

// ---- the commands ----

Json fs_exists(Invocation& in, const FsCall& c) {
    const std::string path = in.arg<std::string>("path");
    const fs::path target = c.scope.require(path, c.command_scope);
    std::error_code ec;
    // The status is that of the name itself, so a link whose destination is gone still counts as
    // existing. Taking an error code lets a failed lookup become an answer instead of an
    // exception.
    return fs::exists(fs::symlink_status(target, ec));
}

Json fs_mkdir(Invocation& in, const FsCall& c) {
    const std::string path = in.arg<std::string>("path");
    const Json options = options_of(in);
    const bool recursive = option<bool>(options, "recursive", false);
    const auto mode = option<std::uint32_t>(options, "mode", 0777);
    const fs::path target = c.scope.require(path, c.command_scope);
    // The recursive form creates missing parents and accepts a directory that already exists,
    // where the plain mkdir below fails. The mode is used only by the plain form.
    if (recursive) {
        std::error_code ec;
        fs::create_directories(target, ec);
        if (ec) io_failure("create directory", path, ec);
        return nullptr;
    }
    if (::mkdir(target.c_str(), static_cast<mode_t>(mode & 07777)) != 0) io_failure("create directory", path, errno);
    return nullptr;
}

Json fs_read_dir(Invocation& in, const FsCall& c) {
    const std::string path = in.arg<std::string>("path");
    const fs::path target = c.scope.require(path, c.command_scope);
    std::error_code ec;
    Json out = Json::array();
    // A failed open or increment ends the loop, and the check after it reports either one. The "."
    // and ".." entries are skipped by the iterator.
    for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
        // Kept apart from `ec` so that one entry whose type cannot be read does not end the
        // listing.
        std::error_code type_ec;
        const fs::file_status link = it->symlink_status(type_ec);
        const fs::file_status followed = it->status(type_ec);
        Json entry = Json::object();
        entry["name"] = utf8_lossy(it->path().filename().string());
        // The first two flags describe what a link points to, the third the entry itself: a link
        // to a directory has isDirectory and isSymlink both true, a dangling link only isSymlink.
        entry["isDirectory"] = fs::is_directory(followed);
        entry["isFile"] = fs::is_regular_file(followed);
        entry["isSymlink"] = fs::is_symlink(link);
        out.push_back(std::move(entry));
    }
    if (ec) io_failure("read directory", path, ec);
    return out;
}

Json fs_read_file(Invocation& in, const FsCall& c) { return bytes_to_json(read_whole_file(c, in)); }

Json fs_read_text_file(Invocation& in, const FsCall& c) { return utf8_lossy(read_whole_file(c, in)); }

// Remove and rename act on the name itself: a link is removed or moved as
// a link, and what it points to is never touched.
Json fs_remove(Invocation& in, const FsCall& c) {
    const std::string path = in.arg<std::string>("path");
    const bool recursive = option<bool>(options_of(in), "recursive", false);
    const fs::path entry = c.scope.require_entry(path, c.command_scope).entry;
    std::error_code ec;
    // symlink_status does not follow links, so a link to a directory is not taken for a directory
    // here and falls through to the plain remove, which deletes just the link.
    if (recursive && fs::is_directory(fs::symlink_status(entry, ec))) {
        fs::remove_all(entry, ec);
        if (ec) io_failure("remove", path, ec);
        return nullptr;
    }
    // Handles files, links and empty directories; a directory with content fails unless recursive
    // was asked for.
    if (::remove(entry.c_str()) != 0) io_failure("remove", path, errno);
    return nullptr;
}

Json fs_rename(Invocation& in, const FsCall& c) {
    const std::string old_path = in.arg<std::string>("oldPath");
    const std::string new_path = in.arg<std::string>("newPath");
    // Both names must pass the scope before anything moves. rename(2) replaces an existing
    // destination file and fails across file systems.
    const fs::path from = c.scope.require_entry(old_path, c.command_scope).entry;
    const fs::path to = c.scope.require_entry(new_path, c.command_scope).entry;
    if (::rename(from.c_str(), to.c_str()) != 0) io_failure("rename", old_path, errno);
    return nullptr;
}

Json fs_stat(Invocation& in, const FsCall& c) {
    const std::string path = in.arg<std::string>("path");
    const fs::path target = c.scope.require(path, c.command_scope);
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) io_failure("get stat of path", path, errno);
    Json out = Json::object();
    out["isFile"] = S_ISREG(st.st_mode);
    out["isDirectory"] = S_ISDIR(st.st_mode);
    out["isSymlink"] = false;  // the link was followed to what it names
    out["size"] = static_cast<std::uint64_t>(st.st_size);
    out["mtime"] = millis(st.st_mtim);
    out["atime"] = millis(st.st_atim);
    out["birthtime"] = nullptr;
    // True only if nobody has a write bit: 0444 is read-only, 0644 is not. It does not tell
    // whether this process may write.
    out["readonly"] = (st.st_mode & 0222) == 0;
    out["dev"] = static_cast<std::uint64_t>(st.st_dev);
    out["ino"] = static_cast<std::uint64_t>(st.st_ino);
    // Holds the file type bits too, so a regular file with 0644 reads 0100644, which is 33188 in
    // decimal.
    out["mode"] = static_cast<std::uint32_t>(st.st_mode);
    out["nlink"] = static_cast<std::uint64_t>(st.st_nlink);
    out["uid"] = static_cast<std::uint32_t>(st.st_uid);
    out["gid"] = static_cast<std::uint32_t>(st.st_gid);
    out["blksize"] = static_cast<std::uint64_t>(st.st_blksize);
    out["blocks"] = static_cast<std::uint64_t>(st.st_blocks);
    return out;
}

Json fs_write_file(Invocation& in, const FsCall& c) {
    const std::string path = in.arg<std::string>("path");
    // The data is converted before the call, so a malformed argument fails before the file is
    // opened and truncated. The temporary string behind the view lives until the call returns.
    write_whole_file(c, in, bytes_from_json(in, "data"), path);
    return nullptr;
}

Json fs_write_text_file(Invocation& in, const FsCall& c) {
    const std::string path = in.arg<std::string>("path");
    write_whole_file(c, in, in.arg<std::string>("data"), path);
    return nullptr;
}

Json fs_open(Invocation& in, const FsCall& c) {
    const std::string path = in.arg<std::string>("path");
    const Json options = options_of(in);
    const bool write = option<bool>(options, "write", false);
    const bool append = option<bool>(options, "append", false);
    // Reading is the default only when neither write nor append is set, so those two must be read
    // first. {"append": true} alone opens write-only.
    const bool read = option<bool>(options, "read", !write && !append);
    const bool truncate = option<bool>(options, "truncate", false);
    // Unlike the whole-file write commands, an open does not create a missing file unless asked.
    const bool create = option<bool>(options, "create", false);
    const bool create_new = option<bool>(options, "createNew", false);
    const auto mode = option<std::uint32_t>(options, "mode", 0666);
    const fs::path target = c.scope.require(path, c.command_scope);
    UniqueFd fd{::open(target.c_str(), open_flags(read, write, append, truncate, create, create_new),
                       static_cast<mode_t>(mode & 07777))};
    if (!fd) io_failure("open file", path, errno);
    // The table takes over the descriptor and the page receives only the id.
    return c.handles.add(std::move(fd));
}

Json fs_write(Invocation& in, const FsCall& c) {
    const auto rid = in.arg<std::uint32_t>("rid");
    const std::string data = bytes_from_json(in, "data");
    // No path is involved here: an id from fs_open stands for a file whose path was checked there.
    // The shared pointer keeps the descriptor open through the write even if another thread closes
    // the id meanwhile.
    std::shared_ptr<const UniqueFd> fd = c.handles.get(rid);
    if (!fd) throw Error(fmt::format("resource id {} is invalid", rid));
    write_all(fd->get(), data, fmt::format("resource {}", rid));
    // write_all either writes everything or throws, so the full length is the count written.
    return data.size();
}

struct NamedCommand {
    std::string_view name;
    FsCommand run;
};

// Names are matched exactly, without the plugin prefix; a new command needs an entry here to be
// found.
constexpr NamedCommand kCommands[] = {
    {"exists", &fs_exists},       {"mkdir", &fs_mkdir},
    {"open", &fs_open},           {"read_dir", &fs_read_dir},
    {"read_file", &fs_read_file}, {"read_text_file", &fs_read_text_file},
    {"remove", &fs_remove},       {"rename", &fs_rename},
    {"stat", &fs_stat},           {"write", &fs_write},
    {"write_file", &fs_write_file}, {"write_text_file", &fs_write_text_file},
};

}  // namespace

std::uint32_t FsHandles::add(UniqueFd fd) {
    std::lock_guard<std::mutex> lock(mu_);
    // The id is taken and stored under one lock, so two threads adding at once get different ids.
    std::uint32_t rid = next_++;
    handles_.emplace(rid, std::make_shared<const UniqueFd>(std::move(fd)));
    return rid;
}

std::shared_ptr<const UniqueFd> FsHandles::get(std::uint32_t rid) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = handles_.find(rid);
    // The pointer is copied while the lock is held; the caller then uses the file without blocking
    // the table.
    return it == handles_.end() ? nullptr : it->second;
}

bool FsHandles::close(std::uint32_t rid) {
    std::lock_guard<std::mutex> lock(mu_);
    // Drops the table's reference only: a write still holding the pointer finishes first, and the
    // descriptor goes with the last holder. An unknown or already closed id gives false.
    return handles_.erase(rid) > 0;
}

FsCommand find_fs_command(std::string_view command) {
    for (const auto& c : kCommands) {
        if (c.name == command) return c.run;
    }
    // An unknown name gives a null function pointer, which the caller must test before calling.
    return nullptr;
}

}  // namespace zolvet::generated
