// An account's folder at sign-out: its local git histories (one repository
// per workspace or scope in `workspace-mirror` and `scope-mirror`, written by
// the git integration) and the purge that empties the folder while keeping
// what must survive a sign-out.
//
// Every walk here judges an entry by the directory entry itself: links are
// never followed (a link is deleted as a link, its target stays), read-only
// entries are deleted too, and an entry that is already gone counts as
// deleted. Names that reach the interface or an error are UTF-8, invalid
// bytes replaced by U+FFFD.
//
// Called on the command-dispatch thread by the account folder commands; no
// lock is taken and nothing coordinates with the git integration's writes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zolvet::sync {

inline constexpr std::string_view kWorkspaceMirrorFolder = "workspace-mirror";
inline constexpr std::string_view kScopeMirrorFolder = "scope-mirror";

// The refusal of a purge (and of the histories listing) without an account id.
inline constexpr std::string_view kPurgeNeedsAccountId =
    "account_data_purge requires an explicit account id; refusing to purge whichever account happens to be open";

// A real folder (not a link) holding a real folder `.git`. A `.git` file (a
// linked work tree) or link does not count; any failure reads as false.
bool is_git_repository_folder(const std::filesystem::path& path);

// The names of the repository folders directly inside `folder`, sorted by
// their UTF-8 bytes. A folder that cannot be listed, or is a link, gives an
// empty list; entries that cannot be read are skipped.
std::vector<std::string> list_mirror_repositories(const std::filesystem::path& folder);

// Whether `id` names exactly one folder inside `users`: not empty, "." or
// "..", no "/", "\" or ":", no control character (a NUL would shorten the
// name on its way to the file system), not ending with a dot or a blank.
// `_local`, the signed-out folder, is accepted.
bool is_plain_account_folder_name(std::string_view id);
// A plain account folder name, or the name of a folder that is there under
// `users` and that an older version's sign-in made (one safe folder name).
bool is_purgeable_account_folder(const std::filesystem::path& data_dir, std::string_view id);

// `text` in double quotes with '"' and '\' escaped and control characters
// written as escapes, for ids and names quoted in refusals.
std::string debug_quoted(std::string_view text);

// Throws Error("refusing to keep a non-workspace-id mirror folder: " + the
// first name that is not 1 to 128 of A-Z, a-z, 0-9, "-", "_", quoted).
void check_kept_mirror_ids(const std::vector<std::string>& names);

// The keep list of a mirror folder: `keep_scope_mirrors` for
// "scope-mirror", `keep_mirror_ids` for "workspace-mirror", else empty.
const std::vector<std::string>& mirror_keep_list(std::string_view entry_name,
                                                 const std::vector<std::string>& keep_mirror_ids,
                                                 const std::vector<std::string>& keep_scope_mirrors);

// Keeps every repository and every real folder named in `keep` (each losing
// its ".local.yaml" files), deletes everything else in `folder`; answers the
// kept names sorted by bytes (empty for a missing folder). Throws
// "failed to read <folder>: ..." or "failed to purge <entry>: ...".
std::vector<std::string> purge_mirror_folder(const std::filesystem::path& folder,
                                             const std::vector<std::string>& keep);

// Keeps only the real folders named in `keep`, untouched (a warning record
// each); deletes everything else, repositories included. Same errors.
void purge_mirror_histories(const std::filesystem::path& folder, const std::vector<std::string>& keep);

// Deletes the files ending in ".local.yaml" below `folder`, at any depth,
// except inside `.git` folders and below links. Never fails.
void remove_local_yaml_files(const std::filesystem::path& folder);

// Deletes one entry without following links: a real folder with everything
// below it, a file or a link by itself. An entry already gone is success.
std::error_code delete_entry(const std::filesystem::path& path);

struct AccountPurgeOptions {
    bool keep_local_only = false;  // mode KeepLocalOnly instead of Everything
    bool remove_local_histories = false;
    std::vector<std::string> keep_mirror_ids;     // workspace-mirror, only with keep_local_only
    std::vector<std::string> keep_scope_mirrors;  // scope-mirror, only with keep_local_only
};

// Empties <data>/users/<id> but for the database files, vault.snapshot.json,
// ssh, mcp (unless remove_local_histories) and the pruned mirror folders,
// then clears the database's tables unless it is encrypted. The id and the
// keep lists are checked before anything is deleted; a link in place of the
// account folder is refused, not walked. Throws Error with the
// refusal, "failed to read ...", "failed to purge ...", a mirror routine's
// error or the table purge's error; nothing is rolled back.
void purge_account_folder(const std::filesystem::path& data_dir, std::string_view id,
                          const AccountPurgeOptions& options);

}  // namespace zolvet::sync
