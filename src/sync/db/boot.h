// Opening account database files: the one opener (open_sync_connection),
// the start-up step that picks, opens and registers the account database
// (init_sync_at_boot), and the clean-up of an interrupted cross-volume copy.
// Runs on the main thread during setup; open_sync_connection also on any
// thread that needs a private connection (purge, encryption, hand-off).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sync/db/sync_db.h"
#include "sync/db/sqlite.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::sync {

// Opens an account database file: read-write, created when missing, URI
// names, no SQLite mutex, extended codes, 5 s busy timeout; then the key
// (when given: "PRAGMA key = '<key text>'" as the first statement), then
// journal_mode WAL, foreign_keys ON, synchronous NORMAL, then the
// migrations. Throws Error: "open <path> failed: ...", "keying failed: ...",
// "WAL failed: ...", "foreign_keys failed: ...", "synchronous failed: ..." or
// the migration runner's text. Refuses to open at all when the linked
// library is not SQLCipher.
Connection open_sync_connection(const std::filesystem::path& db_path,
                                std::optional<std::string_view> key_text = std::nullopt);

// A cross-volume move ends in two marked states: "<db>.copying" while the
// copy may be partial, "<db>.copied" (holding the source's path) once the
// copy and its side files were whole, checked and on disk and only the
// source's deletion may be left.
//
// When "<db>.copied" exists: deletes the source it names (with its -wal and
// -shm files) and then the marker; true. When the source cannot be deleted
// the marker stays for the next start. Otherwise false.
bool finish_completed_copy(const std::filesystem::path& db_path);
// finish_completed_copy for the database of every folder under <data>/users.
void finish_completed_copies(const std::filesystem::path& data_dir);
// Finishes a completed copy (above); else, when "<db>.copying" exists: logs,
// then deletes the database file, its -wal and -shm files and the marker
// (each failure ignored). Otherwise nothing.
void discard_stale_copy(const std::filesystem::path& db_path);

// What every open of an account database file does first, at start-up and
// on an account switch: discards a stale copy, clears what an interrupted
// encryption rewrite left, and drops a key sidecar left over a plaintext
// file by an interrupted enable. True when the file is encrypted: it then
// stays closed until it is unlocked.
bool prepare_account_db_open(const std::filesystem::path& db_path);

// Deletes once per installation what older versions kept directly in the
// data folder, then writes the marker .pre-account-root-purged.
void purge_pre_account_root(const std::filesystem::path& data_dir);

// device.json's account when its database exists; else the first account
// folder holding zolvet.db and .handoff-in-progress; else the signed-out data.
SyncTarget pick_boot_target(const std::filesystem::path& data_dir);

// The start-up step: registers SyncDb in the app's managed states and
// answers the chosen target, or nullopt when the data folder is unavailable
// (SyncDb then has no database configured). Emits "sync:locked" with {} for
// an encrypted database. Never throws for file or database failures: they
// are logged and leave the connection closed.
std::optional<SyncTarget> init_sync_at_boot(lib::App& app);

// The boot result for a log record: "None", "Some(Local)" or
// "Some(Account(\"<id>\"))".
std::string describe_boot_result(const std::optional<SyncTarget>& boot);

// The same work without an App (nullopt data_dir: the folder is unknown).
// The caller registers `db` and emits "sync:locked" when `locked`.
struct BootResult {
    std::optional<SyncTarget> target;  // nullopt: no database configured
    std::shared_ptr<SyncDb> db;
    bool locked = false;
};
BootResult boot_sync_db(const std::optional<std::filesystem::path>& data_dir);

}  // namespace zolvet::sync
