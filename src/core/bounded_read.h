// The one way to read a file that comes from outside: a path a user or a
// request names, or a file in the data folder that another program may have
// replaced. Such a file may be a FIFO (opening or reading it waits for a
// writer for ever), a device (/dev/zero never ends), a link, or far larger
// than the use expects. The opener never waits (O_NONBLOCK), judges the
// opened descriptor (fstat: regular files only) and reads at most the use's
// bound plus one byte, so a file that lies about its size or grows while it
// is read costs no more than the bound. Stateless; any thread.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/unique_fd.h"

namespace zolvet {

// Whether the last name of the path may be a link. Our own files (in the
// data folder) never are; a file the user picked may be reached through one.
enum class FileLinks { Follow, Refuse };

// Refusals of the opener, as std::error_code values of their own category;
// message() gives the text ("not a regular file", "file is too large").
enum class FileReadRefusal { not_regular = 1, too_large = 2 };
const std::error_category& file_read_category() noexcept;
std::error_code make_error_code(FileReadRefusal refusal) noexcept;

// A data file of ours read by the general read_file.
inline constexpr std::size_t kDataFileReadLimit = 64 * 1024 * 1024;

// Opens `name` under the folder `dir` (AT_FDCWD: `name` is a path) for
// reading without waiting, and refuses what is not a regular file. The
// descriptor is left non-blocking, which a regular file ignores. `st`, when
// given, receives the descriptor's fstat. Throws std::system_error: the
// system's error, or FileReadRefusal::not_regular; a path holding a NUL
// byte throws zolvet::Error("path must not contain a NUL character").
UniqueFd open_regular_file_at(int dir, const char* name, FileLinks links, struct stat* st = nullptr);
UniqueFd open_regular_file(const std::filesystem::path& path, FileLinks links, struct stat* st = nullptr);

// Opens `path` for writing with `flags` (O_WRONLY or O_RDWR, with O_CREAT,
// O_TRUNC, O_APPEND as the use needs) without waiting, and refuses what is
// not a regular file: opening a FIFO for writing waits for a reader for
// ever. Nothing is truncated unless the path names a regular file, or
// nothing and is created. The descriptor is left blocking. Throws like
// open_regular_file.
UniqueFd open_regular_file_for_writing(const std::filesystem::path& path, int flags, mode_t mode);

// The whole content of an opened regular file, at most `max_bytes`; a file
// with more throws FileReadRefusal::too_large. Never reads more than
// max_bytes + 1 bytes, whatever the file's size says.
std::string read_bounded(int fd, std::size_t max_bytes);

// open_regular_file, then read_bounded. Throws std::system_error whose
// what() starts with "open <path>" or "read <path>" and whose code() says why.
std::string read_bounded_file(const std::filesystem::path& path, std::size_t max_bytes,
                              FileLinks links = FileLinks::Follow);

}  // namespace zolvet

template <>
struct std::is_error_code_enum<zolvet::FileReadRefusal> : std::true_type {};
