/*
 * Loads, checks and stores one settings document as a whole. Saving takes two steps:
 * encode_terminal_config validates the document and gives the text, and write_terminal_config
 * stores the text it is handed without checking it again, so it must be given encoded text.
 * Reading answers null for a file it cannot use, while the two saving steps throw Error.
 */
#include "terminal/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/bounded_read.h"
#include "core/error.h"
#include "core/unique_fd.h"
#include "sync/db/private_files.h"

namespace zolvet::terminal {
namespace {

std::string system_text(int err) { return std::strerror(err); }

// The type is tested before the value, so 1.0 and "1" are refused just like a missing "v".
bool is_version_one(const Json& config) {
    auto it = config.find("v");
    return it != config.end() && it->is_number_integer() && it->get<std::int64_t>() == 1;
}

}  // namespace

Json read_terminal_config(const std::filesystem::path& path) {
    std::string text;
    try {
        text = read_bounded_file(path, kMaxConfigBytes, FileLinks::Refuse);
    } catch (const std::system_error&) {
        return nullptr;  // missing, unreadable, not a regular file or too large: no saved settings
    }
    std::optional<Json> parsed = try_parse_strict(text);
    if (!parsed || !parsed->is_object() || !is_version_one(*parsed)) return nullptr;
    // The document sits inside the optional; without the move it would be copied whole.
    return std::move(*parsed);
}

std::string encode_terminal_config(const Json& config) {
    if (!config.is_object()) throw Error("config_not_object");
    if (!is_version_one(config)) throw Error("config_bad_version");
    std::string text;
    try {
        text = config.dump(2);
    } catch (const Json::exception& e) {
        throw Error(fmt::format("config_encode: {}", e.what()));
    }
    // Counts the indented text, which is what lands in the file, against the same limit the reader
    // uses; exactly 262,144 bytes still pass.
    if (text.size() > kMaxConfigBytes) throw Error("config_too_large");
    return text;
}

void write_terminal_config(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) throw Error("config_no_parent");
    std::error_code ec;
    sync::create_private_dirs(folder, ec);
    if (ec) throw Error(fmt::format("config_mkdir: {}", ec.message()));
    // Private from the start: the settings may hold an agent's environment.
    // Flushed before the rename: after a crash the file holds the old
    // document or the new one, never a part.
    std::optional<AtomicFile> out;
    try {
        out.emplace(path, sync::kPrivateFileMode);
        out->write(text);
    } catch (const std::system_error& e) {
        throw Error(fmt::format("config_write: {}", system_text(e.code().value())));
    }
    try {
        // Committed in a try block of its own so that a failed rename gets its own code, apart
        // from a failed write.
        out->commit();
    } catch (const AtomicFileRenameError& e) {
        throw Error(fmt::format("config_rename: {}", system_text(e.code().value())));
    } catch (const std::system_error& e) {
        throw Error(fmt::format("config_write: {}", system_text(e.code().value())));
    }
}

}  // namespace zolvet::terminal
