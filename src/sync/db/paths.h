// The account folders under the application data folder and the device file.
//
//   <data>/device.json                    last signed-in account (a hint for start-up)
//   <data>/.pre-account-root-purged       the old root layout was purged once
//   <data>/users/_local/zolvet.db         the signed-out data
//   <data>/users/<account id>/zolvet.db   one account's database (+ -wal, -shm)
//   ... zolvet.db.keyparams               present while the database is encrypted
//   ... zolvet.db.copying                 an unfinished cross-volume copy
//   ... zolvet.db.copied                  a finished copy whose source may still exist
//   <data>/users/<account id>/.handoff-in-progress
//
// An account id becomes a folder name, so only an id that is one safe path
// component is accepted (see is_safe_account_id).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sync/db/sync_db.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::sync {

inline constexpr std::string_view kUsersFolder = "users";
inline constexpr std::string_view kLocalFolder = "_local";
inline constexpr std::string_view kDbFileName = "zolvet.db";
inline constexpr std::string_view kDeviceFileName = "device.json";
// device.json holds one user name; a larger one is read as missing.
inline constexpr std::size_t kDeviceFileReadLimit = 16 * 1024;
inline constexpr std::string_view kPurgeMarkerName = ".pre-account-root-purged";
// Recorded once the modes older versions left below users/ were tightened.
inline constexpr std::string_view kTightenedMarkerName = ".account-modes-tightened";
inline constexpr std::string_view kHandoffMarkerName = ".handoff-in-progress";

// True when `id` can name an account folder: not empty, not ".", ".." or
// "_local", and without "/", "\" or NUL. Folders of older versions may
// have any such name; account_root_dir reaches them.
bool is_safe_account_id(std::string_view id);
// Whether `name` is a plain folder name wherever the data folder may be
// copied: not empty, "." or "..", no "/", "\" or ":", no control character
// (C0, DEL, C1), not ending with a dot or a blank.
bool is_plain_folder_name(std::string_view name);
// The one rule for an account id taken from outside, by sign-in, the
// database switch, the hand-off and the purge: a safe id that is a plain
// folder name, so every account a device signs in to can be purged again.
bool is_account_id(std::string_view id);
// Throws Error("invalid account id ...") unless is_account_id(id).
void check_account_id(std::string_view id);

// <data>/users/<account id>. Creates nothing; never substitutes "_local".
// Throws for an unsafe id.
std::filesystem::path account_root_dir(const std::filesystem::path& data_dir, std::string_view account_id);
// <data>/users/<account id or "_local">/zolvet.db. Creates nothing. Throws
// for an unsafe id.
std::filesystem::path account_db_path(const std::filesystem::path& data_dir, const SyncTarget& target);

// The folder of the account whose database is configured ("_local" when
// SyncDb is not registered, poisoned, unconfigured or signed out), created
// with its parents. Throws "App data path unavailable: ..." or
// "Failed to create account directory: ...".
std::filesystem::path current_account_dir(lib::App& app);

// <account folder>/<relative> (our folders below it, such as "ssh", "mcp"
// or "terminal"), once none of them that exists is a link: a link is
// refused, never followed, so nothing written or removed there acts
// elsewhere. Creates nothing below the account folder; a missing folder or
// a file in a folder's place is left to the caller's own failure. Throws
// "Failed to open account folder <relative>: Too many levels of symbolic links".
std::filesystem::path current_account_subdir(lib::App& app, const std::filesystem::path& relative);

// Writes device.json through a private temporary and a rename: {"lastUserId": id}
// pretty-printed with two spaces, or {} without an id. Throws
// "device.json path has no parent dir", "device.json dir create failed: ...",
// "device.json write failed: ..." or "device.json swap failed: ...".
void write_device_json(const std::filesystem::path& data_dir, const std::optional<std::string>& last_user_id);
// The lastUserId of device.json; nullopt on any failure (missing, not JSON,
// duplicate keys, wrong types) and for null.
std::optional<std::string> read_device_last_user(const std::filesystem::path& data_dir);

// Files beside a database file.
std::filesystem::path sidecar_path(const std::filesystem::path& db_path);         // <db>.keyparams
std::filesystem::path copying_marker_path(const std::filesystem::path& db_path);  // <db>.copying
std::filesystem::path copied_marker_path(const std::filesystem::path& db_path);   // <db>.copied
// True when the keyparams sidecar exists (the database is encrypted).
bool sidecar_exists(const std::filesystem::path& db_path);
// Deletes the sidecar; a failure is ignored (the caller does not look).
void remove_sidecar(const std::filesystem::path& db_path) noexcept;

}  // namespace zolvet::sync
