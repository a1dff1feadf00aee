#include "sync/account/signout_mirrors.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/remove_below.h"
#include "core/error.h"
#include "core/log.h"
#include "core/utf8.h"
#include "sync/account/signout.h"
#include "sync/db/paths.h"
#include "sync/db/switch.h"

namespace zolvet::sync {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kSyncLog = "zolvet::sync";
constexpr std::string_view kMirrorsLog = "zolvet::sync::signout_mirrors";
constexpr std::string_view kLocalYamlSuffix = ".local.yaml";
constexpr std::string_view kSnapshotName = "vault.snapshot.json";

std::string utf8_name(const fs::path& path) { return utf8_lossy(path.filename().native()); }
std::string utf8_path(const fs::path& path) { return utf8_lossy(path.native()); }

bool is_gone(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

[[noreturn]] void fail_read(const fs::path& folder, const std::error_code& ec) {
    throw Error("failed to read " + utf8_path(folder) + ": " + ec.message());
}

bool is_real_folder(fs::file_type type) { return type == fs::file_type::directory; }

// One entry of a listing with its kind read from the entry itself.
struct Entry {
    fs::path path;
    fs::file_type type;
};

// The entries of `folder` in the order the file system lists them; nullopt
// when the folder does not exist. An unreadable folder or entry fails with
// "failed to read <folder>: ...".
std::optional<std::vector<Entry>> list_entries(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        if (is_gone(ec)) return std::nullopt;
        fail_read(folder, ec);
    }
    std::vector<Entry> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        fs::file_type type = it->symlink_status(ec).type();
        if (ec) fail_read(folder, ec);
        out.push_back({it->path(), type});
    }
    if (ec) fail_read(folder, ec);
    return out;
}

bool listed(const std::vector<std::string>& keep, const std::string& name) {
    return std::find(keep.begin(), keep.end(), name) != keep.end();
}

void delete_or_fail(const fs::path& path) {
    if (auto ec = delete_entry(path)) throw Error("failed to purge " + utf8_path(path) + ": " + ec.message());
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The names of the account folder that the purge walk leaves alone.
bool is_database_file(std::string_view name) {
    return name == kDbFileName || name.starts_with(std::string(kDbFileName) + "-") ||
           name.starts_with(std::string(kDbFileName) + ".");
}

}  // namespace

bool is_git_repository_folder(const fs::path& path) {
    std::error_code ec;
    if (!is_real_folder(fs::symlink_status(path, ec).type()) || ec) return false;
    auto git = fs::symlink_status(path / ".git", ec);
    return !ec && is_real_folder(git.type());
}

std::vector<std::string> list_mirror_repositories(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(folder, ec))) return names;
    fs::directory_iterator it(folder, ec);
    if (ec) return names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (is_git_repository_folder(it->path())) names.push_back(utf8_name(it->path()));
    }
    // std::string compares as unsigned bytes, which is code point order for UTF-8.
    std::stable_sort(names.begin(), names.end());
    return names;
}

bool is_plain_account_folder_name(std::string_view id) { return is_plain_folder_name(id); }

bool is_purgeable_account_folder(const fs::path& data_dir, std::string_view id) {
    if (is_plain_account_folder_name(id)) return true;
    // A folder an older version's sign-in made under a name the rule now
    // refuses (say "u."): its own name, one safe folder, and it is there.
    std::error_code ec;
    return is_safe_account_id(id) && fs::exists(fs::symlink_status(data_dir / kUsersFolder / std::string(id), ec));
}

std::string debug_quoted(std::string_view text) {
    std::string valid = utf8_lossy(text);
    std::string out = "\"";
    for (std::size_t i = 0; i < valid.size(); ++i) {
        auto c = static_cast<unsigned char>(valid[i]);
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\0': out += "\\0"; continue;
        case '\t': out += "\\t"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(valid[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void check_kept_mirror_ids(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        bool ok = !name.empty() && name.size() <= 128 && std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        });
        if (!ok) throw Error("refusing to keep a non-workspace-id mirror folder: " + debug_quoted(name));
    }
}

const std::vector<std::string>& mirror_keep_list(std::string_view entry_name,
                                                 const std::vector<std::string>& keep_mirror_ids,
                                                 const std::vector<std::string>& keep_scope_mirrors) {
    static const std::vector<std::string> kNone;
    if (entry_name == kScopeMirrorFolder) return keep_scope_mirrors;
    if (entry_name == kWorkspaceMirrorFolder) return keep_mirror_ids;
    return kNone;
}

std::vector<std::string> purge_mirror_folder(const fs::path& folder, const std::vector<std::string>& keep) {
    std::vector<std::string> kept;
    auto entries = list_entries(folder);
    if (!entries) return kept;
    for (const Entry& entry : *entries) {
        std::string name = entry.path.filename().native();
        if (is_real_folder(entry.type) && (listed(keep, name) || is_git_repository_folder(entry.path))) {
            remove_local_yaml_files(entry.path);
            kept.push_back(utf8_lossy(name));
            continue;
        }
        delete_or_fail(entry.path);
    }
    std::stable_sort(kept.begin(), kept.end());
    return kept;
}

void purge_mirror_histories(const fs::path& folder, const std::vector<std::string>& keep) {
    auto entries = list_entries(folder);
    if (!entries) return;
    for (const Entry& entry : *entries) {
        std::string name = entry.path.filename().native();
        if (is_real_folder(entry.type) && listed(keep, name)) {
            log::warn(kMirrorsLog, "sign-out: keeping local-only history {}/{}", utf8_name(folder), utf8_lossy(name));
            continue;
        }
        delete_or_fail(entry.path);
    }
}

void remove_local_yaml_files(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code entry_ec;
        fs::file_type type = it->symlink_status(entry_ec).type();
        if (entry_ec || type == fs::file_type::symlink) continue;
        std::string name = it->path().filename().native();
        if (is_real_folder(type)) {
            if (name != ".git") remove_local_yaml_files(it->path());
        } else if (ends_with(name, kLocalYamlSuffix)) {
            // A file that stays is not worth failing a sign-out.
            remove_below(folder, it->path().filename(), RemoveFolders::Never, entry_ec);
        }
    }
}

std::error_code delete_entry(const fs::path& path) {
    // By descriptors from the entry's folder: a folder's contents are walked
    // without a path, so a link put in place meanwhile is removed as a link.
    std::error_code ec;
    remove_path_below(path.parent_path(), path, RemoveFolders::WithContents, ec);
    return ec && !is_gone(ec) ? ec : std::error_code();
}

void purge_account_folder(const fs::path& data_dir, std::string_view id, const AccountPurgeOptions& options) {
    if (!is_purgeable_account_folder(data_dir, id)) {
        throw Error("refusing to purge a non-account-id path segment: " + debug_quoted(id));
    }
    if (options.keep_local_only) {
        check_kept_mirror_ids(options.keep_mirror_ids);
        check_kept_mirror_ids(options.keep_scope_mirrors);
    }
    static const std::vector<std::string> kNone;
    const auto& keep_mirror_ids = options.keep_local_only ? options.keep_mirror_ids : kNone;
    const auto& keep_scope_mirrors = options.keep_local_only ? options.keep_scope_mirrors : kNone;

    // account_root_dir refuses "_local" (it names accounts only); the id was
    // checked above by the stricter rule of this purge.
    fs::path root = id == kLocalFolder ? data_dir / kUsersFolder / kLocalFolder : account_root_dir(data_dir, id);
    // A link in place of the account folder is not walked: emptying it would
    // empty whatever folder it points to.
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(root, ec))) {
        fail_read(root, std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
    auto entries = list_entries(root);
    if (!entries) return;

    for (const Entry& entry : *entries) {
        std::string name = utf8_name(entry.path);
        if (is_database_file(name) || name == kSnapshotName || name == "ssh") continue;
        if (name == "mcp" && !options.remove_local_histories) continue;
        bool mirror = (name == kWorkspaceMirrorFolder || name == kScopeMirrorFolder) && is_real_folder(entry.type);
        if (mirror) {
            const auto& keep = mirror_keep_list(name, keep_mirror_ids, keep_scope_mirrors);
            if (!options.remove_local_histories) {
                auto kept = purge_mirror_folder(entry.path, keep);
                if (!kept.empty()) log::warn(kSyncLog, "sign-out: keeping {} git repositories in {}", kept.size(), name);
                continue;
            }
            if (!keep.empty()) {
                purge_mirror_histories(entry.path, keep);
                continue;
            }
        }
        delete_or_fail(entry.path);
    }

    fs::path db_path = root / kDbFileName;
    if (!fs::exists(db_path, ec)) return;
    // An encrypted database cannot be opened without its key; it stays whole.
    if (sidecar_exists(db_path)) return;
    try {
        if (options.keep_local_only) {
            purge_account_tables(db_path, make_signout_keep_set().get());
        } else {
            purge_account_tables(db_path);
        }
    } catch (const Error& e) {
        log::warn(kSyncLog, "sign-out: keeping {} whole, could not clear it: {}", utf8_path(db_path), e.text());
        // Answering success here would tell the user the data is gone while
        // the database still holds it.
        throw;
    }
}

}  // namespace zolvet::sync
