#include "terminal/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "core/bounded_read.h"
#include "core/error.h"
#include "core/unique_fd.h"
#include "sync/db/private_files.h"

namespace zolvet::terminal {
namespace {

// Advanced once per save that reaches the naming step; with the process id it
// makes every temporary name unique.
std::atomic<std::uint64_t> g_write_counter{0};

std::string system_text(int err) { return std::strerror(err); }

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
    if (text.size() > kMaxConfigBytes) throw Error("config_too_large");
    return text;
}

void write_terminal_config(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) throw Error("config_no_parent");
    std::error_code ec;
    sync::create_private_dirs(folder, ec);
    if (ec) throw Error(fmt::format("config_mkdir: {}", ec.message()));
    std::uint64_t n = g_write_counter.fetch_add(1);
    std::filesystem::path temp = folder / fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(), n);
    {
        // Private from the start: the settings may hold an agent's environment.
        UniqueFd fd{::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, sync::kPrivateFileMode)};
        if (!fd) throw Error(fmt::format("config_write: {}", system_text(errno)));
        std::string_view rest = text;
        while (!rest.empty()) {
            ssize_t wrote = ::write(fd.get(), rest.data(), rest.size());
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) {
                int err = wrote < 0 ? errno : EIO;
                ::unlink(temp.c_str());  // a partial temporary file is of no use to anyone
                throw Error(fmt::format("config_write: {}", system_text(err)));
            }
            rest.remove_prefix(static_cast<std::size_t>(wrote));
        }
        // Flushed before the rename: after a crash the file holds the old
        // document or the new one, never a part.
        if (::fsync(fd.get()) != 0) {
            int err = errno;
            ::unlink(temp.c_str());
            throw Error(fmt::format("config_write: {}", system_text(err)));
        }
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        throw Error(fmt::format("config_rename: {}", system_text(err)));
    }
}

}  // namespace zolvet::terminal
