#include "sync/db/crypto_rewrite.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/bounded_read.h"
#include "core/clock.h"
#include "core/copy_tree.h"
#include "core/error.h"
#include "core/log.h"
#include "core/remove_below.h"
#include "sync/db/boot.h"
#include "sync/db/crypto_key.h"
#include "sync/db/paths.h"
#include "sync/db/private_files.h"

namespace zolvet::sync {
namespace fs = std::filesystem;

const std::vector<std::string_view> kRewriteCountTables = {
    "workspaces",    "collections",         "requests",    "environments", "variable_scopes", "schema_folders",
    "schema_items",  "extension_documents", "vault_items", "vault_device", "vault_incoming",  "outbox",
    "sync_state",    "device_prefs",        "workspace_migrations", "schema_migrations",
};

namespace {

std::string_view text_of(const SecretBytes& s) { return {reinterpret_cast<const char*>(s.data()), s.size()}; }

std::optional<std::string_view> key_text(const std::optional<SecretBytes>& key) {
    if (!key) return std::nullopt;
    return text_of(*key);
}

// The SQL batch that exports into the attached file; its text holds the key,
// so it lives in wiped memory.
SecretBytes export_batch(std::string_view temp_path_text, const SecretBytes& key_clause) {
    std::string head = "ATTACH DATABASE '" + sql_quote_literal(temp_path_text) + "' AS rewrite KEY ";
    constexpr std::string_view kTail = ";\nSELECT sqlcipher_export('rewrite');\nDETACH DATABASE rewrite;";
    SecretBytes out(head.size() + key_clause.size() + kTail.size());
    char* p = reinterpret_cast<char*>(out.data());
    p = std::copy(head.begin(), head.end(), p);
    std::string_view clause = text_of(key_clause);
    p = std::copy(clause.begin(), clause.end(), p);
    std::copy(kTail.begin(), kTail.end(), p);
    return out;
}

// Removes <folder>/<name> (a folder with its contents) by descriptors,
// never through a link.
void remove_quietly(const fs::path& folder, const fs::path& name) {
    std::error_code ignored;  // clean-up of files that may be gone already
    remove_below(folder, name, RemoveFolders::WithContents, ignored);
}

// Removes the entries of <folder>/<below> whose names start with `prefix`.
void remove_prefixed_quietly(const fs::path& folder, const fs::path& below, std::string_view prefix) {
    std::error_code ec;
    for (const std::string& entry : names_below(folder, below, ec)) {
        if (entry.rfind(prefix, 0) == 0) remove_quietly(folder, below / entry);
    }
}

// After a successful encryption no plaintext copy of the database may stay
// on disk: earlier attempts' backups and stage folders go too.
void remove_plaintext_leftovers(const fs::path& folder, const std::string& name) {
    for (const char* backups : {"backups", "backups-wal"}) {
        remove_prefixed_quietly(folder, backups, "encryption-enable-");
    }
    remove_prefixed_quietly(folder, {}, "." + name + "-encryption-enable-stage-");
}

fs::path temp_path_of(const fs::path& db_path) {
    fs::path temp = db_path;
    temp += ".rewrite-tmp";
    return temp;
}

// An encrypted file starts with its random salt where a plain database has
// the SQLite header; only a file of at least that length can tell. Read
// through the bounded opener: a FIFO at the name tells nothing, and is
// never waited on.
bool holds_encrypted_database(const fs::path& db_path) {
    constexpr std::string_view kPlainHeader{"SQLite format 3\0", 16};
    char head[16];
    std::size_t got = 0;
    try {
        UniqueFd fd = open_regular_file(db_path, FileLinks::Follow);
        while (got < sizeof head) {
            ssize_t n = ::read(fd.get(), head + got, sizeof head - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
    } catch (const std::system_error&) {
        return false;
    }
    if (got < sizeof head) return false;
    return std::string_view(head, sizeof head) != kPlainHeader;
}

}  // namespace

namespace {
// An interrupted rewrite's working copy, of an enable or a disable: the
// database file is only ever replaced by a finished rewrite, so it holds its
// last committed state and the copy (a whole plaintext database) serves
// nothing.
void remove_rewrite_stages(const fs::path& folder, const std::string& name) {
    for (std::string_view label : {"encryption-enable", "encryption-disable"}) {
        remove_prefixed_quietly(folder, {}, fmt::format(".{}-{}-stage-", name, label));
    }
}
}  // namespace

void clear_interrupted_rewrite(const fs::path& db_path) noexcept {
    try {
        std::error_code ignored;  // whatever stays is tried again next time
        remove_below(db_path.parent_path(), temp_path_of(db_path).filename(), RemoveFolders::Never, ignored);
        remove_rewrite_stages(db_path.parent_path(), db_path.filename().string());
        if (sidecar_exists(db_path) && holds_encrypted_database(db_path)) {
            remove_plaintext_leftovers(db_path.parent_path(), db_path.filename().string());
        }
    } catch (const std::exception& e) {
        // Clean-up must never stop a start or a command; the next one retries.
        log::warn("zolvet::sync", "sync: clearing an interrupted rewrite failed: {}", e.what());
    }
}

CountList count_table_rows(Connection& conn, const std::vector<std::string_view>& tables) {
    CountList out;
    for (std::string_view table : tables) {
        try {
            // Table names come from the fixed list above, never from input.
            out.emplace_back(std::string(table), conn.query_one<std::int64_t>("SELECT COUNT(*) FROM " + std::string(table)));
        } catch (const SqliteError& e) {
            throw Error(fmt::format("count {} failed: {}", table, e.text()));
        }
    }
    return out;
}

std::string format_count_list(const CountList& counts) {
    std::string out = "[";
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("(\"{}\", {})", counts[i].first, counts[i].second);
    }
    return out + "]";
}

fs::path rewrite_database_verified(const fs::path& stage_dir, const fs::path& backups_dir, std::string_view label,
                                   RewriteSource source, RewriteTarget target) {
    std::int64_t now = std::max<std::int64_t>(now_ms(), 0);
    fs::path backup = backups_dir / fmt::format("{}-{}", label, now);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(stage_dir, ec))) {
        try {
            create_private_dirs(backups_dir);
            copy_tree_no_follow(stage_dir, backup);
            tighten_private_tree(backup);
        } catch (const std::exception& e) {
            source.conn.close();
            throw Error(fmt::format("backup copy failed ({} -> {}): {}", stage_dir.string(), backup.string(), e.what()));
        }
    } else {
        create_private_dirs(backup, ec);
        if (ec) {
            source.conn.close();
            throw Error(ec.message());
        }
    }

    try {
        SecretBytes batch = export_batch(source.temp_path_text, source.key_clause);
        source.conn.execute_batch(text_of(batch));
    } catch (const SqliteError& e) {
        source.conn.close();
        throw Error(fmt::format("migrate failed (backup kept at {}): sqlcipher_export failed: {}", backup.string(), e.text()));
    }
    source.conn.close();

    auto verify_failed = [&](std::string_view detail) {
        return Error(fmt::format("verify failed (backup kept at {}): {}", backup.string(), detail));
    };
    Connection fresh;
    try {
        fresh = open_sync_connection(target.temp_path, key_text(target.open_key));
    } catch (const Error& e) {
        throw verify_failed("rewritten db unopenable: " + e.text());
    }
    std::string integrity;
    try {
        Statement st = fresh.prepare("PRAGMA integrity_check");
        if (!st.step()) throw SqliteError(101, "Query returned no rows");
        integrity = st.column_text(0);
    } catch (const SqliteError& e) {
        throw verify_failed("integrity_check failed: " + e.text());
    }
    if (integrity != "ok") throw verify_failed("integrity_check: " + integrity);
    CountList after;
    try {
        after = count_table_rows(fresh, kRewriteCountTables);
    } catch (const Error& e) {
        throw verify_failed(e.text());
    }
    if (after != target.before_counts) {
        throw verify_failed(fmt::format("row counts diverged: {} != {}", format_count_list(after),
                                        format_count_list(target.before_counts)));
    }
    fresh.close();
    return backup;
}

void rewrite_database_file(const fs::path& db_path, std::optional<std::span<const std::byte>> current_key,
                           std::optional<std::span<const std::byte>> target_key, std::string_view label) {
    fs::path folder = db_path.parent_path();
    if (folder.empty()) throw Error("db path has no parent dir");
    if (db_path.filename().empty()) throw Error("db path has no file name");
    std::string name = db_path.filename().string();
    fs::path temp = temp_path_of(db_path);
    std::int64_t now = std::max<std::int64_t>(now_ms(), 0);
    fs::path stage = folder / fmt::format(".{}-{}-stage-{}", name, label, now);

    std::optional<SecretBytes> current_text;
    if (current_key) current_text = db_key_literal(*current_key);
    Connection conn = open_sync_connection(db_path, key_text(current_text));
    try {
        conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const SqliteError& e) {
        throw Error("wal checkpoint failed: " + e.text());
    }
    CountList expected = count_table_rows(conn, kRewriteCountTables);

    std::error_code ec;
    create_private_dirs(stage, ec);
    if (ec) throw Error(ec.message());
    fs::copy_file(db_path, stage / name, fs::copy_options::overwrite_existing, ec);
    if (!ec) make_file_private(stage / name, ec);
    if (ec) {
        conn.close();
        throw Error("stage copy failed: " + ec.message());
    }
    remove_below(folder, temp.filename(), RemoveFolders::Never, ec);
    // The export creates the file through SQLite, readable by everyone; made
    // here first it is private, and so is the database it becomes.
    precreate_private_file(temp, ec);

    RewriteSource source;
    RewriteTarget target;
    if (target_key) {
        SecretBytes literal = db_key_literal(*target_key);
        source.key_clause = SecretBytes(literal.size() + 2);
        source.key_clause.data()[0] = std::byte{'"'};
        std::copy(literal.data(), literal.data() + literal.size(), source.key_clause.data() + 1);
        source.key_clause.data()[literal.size() + 1] = std::byte{'"'};
        target.open_key = std::move(literal);
    } else {
        source.key_clause = SecretBytes::from_text("''");
    }
    source.temp_path_text = temp.string();
    source.conn = std::move(conn);
    target.temp_path = temp;
    target.before_counts = expected;

    fs::path backup;
    std::optional<Error> failure;
    try {
        backup = rewrite_database_verified(stage, folder / "backups", label, std::move(source), std::move(target));
    } catch (const Error& e) {
        failure = e;
    }
    remove_quietly(folder, stage.filename());
    if (failure) throw *failure;

    fs::rename(temp, db_path, ec);
    if (ec) throw Error("swap failed: " + ec.message());
    remove_below(folder, name + "-wal", RemoveFolders::Never, ec);
    remove_below(folder, name + "-shm", RemoveFolders::Never, ec);
    if (target_key) {
        remove_quietly(folder, backup.lexically_relative(folder));
        remove_plaintext_leftovers(folder, name);
    }
    log::info("zolvet::sync", "sync: database rewritten ({})", label);
}

}  // namespace zolvet::sync
