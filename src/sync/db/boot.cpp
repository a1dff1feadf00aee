#include "sync/db/boot.h"

#include <fcntl.h>
#include <sqlcipher/sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <system_error>
#include <vector>

#include "core/atomic_file.h"
#include "core/bounded_read.h"
#include "core/c_text.h"
#include "core/json.h"
#include "core/log.h"
#include "core/remove_below.h"
#include "core/secret_bytes.h"
#include "core/unique_fd.h"
#include "lib/app.h"
#include "sync/db/crypto_rewrite.h"
#include "sync/db/paths.h"
#include "sync/db/private_files.h"
#include "sync/db/schema.h"

namespace zolvet::sync {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLog = "zolvet::sync";

// Steps 1-2 of the opener: the file alone, no key, pragmas or migrations.
Connection open_file(const fs::path& db_path) {
    if (!sqlcipher_version()) {
        throw Error("open " + db_path.string() +
                    " failed: the linked SQLite library is not SQLCipher (PRAGMA cipher_version has no answer)");
    }
    // SQLite creates a missing file readable by everyone and gives its -wal
    // and -shm files the same mode; made here first, all three stay private.
    std::error_code ignored;  // a failure shows in the open below
    precreate_private_file(db_path, ignored);
    try {
        return Connection::open(db_path);
    } catch (const Error& e) {
        throw Error("open " + db_path.string() + " failed: " + e.text());
    }
}

// "PRAGMA key = '<key>'" built in a wiped buffer: the key text is secret.
void apply_key(Connection& conn, std::string_view key_text) {
    constexpr std::string_view head = "PRAGMA key = '";
    std::size_t quotes = 0;
    for (char c : key_text) quotes += c == '\'' ? 1 : 0;
    SecretBytes sql(head.size() + key_text.size() + quotes + 1);
    auto* out = reinterpret_cast<char*>(sql.data());
    std::size_t n = 0;
    for (char c : head) out[n++] = c;
    for (char c : key_text) {
        if (c == '\'') out[n++] = '\'';
        out[n++] = c;
    }
    out[n++] = '\'';
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(conn.handle(), out, static_cast<int>(n), &raw, nullptr);
    if (rc == SQLITE_OK && raw) {
        rc = sqlite3_step(raw);
        while (rc == SQLITE_ROW) rc = sqlite3_step(raw);
    }
    std::string message = rc == SQLITE_DONE || rc == SQLITE_OK ? std::string() : sqlite3_errmsg(conn.handle());
    sqlite3_finalize(raw);
    if (!message.empty()) throw Error("keying failed: " + message);
}

// A file of ours (a link as itself) by its folder's descriptor.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    remove_file_of_ours(p, ec);
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    fs::path out = path;
    out += std::string(suffix);
    return out;
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Flushes a folder's entries (a rename or an unlink in it) to disk; a
// failure is only logged.
void sync_folder_quietly(const fs::path& dir) {
    UniqueFd fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!fd || ::fsync(fd.get()) != 0) {
        log::warn(kLog, "sync: could not flush the folder {} to disk: {}", dir.string(),
                  std::generic_category().message(errno));
    }
}

// A hand-off moves only the signed-out database into an account's folder,
// so a copy marker means something only beside an account's database, and
// then only about <data>/users/_local/zolvet.db of the same data folder.
// Any program of the user's may plant one: whatever it says beyond that is
// not trusted. The signed-out database a marker beside `db_path` may speak
// of, or nullopt when none may.
std::optional<fs::path> handoff_source_for(const fs::path& db_path) {
    const fs::path account = db_path.parent_path();
    const fs::path users = account.parent_path();
    if (db_path.filename() != kDbFileName || users.filename() != kUsersFolder) return std::nullopt;
    if (!is_safe_account_id(account.filename().native())) return std::nullopt;  // "_local" too
    return users / std::string(kLocalFolder) / std::string(kDbFileName);
}

// A marker's text, read as a file of ours: a link, a FIFO, a folder or a
// file larger than a path reads as no marker.
std::optional<std::string> marker_text(const fs::path& marker) {
    constexpr std::size_t kMarkerReadLimit = 64 * 1024;
    try {
        return read_bounded_file(marker, kMarkerReadLimit, FileLinks::Refuse);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Whether a marker's text names `source` (written as an absolute path).
bool names_source(std::string_view text, const fs::path& source) {
    if (text.empty() || holds_nul(text)) return false;
    const fs::path named(text);
    return named.is_absolute() && named.lexically_normal() == fs::absolute(source).lexically_normal();
}

bool is_regular_file_of_ours(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(p, ec));
}

// True when the file opens and reads as a database without any key.
bool readable_without_key(const fs::path& db_path) {
    try {
        Connection probe = open_file(db_path);
        probe.query_one<std::int64_t>("SELECT COUNT(*) FROM sqlite_master");
        return true;
    } catch (const Error&) {
        return false;
    }
}

}  // namespace

Connection open_sync_connection(const fs::path& db_path, std::optional<std::string_view> key_text) {
    Connection conn = open_file(db_path);
    if (key_text) apply_key(conn, *key_text);
    struct Step {
        std::string_view name, value, failure;
    };
    constexpr Step kPragmas[] = {
        {"journal_mode", "WAL", "WAL failed: "},
        {"foreign_keys", "ON", "foreign_keys failed: "},
        {"synchronous", "NORMAL", "synchronous failed: "},
    };
    for (const Step& s : kPragmas) {
        try {
            conn.set_pragma(s.name, s.value);
        } catch (const Error& e) {
            throw Error(std::string(s.failure) + e.text());
        }
    }
    run_migrations(conn);
    return conn;
}

bool finish_completed_copy(const fs::path& db_path) {
    const fs::path marker = copied_marker_path(db_path);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(marker, ec))) return false;
    const std::optional<fs::path> source = handoff_source_for(db_path);
    const std::optional<std::string> text = marker_text(marker);
    if (source && text && names_source(*text, *source) && is_regular_file_of_ours(db_path)) {
        // The copy (with its side files) was whole and on disk before the
        // marker said so: the source is a second copy of the same data.
        if (!remove_file_of_ours(*source, ec) && ec) {
            log::warn(kLog,
                      "sync: {} was moved whole, but its source {} could not be deleted ({}) — trying again at "
                      "the next start",
                      db_path.string(), source->string(), ec.message());
            return true;
        }
        remove_quietly(with_suffix(*source, "-wal"));
        remove_quietly(with_suffix(*source, "-shm"));
        sync_folder_quietly(source->parent_path());
        log::info(kLog, "sync: finished the interrupted move of {} into {}", source->string(), db_path.string());
    } else {
        log::warn(kLog, "sync: the finished-copy marker beside {} names no hand-off source — removing it",
                  db_path.string());
    }
    remove_quietly(marker);
    remove_quietly(copying_marker_path(db_path));
    sync_folder_quietly(db_path.parent_path());
    return true;
}

void finish_completed_copies(const fs::path& data_dir) {
    std::error_code ec;
    for (fs::directory_iterator it(data_dir / kUsersFolder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (!it->is_directory(kind) || it->is_symlink(kind)) continue;
        finish_completed_copy(it->path() / kDbFileName);
    }
}

void discard_stale_copy(const fs::path& db_path) {
    if (finish_completed_copy(db_path)) return;
    fs::path marker = copying_marker_path(db_path);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(marker, ec))) return;
    // The copy beside the marker is only discarded while the database it
    // was copied from is still there: then nothing is lost. The marker is
    // empty or names that source.
    const std::optional<fs::path> source = handoff_source_for(db_path);
    const std::optional<std::string> text = marker_text(marker);
    if (!source || !text || !(text->empty() || names_source(*text, *source)) || !is_regular_file_of_ours(*source)) {
        log::warn(kLog, "sync: the copy marker beside {} belongs to no hand-off into it — removing only the marker",
                  db_path.string());
        remove_quietly(marker);
        return;
    }
    log::warn(kLog,
              "sync: {} has a stale .copying marker beside it (a prior cross-volume hand-off copy was interrupted) — "
              "discarding the partial file so this does not get stuck reopening it; the hand-off's own source is "
              "never deleted until after that copy is size-verified and marked whole (copy_then_delete), so no data "
              "is lost",
              db_path.string());
    remove_quietly(db_path);
    remove_quietly(with_suffix(db_path, "-wal"));
    remove_quietly(with_suffix(db_path, "-shm"));
    remove_quietly(marker);
}

void purge_pre_account_root(const fs::path& data_dir) {
    // By descriptors below the data folder: a link where one of these
    // folders belongs is the user's, and nothing through it is removed.
    std::error_code ec;
    const std::vector<std::string> top = names_below(data_dir, {}, ec);
    for (std::string_view name : {std::string_view("vault.snapshot.json"), std::string_view("passkey-activity.jsonl")}) {
        for (const std::string& entry : top) {
            if (entry.rfind(name, 0) == 0) remove_below(data_dir, entry, RemoveFolders::Never, ec);
        }
    }
    for (std::string_view folder : {"certs", "scripts", "temp/responses", "temp/history", "temp/workspace-tabs"}) {
        remove_below(data_dir, folder, RemoveFolders::WithContents, ec);
    }
    for (const std::string& entry : names_below(data_dir, "extensions", ec)) {
        for (std::string_view name : {"storage.json", "boards"}) {
            remove_below(data_dir, fs::path("extensions") / entry / name, RemoveFolders::WithContents, ec);
        }
    }
    precreate_private_file(data_dir / kPurgeMarkerName, ec);
    if (ec) {
        log::warn(kLog,
                  "sync: could not record the pre-account-root purge marker (it will re-run next launch): {}",
                  ec.message());
    }
}

SyncTarget pick_boot_target(const fs::path& data_dir) {
    if (auto last = read_device_last_user(data_dir)) {
        // An id that cannot be a folder name is ignored like a missing file.
        if (is_safe_account_id(*last) && is_file(account_db_path(data_dir, *last))) return *last;
    }
    std::error_code ec;
    for (fs::directory_iterator it(data_dir / kUsersFolder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name == kLocalFolder) continue;
        if (!is_safe_account_id(name)) continue;
        if (is_file(it->path() / kDbFileName) && fs::exists(it->path() / kHandoffMarkerName)) return name;
    }
    return std::nullopt;
}

BootResult boot_sync_db(const std::optional<fs::path>& data_dir) {
    BootResult result;
    if (!data_dir || data_dir->empty()) {
        log::error(kLog, "sync: app data dir unavailable: {}", "no local data folder is known");
        result.db = std::make_shared<SyncDb>();
        return result;
    }
    std::error_code ec;
    create_private_dirs(*data_dir, ec);
    if (ec) log::error(kLog, "sync: app data dir create failed: {}", ec.message());
    // Older versions left the folder and its own files readable by every
    // local user (device.json names the last account).
    make_dir_private(*data_dir, ec);
    for (std::string_view name : {kDeviceFileName, kPurgeMarkerName, kTightenedMarkerName}) {
        make_file_private(*data_dir / name, ec);
    }

    if (!fs::exists(*data_dir / kPurgeMarkerName, ec)) purge_pre_account_root(*data_dir);
    // Account data written by older versions was readable by every local
    // user. The walk over every file is a repair made once and recorded: a
    // start does no work per file. users/ itself stays private at every
    // start, which keeps every other user out of what lies below it.
    make_dir_private(*data_dir / kUsersFolder, ec);
    if (!fs::exists(*data_dir / kTightenedMarkerName, ec)) {
        tighten_private_tree(*data_dir / kUsersFolder);
        precreate_private_file(*data_dir / kTightenedMarkerName, ec);
        if (ec) log::warn(kLog, "sync: could not record that account modes were tightened: {}", ec.message());
    }
    // Before a target is chosen: a copy that was finished and marked so is
    // the data now, whichever account opens, so its source goes first.
    finish_completed_copies(*data_dir);

    SyncTarget target = pick_boot_target(*data_dir);
    fs::path db_path = account_db_path(*data_dir, target);
    create_private_dirs(db_path.parent_path(), ec);
    if (ec) log::error(kLog, "sync: db parent dir create failed: {}", ec.message());

    Connection conn;
    if (prepare_account_db_open(db_path)) {
        result.locked = true;
    } else {
        try {
            conn = open_sync_connection(db_path);
        } catch (const Error& e) {
            log::error(kLog, "sync: db open failed ({}): {}", db_path.string(), e.text());
        }
    }

    result.target = target;
    result.db = std::make_shared<SyncDb>(SyncDbState{db_path, target, std::move(conn)});
    return result;
}

bool prepare_account_db_open(const fs::path& db_path) {
    discard_stale_copy(db_path);
    // Nothing rewrites the file yet: whatever a rewrite left is from a crash.
    clear_interrupted_rewrite(db_path);
    if (!sidecar_exists(db_path)) return false;
    if (is_file(db_path) && readable_without_key(db_path)) {
        log::warn(kLog, "sync: stale keyparams sidecar over a plaintext db — removing (interrupted enable)");
        remove_sidecar(db_path);
        return false;
    }
    log::info(kLog, "sync: db is encrypted and locked");
    return true;
}

std::string describe_boot_result(const std::optional<SyncTarget>& boot) {
    if (!boot) return "None";
    if (!*boot) return "Some(Local)";
    return "Some(Account(" + to_compact(Json(**boot)) + "))";
}

std::optional<SyncTarget> init_sync_at_boot(lib::App& app) {
    std::optional<fs::path> data_dir;
    if (!app.paths().data_dir.empty()) data_dir = app.paths().data_dir;
    BootResult boot = boot_sync_db(data_dir);
    if (boot.locked) {
        try {
            app.emit("sync:locked", Json::object());
        } catch (const std::exception& e) {
            // The interface may not be listening yet; start-up goes on.
            log::debug(kLog, "sync: could not emit sync:locked: {}", e.what());
        }
    }
    app.states().manage(boot.db);
    return boot.target;
}

}  // namespace zolvet::sync
