#include "sync/db/switch.h"

#include <system_error>
#include <vector>

#include "core/log.h"
#include "sync/db/boot.h"
#include "sync/db/paths.h"
#include "sync/db/private_files.h"

namespace zolvet::sync {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLog = "zolvet::sync";

// Tables a sign-out purge never empties: the migration record (so nothing
// re-runs on the emptied file) and the whole vault.
constexpr std::string_view kPurgeKeeps[] = {"schema_migrations", "vault_meta", "vault_items", "vault_device",
                                            "vault_incoming"};

// Copies a bootstrap stages the cloud's reply in; one cut short leaves them
// behind with nothing the live tables need.
constexpr std::string_view kBootstrapCopyPrefix = "bootstrap_stage_";

bool purge_keeps(std::string_view table) {
    for (auto keep : kPurgeKeeps) {
        if (keep == table) return true;
    }
    return false;
}

}  // namespace

bool switch_sync_db(SyncDb& db, SyncTarget new_target, const fs::path& new_db_path) {
    if (new_target) check_account_id(*new_target);
    // What was queued for the database before the switch runs on it.
    db.drain_queue();
    std::optional<Error> failure;
    bool locked = false;
    {
        auto slot = db.lock_slot();
        db.drop_reader();
        if (slot->has_value() && (*slot)->conn.is_open()) {
            try {
                (*slot)->conn.set_pragma("wal_checkpoint", "TRUNCATE");
            } catch (const Error& e) {
                log::warn(kLog, "sync: wal_checkpoint before switch failed (continuing): {}", e.text());
            }
        }
        fs::path folder = new_db_path.parent_path();
        std::error_code ec;
        create_private_dirs(folder, ec);
        if (ec) {
            failure.emplace("mkdir " + folder.string() + " failed: " + ec.message());
        } else {
            try {
                // The same checks and crash clean-up as the open at start-up.
                locked = prepare_account_db_open(new_db_path);
                Connection conn = locked ? Connection() : open_sync_connection(new_db_path);
                // Assigning the state closes the old connection first.
                *slot = SyncDbState{new_db_path, std::move(new_target), std::move(conn)};
                db.note_location(*slot);
                // The old database's key goes before the slot is let go, so
                // the reader of the new one never opens with it.
                db.wipe_key();
                db.open_reader(**slot);
            } catch (const Error& e) {
                failure.emplace(e);
            }
        }
        // The guard is released here without an exception in flight: a
        // failed switch leaves the old database in place and usable.
    }
    if (failure) throw *failure;
    db.wipe_key();
    return locked;
}

void close_sync_db(SyncDb& db) {
    db.drain_queue();
    auto slot = db.lock_slot();
    db.drop_reader();
    if (slot->has_value()) (*slot)->conn.close();
}

void purge_account_tables(const fs::path& db_path, SignoutKeepSet* keep_local_only) {
    Connection conn = open_sync_connection(db_path);
    try {
        conn.set_busy_timeout(10'000);
    } catch (const Error& e) {
        throw Error("sign-out busy timeout failed: " + e.text());
    }
    std::vector<std::string> tables;
    try {
        Statement st = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
        while (st.step()) tables.push_back(st.column_text(0));
    } catch (const Error& e) {
        throw Error("sign-out table scan failed: " + e.text());
    }
    {
        std::optional<Transaction> tx;
        try {
            tx.emplace(conn, TxMode::Immediate);
        } catch (const Error& e) {
            throw Error("sign-out purge failed: " + e.text());
        }
        if (keep_local_only) keep_local_only->fill(conn);
        for (const std::string& table : tables) {
            if (purge_keeps(table)) continue;
            if (table.starts_with(kBootstrapCopyPrefix)) {
                try {
                    conn.execute("DROP TABLE " + sql_quote_identifier(table));
                } catch (const Error& e) {
                    throw Error("sign-out purge of " + table + " failed: " + e.text());
                }
                continue;
            }
            std::vector<std::string> conditions;
            if (table == "outbox" || table == "sync_state") conditions.emplace_back("workspace_id NOT LIKE 'vault:%'");
            if (keep_local_only) {
                if (auto c = keep_local_only->predicate(conn, table)) conditions.push_back(std::move(*c));
            }
            // The name comes from the catalogue, quoted so an odd name stays a name.
            std::string sql = "DELETE FROM " + sql_quote_identifier(table);
            for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
            try {
                conn.execute(sql);
            } catch (const Error& e) {
                throw Error("sign-out purge of " + table + " failed: " + e.text());
            }
        }
        try {
            tx->commit();
        } catch (const Error& e) {
            throw Error("sign-out purge failed: " + e.text());
        }
    }
    if (keep_local_only) keep_local_only->drop(conn);
    try {
        conn.execute_batch("VACUUM");
    } catch (const Error& e) {
        throw Error("sign-out vacuum failed: " + e.text());
    }
}

}  // namespace zolvet::sync
