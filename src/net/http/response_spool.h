// The response spool: bodies too large for the command's answer are kept in
// files of the account's spool folder, which the interface reads in chunks
// and deletes. Both commands are confined to the spool folder of the open
// account. They block on file-system calls: run them on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::http {

// One read answers at most this many bytes.
inline constexpr std::uint64_t kMaxChunkBytes = 2'097'152;

// "response-<nanoseconds since the Unix epoch>.tmp"
std::string spool_file_name();

// The ResponseChunk {data_base64, next_offset, done} of the bytes at
// `offset`; at most kMaxChunkBytes of them.
Json read_file_chunk(lib::App& app, std::string_view path, std::uint64_t offset, std::uint64_t length);

// Removes a spool file; a path inside the folder that no longer exists is
// not an error.
void delete_temp_file(lib::App& app, std::string_view path);

}  // namespace zolvet::http
