/*
 * Loads a local text file for editing and saves it back, with each path resolved through fs_guard
 * before the disk is touched. The two command coroutines at the end collect the arguments and hand
 * the file work to the runtime's blocking runner, while the plain functions do that work and throw
 * Error with text for the user. A read and a write both answer with the file's modification time,
 * which the caller sends with its next write so that a change made by someone else is noticed.
 */
#include "ftp/local_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/bounded_read.h"
#include "core/error.h"
#include "fs_guard/fs_guard.h"
#include "ftp/local/local_pane.h"
#include "ftp/text_files.h"
#include "lib/app.h"
#include "lib/dispatcher.h"
#include "lib/path_arg.h"

namespace zolvet::ftp {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return std::strerror(err); }

}  // namespace

std::optional<std::string> replace_local_file(const fs::path& target, std::string_view bytes) {
    // Never creates: a file that vanished since the caller's check stays gone.
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link counts as present whatever it points to.
    if (::lstat(target.c_str(), &st) != 0) return os_error(errno);
    try {
        replace_user_file(target, bytes);
    } catch (const std::system_error& e) {
        return os_error(e.code().value());
    }
    return std::nullopt;
}

Json local_read_text(const std::string& path, const std::vector<fs::path>& own_dirs) {
    fs::path resolved = fs_guard::resolve_local_user_path(path, own_dirs);
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0) throw Error(fmt::format("stat {} failed: {}", path, os_error(errno)));
    // Only regular files: opening a FIFO or a device could block for ever.
    // Judged again on the opened file, which may have been swapped since.
    UniqueFd fd;
    try {
        fd = open_regular_file(resolved, FileLinks::Follow, &st);
    } catch (const std::system_error& e) {
        if (e.code() == FileReadRefusal::not_regular) throw Error(path + " is not a file");
        throw Error(fmt::format("read {} failed: {}", path, e.code().message()));
    }
    // Refuses early and with the real size. A file that reports less than it yields, as many under
    // /proc report 0, passes here and is caught by the bounded read below.
    if (static_cast<std::uint64_t>(st.st_size) > MAX_TEXT_FILE_BYTES) {
        throw Error(too_large(path, static_cast<std::uint64_t>(st.st_size)));
    }
    std::string bytes;
    try {
        bytes = read_bounded(fd.get(), MAX_TEXT_FILE_BYTES);
    } catch (const std::system_error& e) {
        // The read stops at the bound, so the full size is unknown; the message gives the smallest
        // size over the limit.
        if (e.code() == FileReadRefusal::too_large) throw Error(too_large(path, MAX_TEXT_FILE_BYTES + 1));
        throw Error(fmt::format("read {} failed: {}", path, e.code().message()));
    }
    std::string text = bytes_to_text(std::move(bytes), path);
    return text_file_json(std::move(text), local_mtime_secs(resolved));
}

Json local_write_text(const std::string& path, const std::string& content, std::optional<std::int64_t> expected_mtime,
                      const std::vector<fs::path>& own_dirs) {
    fs::path resolved = fs_guard::resolve_local_user_path(path, own_dirs);
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw Error(path + " is not a file");
    if (content.size() > MAX_TEXT_FILE_BYTES) throw Error(fmt::format("too_large: the buffer is {} bytes", content.size()));
    std::optional<std::int64_t> current = local_mtime_secs(resolved);
    // Both times must be known for the check to apply, so a caller that sends none overwrites. Any
    // difference counts, not just a newer file: expected 100 with 90 on disk, as after restoring
    // an older copy, is refused.
    if (current && expected_mtime && *current != *expected_mtime) throw Error(std::string(REMOTE_CHANGED));
    if (std::optional<std::string> failure = replace_local_file(resolved, content)) {
        throw Error(fmt::format("write {} failed: {}", path, *failure));
    }
    // The time is read again after the write; with the old one, the caller's next save would be
    // taken for a conflict.
    return write_result_json(local_mtime_secs(resolved));
}

namespace {

asio::awaitable<Json> ftp_local_read_text(lib::Invocation& in) {
    std::string path = in.arg<lib::LocalPath>("path");
    std::vector<fs::path> own = fs_guard::own_data_dirs(in.app());
    auto work = [path, own] { return local_read_text(path, own); };
    co_return co_await in.app().runtime().blocking("local read", work);
}

asio::awaitable<Json> ftp_local_write_text(lib::Invocation& in) {
    std::string path = in.arg<lib::LocalPath>("path");
    auto content = in.arg<std::string>("content");
    std::optional<std::int64_t> expected = in.opt<std::int64_t>("expectedMtime");
    std::vector<fs::path> own = fs_guard::own_data_dirs(in.app());
    // Captured by copy, so the work holds its own values and doesn't reach into the invocation.
    auto work = [path, content, expected, own] { return local_write_text(path, content, expected, own); };
    co_return co_await in.app().runtime().blocking("local write", work);
}

}  // namespace

void register_local_text_commands(lib::CommandRegistry& commands) {
    commands.bind("ftp_local_read_text", &ftp_local_read_text);
    commands.bind("ftp_local_write_text", &ftp_local_write_text);
}

}  // namespace zolvet::ftp
