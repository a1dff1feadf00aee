// The extensions' own folders inside the current account's folder, and the
// storage file each extension keeps there. The native core never looks
// inside the file: it stores the text it is given and hands it back.
// Called from command tasks; file work runs on the runtime's blocking pool.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zolvet::lib {
class App;
class CommandRegistry;
}  // namespace zolvet::lib

namespace zolvet::sync {

inline constexpr std::size_t kExtensionStorageLimit = 1048576;  // 1 MiB

// A slug is one normal path component: not empty, not "." or "..", no "/"
// or "\", no drive prefix ("C:..."), and no NUL byte.
bool is_valid_extension_slug(std::string_view slug);

// <account folder>/extensions/<slug>. Checks the slug first ("Invalid
// extension slug"), then resolves (and creates) the account folder. Creates
// nothing below it.
std::filesystem::path extension_dir(lib::App& app, std::string_view slug);

// The content of storage.json, or nullopt when it (or a folder on its path)
// does not exist. Throws Error("Failed to read extension storage: ...").
std::optional<std::string> read_extension_storage(lib::App& app, std::string_view slug);

// Replaces storage.json whole. The size limit is checked before the slug.
void write_extension_storage(lib::App& app, std::string_view slug, std::string_view data);

// A storage or board file is written up to its own limit, but one placed
// there by other means is still read whole up to this size.
inline constexpr std::size_t kStoredTextReadLimit = 64 * 1024 * 1024;

// Reads a whole file of ours, `relative` below the account folder `base`,
// as UTF-8 text; nullopt when it or a folder on its way is missing. A link
// (the file or a folder on its way), a FIFO, a device or a file past
// kStoredTextReadLimit is refused without waiting. Throws std::system_error
// (EILSEQ for text that is not UTF-8).
std::optional<std::string> read_text_file_if_exists(const std::filesystem::path& base,
                                                    const std::filesystem::path& relative);

// The folder `relative` below the account folder `base`, made (0700) when
// missing and refused when it, or a folder on its way, is a link. Throws
// std::system_error.
void create_account_dirs(const std::filesystem::path& base, const std::filesystem::path& relative);

// The platform's words for a failure, for the texts that follow our prefixes.
std::string os_error_text(const std::error_code& code);

}  // namespace zolvet::sync
