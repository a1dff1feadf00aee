/*
 * Names spool files, reads them back in Base64 chunks and deletes them, within the open account's
 * spool folder. A read resolves both the given path and the folder, compares the two, and only
 * then opens the file. No state is kept between calls: a caller gets a whole file by passing each
 * next_offset back as the offset until done is true.
 */
#include "net/http/response_spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>
#include <vector>

#include "core/base64.h"
#include "core/bounded_read.h"
#include "core/remove_below.h"
#include "core/error.h"
#include "core/nul_path.h"
#include "core/unique_fd.h"
#include "fs_guard/fs_guard.h"
#include "net/http/account_folder.h"

namespace zolvet::http {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

std::string spool_file_name() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // A clock set before 1970 gives a negative count; it becomes 0 so that the name stays in its
    // digits-only form.
    return "response-" + std::to_string(ns < 0 ? 0 : ns) + ".tmp";
}

Json read_file_chunk(lib::App& app, std::string_view path, std::uint64_t offset, std::uint64_t length) {
    const fs::path folder = spool_dir(app);
    std::error_code ec;
    const fs::path canonical = fs::canonical(fs::path(path), ec);
    if (ec) throw Error("Invalid path: " + ec.message());
    try {
        checked_spool_dir(app, false);
    } catch (const std::system_error& e) {
        throw Error("Temp dir unavailable: " + e.code().message());
    }
    const fs::path canonical_folder = fs::canonical(folder, ec);
    if (ec) throw Error("Temp dir unavailable: " + ec.message());
    // Both sides are resolved by now, so `..` and symbolic links are gone: a link in the folder
    // that leads elsewhere compares as its target and is refused.
    if (!fs_guard::path_is_within(canonical, canonical_folder)) {
        throw Error("Path is outside the allowed temp directory");
    }

    // A FIFO or a device planted in the spool folder must not hold the call.
    struct stat st {};
    UniqueFd fd;
    try {
        fd = open_regular_file(canonical, FileLinks::Follow, &st);
    } catch (const std::system_error& e) {
        throw Error("Failed to open file: " + e.code().message());
    }
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    // off_t is signed, so a larger offset would turn negative in the cast below.
    if (offset > kMaxOffset) throw Error("Seek failed: " + errno_text(EINVAL));
    if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) throw Error("Seek failed: " + errno_text(errno));

    const std::size_t wanted = static_cast<std::size_t>(std::min(length, kMaxChunkBytes));
    std::string buffer(wanted, '\0');
    std::size_t filled = 0;
    bool hit_end = false;
    // read() may return fewer bytes than asked, so the loop goes on until the buffer is full or
    // the file ends.
    while (filled < wanted) {
        ssize_t got = ::read(fd.get(), buffer.data() + filled, wanted - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw Error("Read failed: " + errno_text(errno));
        }
        if (got == 0) {
            hit_end = true;
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    buffer.resize(filled);
    const std::uint64_t next = offset + filled;
    Json out = Json::object();
    out["data_base64"] = encode_base64(buffer);
    out["next_offset"] = next;
    // A chunk that stops exactly at the size is already done, without a further call. For
    // 4,194,305 bytes read in full chunks, next_offset goes 2,097,152, then 4,194,304, then
    // 4,194,305, where done becomes true.
    out["done"] = hit_end || wanted == 0 || next >= file_size;
    return out;
}

void delete_temp_file(lib::App& app, std::string_view path) {
    const fs::path folder = spool_dir(app);
    refuse_nul_in_path(path);
    try {
        checked_spool_dir(app, false);
    } catch (const std::system_error& e) {
        // A missing folder is the guard's to report, as before.
        if (e.code() != std::errc::no_such_file_or_directory) {
            throw Error("Temp dir unavailable: " + e.code().message());
        }
    }
    // When the guard answers no path, nothing is removed and the call still succeeds.
    if (auto file = fs_guard::check_temp_path(path, folder)) {
        std::error_code ec;
        // A file that cannot be removed is not reported; one below a link
        // where a folder of ours belongs is not removed.
        // The guard answers the resolved path, within the resolved folder.
        const fs::path root = fs::canonical(folder, ec);
        if (!ec) remove_path_below(root, *file, RemoveFolders::Never, ec);
    }
}

}  // namespace zolvet::http
