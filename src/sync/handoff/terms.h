// Shared words of the device hand-off: the tables it brings over, the
// preference keys it keeps in device_prefs, and the folders it works in.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace zolvet::handoff {

// Every loop of the hand-off walks the tables in this order.
inline constexpr std::array<std::string_view, 8> kHandoffTables = {
    "workspaces",     "collections",    "requests",     "environments",
    "variable_scopes", "schema_folders", "schema_items", "extension_documents"};
// The first seven are the workspace tables.
inline constexpr std::size_t kWorkspaceTableCount = 7;
inline constexpr std::string_view kDocumentsTable = "extension_documents";

inline constexpr std::string_view kDeclinePrefKey = "local_handoff_declined";
inline constexpr std::string_view kJsClaimPrefPrefix = "local_handoff_js_claimed:";
inline constexpr std::string_view kAdoptedPrefPrefix = "local_handoff_adopted:";
// Every key the hand-off itself writes begins so.
inline constexpr std::string_view kHandoffPrefPrefix = "local_handoff_";

inline constexpr std::string_view kLogTarget = "zolvet::handoff";

// "personal:<account id>": the scope of every preference row the hand-off
// reads or writes.
inline std::string personal_scope(std::string_view account_id) { return "personal:" + std::string(account_id); }

// <data>/backups/<account id>/local-handoff
std::filesystem::path backup_root(const std::filesystem::path& data_dir, std::string_view account_id);

// The path as SQLite's ATTACH gets it: text, whatever is not valid UTF-8
// replaced by U+FFFD.
std::string path_text_lossy(const std::filesystem::path& path);

}  // namespace zolvet::handoff
