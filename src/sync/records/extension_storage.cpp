/*
 * Keeps one text file per extension below the account folder and reads or replaces it whole. A
 * read checks the slug, opens the folders on the way one after another from the account folder,
 * then opens the file relative to the last folder's descriptor. A write checks size and slug,
 * creates the folders, takes the lock belonging to that file and replaces the content atomically.
 * The helpers report failures as std::system_error; the two storage functions turn those into
 * Error with a prefix of their own and the text from os_error_text.
 */
#include "sync/records/extension_storage.h"

#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/c_text.h"
#include "core/atomic_file.h"
#include "core/bounded_read.h"
#include "core/file_write_locks.h"
#include "core/error.h"
#include "core/utf8_check.h"
#include "sync/db/paths.h"
#include "sync/db/private_files.h"

namespace zolvet::sync {
namespace {

constexpr std::string_view kInvalidSlug = "Invalid extension slug";
constexpr std::string_view kStorageTooLarge = "Extension storage exceeds the 1 MiB limit";
constexpr std::string_view kStorageFile = "storage.json";

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool is_valid_extension_slug(std::string_view slug) {
    if (slug.empty() || slug == "." || slug == "..") return false;
    if (slug.find_first_of("/\\") != std::string_view::npos) return false;
    // A NUL would cut the path short at the system call and name another folder.
    if (holds_nul(slug)) return false;
    // Just a single letter before the colon counts as a drive: "C:x" is refused, "ab:c" and "1:x"
    // pass.
    if (slug.size() >= 2 && is_ascii_letter(slug[0]) && slug[1] == ':') return false;
    return true;
}

std::filesystem::path extension_dir(lib::App& app, std::string_view slug) {
    if (!is_valid_extension_slug(slug)) throw Error(std::string(kInvalidSlug));
    return current_account_dir(app) / "extensions" / std::string(slug);
}

// Codes of the file-read category give their message alone. Others also get their number, so
// ENOENT on Linux reads "No such file or directory (os error 2)".
std::string os_error_text(const std::error_code& code) {
    if (code.category() == file_read_category()) return code.message();
    return fmt::format("{} (os error {})", code.message(), code.value());
}

std::optional<std::string> read_text_file_if_exists(const std::filesystem::path& base,
                                                    const std::filesystem::path& relative) {
    std::error_code ec;
    UniqueFd dir = open_private_dirs_below(base, relative.parent_path(), MissingDirs::Fail, ec);
    // An absent folder means an absent file, hence nullopt; any other failure must throw, or
    // callers would take an unreadable file for one never written.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return std::nullopt;
    if (ec) throw std::system_error(ec);
    std::string text;
    try {
        // The name is resolved against the open folder, not the full path, so a rename further up
        // cannot redirect the read halfway.
        UniqueFd file = open_regular_file_at(dir.get(), relative.filename().c_str(), FileLinks::Refuse);
        text = read_bounded(file.get(), kStoredTextReadLimit);
    } catch (const std::system_error& e) {
        // The folder may exist without the file, and the file may vanish after the folder was
        // opened; both count as missing.
        if (e.code() == std::errc::no_such_file_or_directory || e.code() == std::errc::not_a_directory) {
            return std::nullopt;
        }
        throw;
    }
    if (!is_valid_utf8(text)) {
        throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence));
    }
    return text;
}

void create_account_dirs(const std::filesystem::path& base, const std::filesystem::path& relative) {
    std::error_code ec;
    // The returned descriptor closes at the end of this statement; only ec is of interest.
    open_private_dirs_below(base, relative, MissingDirs::Create, ec);
    if (ec) throw std::system_error(ec);
}

std::optional<std::string> read_extension_storage(lib::App& app, std::string_view slug) {
    // Called for its throw; the returned path is dropped because the read starts from the account
    // folder and a relative path.
    extension_dir(app, slug);  // the slug's check
    try {
        return read_text_file_if_exists(current_account_dir(app),
                                        std::filesystem::path("extensions") / std::string(slug) / kStorageFile);
    } catch (const std::system_error& e) {
        throw Error("Failed to read extension storage: " + os_error_text(e.code()));
    }
}

void write_extension_storage(lib::App& app, std::string_view slug, std::string_view data) {
    // The limit counts bytes: 1048576 pass, 1048577 do not.
    if (data.size() > kExtensionStorageLimit) throw Error(std::string(kStorageTooLarge));
    std::filesystem::path dir = extension_dir(app, slug);
    try {
        create_account_dirs(current_account_dir(app), std::filesystem::path("extensions") / std::string(slug));
    } catch (const std::system_error& e) {
        throw Error("Failed to create extension storage directory: " + os_error_text(e.code()));
    }
    std::filesystem::path file = dir / kStorageFile;
    // Writers of the same file take turns. file_lock is declared before the guard and so destroyed
    // after it, which keeps the mutex reachable until it is unlocked.
    auto file_lock = file_write_locks().lock_for(file);
    std::lock_guard<std::mutex> hold(*file_lock);
    try {
        write_file_atomically(file, data, kPrivateFileMode);
    } catch (const std::system_error& e) {
        throw Error("Failed to write extension storage: " + os_error_text(e.code()));
    }
}

}  // namespace zolvet::sync
