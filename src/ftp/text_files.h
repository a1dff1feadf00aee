// Small text files opened in the file manager's editor, remote and local:
// the size limit, the UTF-8 test and the two result records both sides share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::ftp {

// The whole file is held in memory, so a read accepts at most this many bytes.
inline constexpr std::uint64_t MAX_TEXT_FILE_BYTES = 2'097'152;

inline constexpr std::string_view REMOTE_CHANGED = "remote_changed: the file was modified on the server";

// The bytes as text when they are strict UTF-8, else the "not_text: " error
// naming `shown_path`.
std::string bytes_to_text(std::string bytes, std::string_view shown_path);

// {"content", "mtime", "size"} and {"mtime"}, in that key order.
Json text_file_json(std::string content, std::optional<std::int64_t> mtime);
Json write_result_json(std::optional<std::int64_t> mtime);

// "too_large: <path> is <n> bytes"
std::string too_large(std::string_view shown_path, std::uint64_t size);

void register_text_file_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::ftp

#include <boost/asio/awaitable.hpp>

#include "ftp/client/reply.h"

namespace zolvet::ftp {

// What a whole-file save needs from a server: the call throws Error with
// its failure text.
class RemoteFiles {
public:
    virtual ~RemoteFiles() = default;
    // Opens `path` for writing (created when missing, emptied when there)
    // and writes `bytes` into it.
    virtual boost::asio::awaitable<void> write_in_place(const std::string& path, const std::string& bytes) = 0;
};

// Saves `bytes` as `path` in place, with no temporary file and no rename: a
// link stays a link and its file gets the text, every hard link of the file
// sees it, and the file keeps its owner, group and bits. A cut connection
// leaves the file short (the editor still holds the text). Throws Error.
boost::asio::awaitable<void> replace_remote_file(RemoteFiles& files, std::string path, std::string bytes);

}  // namespace zolvet::ftp
