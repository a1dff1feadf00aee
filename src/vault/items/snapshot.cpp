/*
 * Turns one vault scope's meta and item rows into compact JSON and back, and keeps that JSON on
 * disk beside the account database. A refresh reads the rows through a connection, serializes
 * them, copies the file already there to the .bak name and then renames the new bytes into place.
 * Refreshes share g_snapshot_files, taken while the database is still held, so files land in the
 * order the rows were read. Loading runs the other way: a bounded read, a JSON parse, then row
 * structs. Read and write failures of a refresh are logged, since the vault change it follows is
 * already committed.
 */
#include "vault/items/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/remove_below.h"
#include "core/atomic_file.h"
#include "core/bounded_read.h"
#include "core/error.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "lib/args.h"
#include "sync/db/paths.h"
#include "sync/db/private_files.h"
#include "vault/crypto/device_scope.h"
#include "vault/crypto/json_detail.h"
#include "vault/session/meta.h"

namespace zolvet::vault {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "zolvet::vault";

// Orders the writes of the snapshot files in the process. Taken while the
// account database is held (never the other way round), so a refresh that
// writes after releasing the database still writes before any later one.
std::mutex g_snapshot_files;

// Position is meaning here: row_object names value i of an array row after entry i, so value 2
// becomes "version". Moving an entry changes how array rows are read. The order is also the one
// put_meta writes.
constexpr std::string_view kMetaKeys[] = {
    "workspace_id", "vault_id", "version",  "kdf",        "sync_default", "bridge_enabled", "bridge_token_hash",
    "passkeys_enabled", "passkey_approval", "settings_extra", "updated_at", "rev", "version_ctr", "server_seq"};
// The same rule holds for item rows, with 15 values in the order put_item writes them.
constexpr std::string_view kItemKeys[] = {"id",        "workspace_id", "vault_id",   "item_type", "name",
                                          "idx",       "favorite",     "sync_mode",  "created_at", "nonce",
                                          "data",      "updated_at",   "version",    "deleted",   "server_seq"};

// Takes the bare number as an errno value, so the text is the generic category's whatever category
// the exception carried.
std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// ---- writer ------------------------------------------------------------------

void put_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    // Bytes from `run` up to i are still to be copied. Plain bytes only extend the run; an escaped
    // one flushes it and starts the next run after itself. For a"b the quote at i = 1 appends a,
    // sets run to 2 and adds \", and the final append brings b.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because a negative char would compare below 0x20: UTF-8 bytes from 0x80 up
        // must pass through unescaped.
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

// Appends one JSON object to a shared buffer: the constructor opens the brace and the destructor
// closes it. The writer must go out of scope before anything that follows the object is appended,
// which put_meta and put_item ensure by returning.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
    ~ObjectWriter() { out_.push_back('}'); }

    void text(std::string_view key, std::string_view value) { put_string(*begin(key), value); }
    // An absent value is written as null rather than left out, so the key is there either way.
    void nullable_text(std::string_view key, const std::optional<std::string>& value) {
        if (value) text(key, std::string_view(*value));
        else begin(key)->append("null");
    }
    void integer(std::string_view key, std::int64_t value) { begin(key)->append(fmt::format("{}", value)); }
    void integer(std::string_view key, const std::optional<std::int64_t>& value) {
        if (value) integer(key, *value);
        else begin(key)->append("null");
    }
    void flag(std::string_view key, bool value) { begin(key)->append(value ? "true" : "false"); }

private:
    // Writes the separating comma, the key and the colon, then hands back the buffer; the caller
    // must append exactly one value next.
    std::string* begin(std::string_view key) {
        if (!first_) out_.push_back(',');
        first_ = false;
        put_string(out_, key);
        out_.push_back(':');
        return &out_;
    }
    std::string& out_;
    bool first_ = true;
};

void put_meta(std::string& out, const VaultMetaRow& m) {
    ObjectWriter w(out);
    w.text("workspace_id", m.workspace_id);
    w.text("vault_id", m.vault_id);
    w.integer("version", m.version);
    w.nullable_text("kdf", m.kdf);
    w.text("sync_default", m.sync_default);
    w.flag("bridge_enabled", m.bridge_enabled);
    w.nullable_text("bridge_token_hash", m.bridge_token_hash);
    w.flag("passkeys_enabled", m.passkeys_enabled);
    w.text("passkey_approval", m.passkey_approval);
    w.text("settings_extra", m.settings_extra);
    w.integer("updated_at", m.updated_at);
    w.integer("rev", m.rev);
    w.integer("version_ctr", m.version_ctr);
    w.integer("server_seq", m.server_seq);
}

void put_item(std::string& out, const VaultItemRow& r) {
    ObjectWriter w(out);
    w.text("id", r.id);
    w.text("workspace_id", r.workspace_id);
    w.text("vault_id", r.vault_id);
    w.text("item_type", r.item_type);
    w.text("name", r.name);
    w.text("idx", r.idx);
    w.flag("favorite", r.favorite);
    w.text("sync_mode", r.sync_mode);
    w.text("created_at", r.created_at);
    w.nullable_text("nonce", r.nonce);
    w.nullable_text("data", r.data);
    w.integer("updated_at", r.updated_at);
    w.integer("version", r.version);
    w.flag("deleted", r.deleted);
    w.integer("server_seq", r.server_seq);
}

// ---- reader ------------------------------------------------------------------

// A row given as an array of its values becomes the object of its keys.
template <std::size_t N>
Json row_object(const Json& value, const std::string_view (&keys)[N], std::string_view record) {
    // Anything but an array passes through unchanged, so an object or a wrong type is judged by
    // the row parser that receives it.
    if (!value.is_array()) return value;
    // A positional row has no names to tell a missing value by, so the count must be exact: 13
    // meta values give "invalid length 13, expected struct VaultMetaRow with 14 elements in struct
    // VaultMetaRow".
    if (value.size() != N) {
        throw Error(fmt::format("invalid length {}, expected {} with {} elements in {}", value.size(), record, N,
                                record));
    }
    Json out = Json::object();
    for (std::size_t i = 0; i < N; ++i) out[std::string(keys[i])] = value[i];
    return out;
}

VaultSnapshot snapshot_from_json(const Json& top) {
    // Both point into `top`, which the caller keeps alive for the whole call.
    const Json* meta = nullptr;
    const Json* items = nullptr;
    if (top.is_array()) {
        if (top.size() != 2) {
            throw Error(fmt::format("invalid length {}, expected struct VaultSnapshot with 2 elements", top.size()));
        }
        meta = &top[0];
        items = &top[1];
    } else if (top.is_object()) {
        auto m = top.find("meta");
        auto i = top.find("items");
        if (m == top.end()) throw Error("missing field `meta`");
        if (i == top.end()) throw Error("missing field `items`");
        meta = &*m;
        items = &*i;
    } else {
        throw Error(fmt::format("invalid type: {}, expected struct VaultSnapshot", describe_json_kind(top)));
    }
    VaultSnapshot out;
    out.meta = meta_row_from_json(row_object(*meta, kMetaKeys, "struct VaultMetaRow"));
    if (!items->is_array()) {
        throw Error(fmt::format("invalid type: {}, expected a sequence", describe_json_kind(*items)));
    }
    out.items.reserve(items->size());
    for (const Json& item : *items)
        out.items.push_back(item_row_from_json(row_object(item, kItemKeys, "struct VaultItemRow")));
    return out;
}

// The target with the last extension of its file name replaced by `extension`.
fs::path with_extension(const fs::path& target, std::string_view extension) {
    // replace_extension supplies the dot and touches only the last suffix: vault.snapshot.json
    // with "json.bak" becomes vault.snapshot.json.bak. That is why callers repeat "json" in the
    // extension they pass.
    fs::path out = target;
    out.replace_extension(std::string(extension));
    return out;
}

// The whole content, or nullopt with `ec` set when it cannot be opened or
// read. Our own file: never read through a link, and a FIFO or device in
// its place is refused at once ("not a regular file").
std::optional<std::string> read_whole_file(const fs::path& path, std::error_code& ec) {
    try {
        // Only a system_error is turned into a code; any other exception goes on to the caller.
        return read_bounded_file(path, kDataFileReadLimit, FileLinks::Refuse);
    } catch (const std::system_error& e) {
        ec = e.code();
        return std::nullopt;
    }
}

}  // namespace

std::string serialize_vault_snapshot(const VaultSnapshot& snapshot) {
    std::string out;
    // A starting size of 512 bytes plus 512 for each item, so 3 items reserve 2048; longer rows
    // just make the string grow.
    out.reserve(512 + snapshot.items.size() * 512);
    out += "{\"meta\":";
    put_meta(out, snapshot.meta);
    out += ",\"items\":[";
    for (std::size_t i = 0; i < snapshot.items.size(); ++i) {
        if (i) out.push_back(',');
        put_item(out, snapshot.items[i]);
    }
    out += "]}";
    return out;
}

VaultSnapshot parse_vault_snapshot(std::string_view text) {
    Json top;
    // The parser's exception is turned into Error so that callers have one type to catch; the
    // shape checks in snapshot_from_json throw Error themselves.
    try {
        top = vault_core::parse_vault_json(text);
    } catch (const JsonParseError& e) {
        throw Error(e.what());
    }
    return snapshot_from_json(top);
}

fs::path vault_snapshot_path(sync::Connection& conn) {
    fs::path db = conn.file_path();
    // An in-memory or temporary database has no folder to put the file in.
    if (db.empty() || db == ":memory:") throw Error("no on-disk database path for snapshot");
    fs::path parent = db.parent_path();
    if (parent.empty()) throw Error("database path has no parent directory");
    return parent / kSnapshotFileName;
}

void write_snapshot_atomic(const fs::path& target, std::string_view bytes) {
    fs::path parent = target.parent_path();
    if (parent.empty()) throw Error("snapshot path has no parent dir");
    std::error_code ec;
    // The folder must exist first, since the temporary is created beside the target: a rename
    // works only within one file system.
    sync::create_private_dirs(parent, ec);
    if (ec) throw Error("snapshot dir create failed: " + ec.message());

    // A temporary named for this write, removed when the write fails; one
    // a killed process left goes at the next write, and so does the fixed
    // "json.tmp" of earlier versions.
    remove_below(parent, with_extension(target, "json.tmp").filename(), RemoveFolders::Never, ec);
    // Optional so that creation can happen inside the try while the object outlives it for
    // commit().
    std::optional<AtomicFile> out;
    try {
        out.emplace(target, sync::kPrivateFileMode);
        out->write(bytes);
    } catch (const std::system_error& e) {
        throw Error("snapshot write failed: " + system_text(e.code().value()));
    }
    // The target name changes only here. The rename has its own error text; other errors raised
    // while committing still count as a failed write.
    try {
        out->commit();
    } catch (const AtomicFileRenameError& e) {
        throw Error("snapshot swap failed: " + system_text(e.code().value()));
    } catch (const std::system_error& e) {
        throw Error("snapshot write failed: " + system_text(e.code().value()));
    }
}

namespace {

// Copies the current file to the backup, then writes the new bytes.
void replace_snapshot_files(const fs::path& path, std::string_view bytes) {
    std::error_code err;
    // Without a readable current file the backup step is skipped and an existing .bak stays as it
    // is.
    if (std::optional<std::string> previous = read_whole_file(path, err)) {
        try {
            write_snapshot_atomic(with_extension(path, "json.bak"), *previous);
        } catch (const Error&) {
            // The backup is a convenience: the new snapshot matters more.
        }
    }
    write_snapshot_atomic(path, bytes);
}

}  // namespace

void rebuild_vault_snapshot(sync::Connection& conn, std::string_view scope, const fs::path& path) {
    std::optional<VaultSnapshot> rows = list_vault_item_rows(conn, scope);
    // A scope without a meta row leaves the files on disk as they are.
    if (!rows) return;
    std::string bytes = serialize_vault_snapshot(*rows);
    // Taken after reading and serializing, while the caller still holds the database through
    // `conn`. That fixed order, database then files, keeps this from deadlocking with
    // with_sync_db_vault_snapshot.
    std::lock_guard files(g_snapshot_files);
    replace_snapshot_files(path, bytes);
}

void refresh_vault_snapshot_logged(sync::Connection& conn, std::string_view scope) noexcept {
    try {
        fs::path path;
        try {
            path = vault_snapshot_path(conn);
        } catch (const Error& e) {
            log::warn(kLogTarget, "vault: snapshot path unavailable: {}", e.what());
            return;
        }
        try {
            rebuild_vault_snapshot(conn, scope, path);
        } catch (const Error& e) {
            log::warn(kLogTarget, "vault: snapshot refresh failed: {}", e.what());
        }
    } catch (const std::exception& e) {
        // Out of memory or a library fault: the write it follows has committed
        // and must not be reported as failed.
        log::warn(kLogTarget, "vault: snapshot refresh failed: {}", e.what());
    }
}

std::optional<VaultSnapshot> load_backup_snapshot(const fs::path& path) {
    std::error_code err;
    std::optional<std::string> text = read_whole_file(path, err);
    if (!text) {
        // A missing file is an ordinary answer. Any other error must surface, or the caller would
        // take an unreadable backup for none at all.
        if (err == std::errc::no_such_file_or_directory) return std::nullopt;
        throw Error("vault snapshot unreadable: " + err.message());
    }
    try {
        return parse_vault_snapshot(*text);
    } catch (const Error& e) {
        throw Error(std::string("vault snapshot corrupt: ") + e.what());
    }
}

void write_kept_snapshot_copy(const fs::path& snapshot_path, const VaultSnapshot& snapshot) {
    std::string bytes = serialize_vault_snapshot(snapshot);
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // A clock set before 1970 gives a negative count; it becomes 0, so the name ends in broken-0
    // and not in broken--5.
    if (ms < 0) ms = 0;
    write_snapshot_atomic(with_extension(snapshot_path, fmt::format("json.broken-{}", ms)), bytes);
}

bool snapshot_backup_exists(lib::App& app) {
    try {
        fs::path backup = with_extension(sync::current_account_dir(app) / kSnapshotFileName, "json.bak");
        std::error_code ec;
        // This overload reports through `ec` instead of throwing: a folder that cannot be examined
        // counts as no backup.
        return fs::exists(backup, ec) && !ec;
    } catch (const Error&) {
        return false;
    }
}

void with_sync_db_vault_scope(sync::SyncDb& db) {
    sync::with_sync_conn(db, [](sync::Connection& conn) {
        // The scope is looked up before the noexcept refresh is entered, so an exception from that
        // lookup goes to this function's caller and not to the log.
        refresh_vault_snapshot_logged(conn, vault_core::device_vault_scope_id(conn));
    });
}

void with_sync_db_vault_snapshot(sync::SyncDb& db) {
    // The rows are read in slices, each a short hold of the database; each
    // hold first checks that nothing was written since the first (this
    // connection's change count and the database's data version), else the
    // rows are read again all at once. The last hold takes the file lock
    // before it releases the database: no later refresh can write between
    // this read and its writes.
    constexpr std::int64_t kSlice = 500;
    // State carried from one hold to the next. Empty `rows` means there is nothing to write;
    // handle, changes and data_version are the mark later holds compare with; `files` stays owned
    // until the function returns, past both writes.
    struct Read {
        fs::path path;
        std::string scope;
        std::optional<VaultSnapshot> rows;
        sqlite3* handle = nullptr;
        std::int64_t changes = 0;
        std::int64_t data_version = 0;
        std::unique_lock<std::mutex> files;
    };
    auto unchanged = [](sync::Connection& conn, const Read& r) {
        // total_changes counts this connection's own writes and data_version moves on commits by
        // other connections. Under a different handle neither number can be compared, so all three
        // must agree.
        return conn.handle() == r.handle && conn.total_changes() == r.changes && conn.data_version() == r.data_version;
    };
    // Failures of the accessor are the caller's; those of the reads are
    // logged like any refresh's.
    auto logged = [](auto&& read_rows) {
        try {
            read_rows();
        } catch (const Error& e) {
            log::warn(kLogTarget, "vault: snapshot refresh failed: {}", e.what());
        }
    };
    Read read = sync::with_sync_conn(db, [&](sync::Connection& conn) {
        Read out;
        out.scope = vault_core::device_vault_scope_id(conn);
        try {
            out.path = vault_snapshot_path(conn);
        } catch (const Error& e) {
            log::warn(kLogTarget, "vault: snapshot path unavailable: {}", e.what());
            return out;
        }
        logged([&] {
            std::optional<VaultMetaRow> meta = load_vault_meta(conn, out.scope);
            // Starts with the meta row and no items; the slices add those. Without a meta row the
            // function ends before the loop.
            if (meta) out.rows = VaultSnapshot{std::move(*meta), {}};
            out.handle = conn.handle();
            out.changes = conn.total_changes();
            out.data_version = conn.data_version();
        });
        return out;
    });
    if (!read.rows) return;
    bool moved = false;
    bool last = false;
    // 1200 rows come as slices of 500, 500 and 200, the short one being the last. With exactly
    // 1000, a third and empty slice ends the loop.
    while (read.rows && !last && !moved) {
        // Runs with the database released. Others may write in this gap, which is why the next
        // hold starts with the unchanged check.
        db.let_waiters_in();
        std::optional<std::string> after;
        // The next slice starts after the last id read, so the slices must come in id order or
        // rows would be skipped or repeated.
        if (!read.rows->items.empty()) after = read.rows->items.back().id;
        sync::with_sync_conn(db, [&](sync::Connection& conn) {
            try {
                if (!unchanged(conn, read)) {
                    moved = true;
                    return;
                }
                std::vector<VaultItemRow> slice = vault_item_rows_after(conn, read.scope, after, kSlice);
                last = static_cast<std::int64_t>(slice.size()) < kSlice;
                std::move(slice.begin(), slice.end(), std::back_inserter(read.rows->items));
                if (last) read.files = std::unique_lock(g_snapshot_files);
            } catch (const Error& e) {
                log::warn(kLogTarget, "vault: snapshot refresh failed: {}", e.what());
                // A partial list must not reach the disk as though it were the whole vault:
                // dropping it ends the loop and the function.
                read.rows.reset();
            }
        });
    }
    if (moved) {
        sync::with_sync_conn(db, [&](sync::Connection& conn) {
            // Cleared first, so that a failed second read leaves nothing to write instead of the
            // incomplete slices.
            read.rows.reset();
            logged([&] {
                read.rows = list_vault_item_rows(conn, vault_core::device_vault_scope_id(conn));
                if (read.rows) read.files = std::unique_lock(g_snapshot_files);
            });
        });
    }
    if (!read.rows || !read.files.owns_lock()) return;
    try {
        std::string bytes = serialize_vault_snapshot(*read.rows);
        // The second run moves the just-written rows into the backup, so no
        // copy of the rows from before the change stays behind.
        for (int run = 0; run < 2; ++run) {
            try {
                replace_snapshot_files(read.path, bytes);
            } catch (const Error& e) {
                log::warn(kLogTarget, "vault: snapshot refresh failed: {}", e.what());
            }
        }
    } catch (const std::exception& e) {
        // As in refresh_vault_snapshot_logged: the change it follows is
        // committed and must not be reported as failed.
        log::warn(kLogTarget, "vault: snapshot refresh failed: {}", e.what());
    }
}

}  // namespace zolvet::vault
