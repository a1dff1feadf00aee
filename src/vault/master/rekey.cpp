#include "vault/master/rekey.h"

#include <array>
#include <iterator>

#include "core/error.h"
#include "core/log.h"
#include "core/uuid.h"
#include "vault/cloud/outbox_writer.h"
#include "vault/crypto/aad.h"
#include "vault/crypto/device_scope.h"
#include "vault/crypto/envelope.h"
#include "vault/crypto/open.h"
#include "vault/crypto/wire.h"
#include "vault/items/item_rows.h"
#include "vault/items/snapshot.h"
#include "vault/items/sync_mode.h"
#include "vault/master/passphrase.h"
#include "vault/master/rekey_grace.h"
#include "vault/master/rekey_guards.h"
#include "vault/master/rekey_items.h"
#include "vault/session/meta.h"
#include "vault/session/meta_record.h"
#include "vault/session/scope_key.h"

namespace zolvet::vault {
namespace {

constexpr std::string_view kLog = "zolvet::vault_rekey";

bool is_retryable(std::string_view code) {
    return code == kRekeySyncPending || code == kRekeyReauthRequired || code == kRekeySecondFactorRequired;
}

std::uint64_t key_epoch_of(const vault_core::VaultKdf& block) { return block.v < 2 ? 1 : block.epoch; }

// What a commit reads before it re-seals: the scope's meta row, checked
// against the prepared change, and every live item that carries data.
struct RekeyRead {
    std::string scope;
    VaultMetaRow meta;
    std::vector<VaultItemRow> items;
    // This connection's count of changed rows and the database's data
    // version at the read: both the same later means no row has moved.
    sqlite3* handle = nullptr;
    std::int64_t changes = 0;
    std::int64_t data_version = 0;
};

// An item sealed under the new key ahead of the write transaction, with the
// fields of its outbox entry when it syncs.
struct ResealedItem {
    std::string id;
    std::string vault_id;
    std::string nonce;
    std::string data;
    bool queued = false;
    std::optional<std::string> fields;         // the upsert's fields (payload within the cap)
    std::optional<std::string> payload;        // over the cap: the queue notes it as refused
    std::optional<std::int64_t> base_version;  // the stored version once the service has the row
};

// The checks a commit makes before it writes: the scope still has the vault
// and the key block the change was prepared against, and the re-key guards
// still pass.
VaultMetaRow checked_meta(sync::Connection& conn, const std::string& scope, const PreparedChange& change,
                          std::span<const std::byte> current_key, std::optional<std::string_view> token,
                          std::int64_t now) {
    std::optional<VaultMetaRow> row = load_vault_meta(conn, scope);
    if (!row) throw Error(std::string(kVaultLocked));
    if (row->vault_id != change.vault_id) throw Error(std::string(kHandleExpired));
    bool same = false;
    if (row->kdf && change.expected_kdf) same = json_equal(stored_kdf_json(*row->kdf), *change.expected_kdf);
    if (!same) {
        log::warn(kLog, "vault: the keyblock moved between re-key prepare and commit; refusing");
        throw Error("master_changed_elsewhere");
    }
    check_rekey_preconditions(conn, scope, current_key, token, now);
    return std::move(*row);
}

std::vector<VaultItemRow> live_items_with_data(sync::Connection& conn, std::string_view scope) {
    sync::Statement st = conn.prepare("SELECT " + std::string(kItemColumns) +
                                      " FROM vault_items WHERE workspace_id = ?1 AND deleted = 0 AND data IS NOT NULL "
                                      "ORDER BY id");
    st.bind(1, scope);
    std::vector<VaultItemRow> rows;
    while (st.step()) rows.push_back(read_item_row(st));
    return rows;
}

// Up to `limit` live items with data after `after` (in id order; from the
// first without it): the read
// ahead of a re-key goes in slices, so each hold of the database is short.
std::vector<VaultItemRow> live_items_after(sync::Connection& conn, std::string_view scope,
                                           const std::optional<std::string>& after, std::int64_t limit) {
    sync::Statement st = conn.prepare("SELECT " + std::string(kItemColumns) +
                                      " FROM vault_items WHERE workspace_id = ?1 AND deleted = 0 AND data IS NOT NULL "
                                      "AND (?2 IS NULL OR id > ?2) ORDER BY id LIMIT ?3");
    st.bind_all(scope, after, limit);
    std::vector<VaultItemRow> rows;
    while (st.step()) rows.push_back(read_item_row(st));
    return rows;
}

constexpr std::int64_t kReadSlice = 500;

// Opens, re-seals, proves and builds the outbox payload of every item with
// no lock held. nullopt when any item does not open or its seal does not
// prove: the transaction then does the whole work again and fails with that
// item's own refusal.
std::optional<std::vector<ResealedItem>> reseal_ahead(const RekeyRead& read, std::span<const std::byte> current_key,
                                                      std::span<const std::byte> new_key, std::uint64_t key_epoch) {
    std::vector<ResealedItem> out;
    out.reserve(read.items.size());
    for (const VaultItemRow& before : read.items) {
        if (!before.nonce || !before.data) return std::nullopt;
        std::string aad = vault_core::aad_join(before.vault_id, before.id);
        try {
            // The row writer refuses a damaged index; the transaction path
            // then reports it.
            vault_core::check_json_object_column("vault_items", "idx", before.idx);
            Json value = vault_core::vault_decrypt(current_key, aad, *before.nonce, *before.data);
            // The new seal must open back to exactly what was sealed.
            std::optional<vault_core::SealedEnvelope> proved = vault_core::seal_vault_json_proved(new_key, aad, value);
            if (!proved) return std::nullopt;
            vault_core::SealedEnvelope& sealed = *proved;
            ResealedItem item;
            item.id = before.id;
            item.vault_id = before.vault_id;
            // The new meta row always carries a key block, so only the item's
            // own mode and the scope's default decide.
            item.queued = sync_is_on(before.sync_mode, read.meta.sync_default);
            if (item.queued) {
                VaultItemRow after = before;
                after.nonce = sealed.nonce;
                after.data = sealed.ciphertext;
                std::string payload = vault_item_upsert_payload(after, new_key, value);
                if (payload.size() > vault_sync::kVaultRecordCap) {
                    item.payload = std::move(payload);
                } else {
                    item.fields = vault_sync::VaultRecordQueue::upsert_fields(payload, before.vault_id, key_epoch);
                }
                if (before.server_seq) item.base_version = before.version;
            }
            item.nonce = std::move(sealed.nonce);
            item.data = std::move(sealed.ciphertext);
            out.push_back(std::move(item));
        } catch (const Error&) {
            return std::nullopt;
        }
    }
    return out;
}

// The first writes of the transaction: the scope's queued upserts go, the
// new block is written, checked and its meta record queued. Answers the
// meta row as written.
VaultMetaRow write_rekeyed_meta(sync::Connection& conn, std::string_view scope, const VaultMetaRow& meta,
                                std::span<const std::byte> new_key, const vault_core::VaultKdf& new_block) {
    conn.execute("DELETE FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2 AND op = 'upsert'", scope,
                 kVaultRecordsEntity);
    VaultMetaRow row = meta;
    row.kdf = to_compact(vault_core::serialize_vault_kdf(new_block));
    // updated_at is the settings' time, sealed with them into the meta
    // record: a new key leaves them as they were, and stamped now they would
    // outrank a settings change made on another device before the re-key.
    row.rev += 1;
    insert_vault_meta(conn, row);
    verify_written_kdf(conn, scope, new_block);
    // The deletions lost their seals with the upserts: sealed again under the new key.
    vault_sync::reseal_queued_deletions(conn, scope, row.vault_id, new_key, std::nullopt);
    queue_vault_meta_record(conn, scope, row.vault_id, new_key, row);
    return row;
}

RekeyReport rekey_report(const ReencryptCount& count, const vault_core::VaultKdf& new_block) {
    RekeyReport report{count.items, count.queued, key_epoch_of(new_block)};
    log::info(kLog, "vault: re-keyed to key epoch {} ({} items, {} queued)", report.key_epoch, report.items,
              report.queued);
    return report;
}

}  // namespace

Json to_json(const RekeyReport& report) {
    Json out = Json::object();
    out["items"] = report.items;
    out["queued"] = report.queued;
    out["keyEpoch"] = report.key_epoch;
    return out;
}

vault_core::RekeyMaterial draw_rekey_material() {
    vault_core::RekeyMaterial material;
    material.key = random_key_32();
    material.pass_wrap_salt = vault_core::random_salt();
    material.pass_wrap_nonce = vault_core::random_nonce();
    material.recovery_wrap_salt = vault_core::random_salt();
    material.recovery_wrap_nonce = vault_core::random_nonce();
    material.prev_key_nonce = vault_core::random_nonce();
    material.rekey_time = now_utc_text();
    return material;
}

RecoveryKit prepare_vault_rekey(VaultState& state, sync::SyncDb& db, std::string_view current, std::string_view next,
                                std::string_view confirm, std::optional<std::string_view> email_local_part,
                                std::optional<std::string_view> token, std::int64_t now,
                                const KdfCalibration& calibrate) {
    SecretBytes session_key;
    std::uint64_t generation = with_vault_state(state, [&](VaultSession& session) {
        if (!session.unlocked() || !session.data_key) throw Error(std::string(kVaultLocked));
        session_key = session.data_key->clone();
        return session.generation;
    });
    RekeyPrepareState prepared = rekey_prepare_store_step(db, session_key.view(), token, now);

    vault_core::OpenedKey opened = vault_core::open_vault_key(prepared.vault_id, prepared.kdf, current);
    SecretText next_nfc = accept_new_passphrase(db, prepared.scope, prepared.vault_id, prepared.kdf, opened.key.view(),
                                                opened.via_recovery, current, next, confirm, email_local_part);
    RecoveryKit kit;
    kit.words = generate_recovery_words();
    SecretText phrase;
    for (std::size_t i = 0; i < kit.words.size(); ++i) {
        if (i) phrase.push_back(' ');
        phrase.insert(phrase.end(), kit.words[i].begin(), kit.words[i].end());
    }
    vault_core::WrapCost cost = wrap_cost_from_calibration(calibrate());
    vault_core::RekeyMaterial material = draw_rekey_material();
    vault_core::RekeyedKdf rekeyed = vault_core::build_rekeyed_kdf(
        prepared.vault_id, prepared.kdf, opened.key.view(), as_view(next_nfc), as_view(phrase), cost, material);

    for (std::string_view secret : {as_view(next_nfc), as_view(phrase)}) {
        bool round_trip = false;
        try {
            vault_core::OpenedKey again = vault_core::open_vault_key(prepared.vault_id, rekeyed.block, secret);
            round_trip = again.key.size() == rekeyed.key.size() && constant_time_equal(again.key.view(), rekeyed.key.view());
        } catch (const Error&) {
            round_trip = false;
        }
        if (!round_trip) throw Error("vault_kdf_corrupt");
    }

    kit.handle = new_uuid_v4();
    kit.kdf_ms = 0;
    with_vault_state(state, [&](VaultSession& session) {
        check_vault_generation(session, generation);
        PreparedChange change = new_rekey_change(session.clock, prepared.vault_id, std::move(rekeyed.block),
                                                 std::move(rekeyed.key), std::move(prepared.stored_kdf));
        park_rekey_change(session, kit.handle, std::move(change));
    });
    return kit;
}

RekeyReport apply_rekey_transaction(sync::Connection& conn, std::string_view scope, const VaultMetaRow& meta,
                                    std::span<const std::byte> current_key, std::span<const std::byte> new_key,
                                    const vault_core::VaultKdf& new_block) {
    sync::Transaction tx(conn);
    VaultMetaRow row = write_rekeyed_meta(conn, scope, meta, new_key, new_block);
    std::array<std::span<const std::byte>, 1> keys{current_key};
    ReencryptCount count = reseal_scope_items(conn, scope, keys, new_key, [&](const VaultItemRow& item) {
        return row.kdf.has_value() && sync_is_on(item.sync_mode, row.sync_default);
    });
    tx.commit();
    return rekey_report(count, new_block);
}

// Three holds of the database instead of one long one: the checks and the
// read; then, with no lock, opening and sealing every item and building its
// outbox payload; then the one write transaction, which first makes sure
// nothing it read has moved. Anything that moved (or an item that would not
// re-seal) sends the commit down the single-transaction path, so the result
// stays all or nothing either way.
RekeyReport rekey_vault_locally(sync::SyncDb& db, const PreparedChange& change, std::optional<std::string_view> token,
                                std::int64_t now, std::span<const std::byte> current_key) {
    RekeyRead read = sync::with_sync_conn(db, [&](sync::Connection& conn) {
        RekeyRead out;
        out.scope = vault_core::device_vault_scope_id(conn);
        out.meta = checked_meta(conn, out.scope, change, current_key, token, now);
        write_pre_rekey_snapshot(conn);
        out.handle = conn.handle();
        out.changes = conn.total_changes();
        out.data_version = conn.data_version();
        return out;
    });
    // The items in slices; a write between two slices shows in the counts
    // noted above, and the write transaction then compares the rows.
    for (;;) {
        db.let_waiters_in();
        std::optional<std::string> after;
        if (!read.items.empty()) after = read.items.back().id;
        std::vector<VaultItemRow> slice = sync::with_sync_conn(
            db, [&](sync::Connection& conn) { return live_items_after(conn, read.scope, after, kReadSlice); });
        bool last = static_cast<std::int64_t>(slice.size()) < kReadSlice;
        std::move(slice.begin(), slice.end(), std::back_inserter(read.items));
        if (last) break;
    }
    std::optional<std::vector<ResealedItem>> resealed =
        reseal_ahead(read, current_key, change.key.view(), key_epoch_of(change.kdf));

    return sync::with_sync_conn(db, [&](sync::Connection& conn) {
        std::string scope = vault_core::device_vault_scope_id(conn);
        VaultMetaRow meta = checked_meta(conn, scope, change, current_key, token, now);
        bool unmoved = resealed && scope == read.scope && meta == read.meta;
        if (unmoved && (conn.handle() != read.handle || conn.total_changes() != read.changes ||
                        conn.data_version() != read.data_version)) {
            // Something was written meanwhile: compare the rows themselves.
            unmoved = live_items_with_data(conn, scope) == read.items;
        }
        if (!unmoved) return apply_rekey_transaction(conn, scope, meta, current_key, change.key.view(), change.kdf);

        sync::Transaction tx(conn);
        write_rekeyed_meta(conn, scope, meta, change.key.view(), change.kdf);
        // Only nonce and data change, and no upsert of the scope is queued
        // any more (write_rekeyed_meta dropped them all), so each item is one
        // update and one new entry.
        vault_sync::VaultRecordQueue queue(conn, scope);
        ReencryptCount count;
        for (const ResealedItem& item : *resealed) {
            conn.execute("UPDATE vault_items SET nonce = ?1, data = ?2 WHERE id = ?3", item.nonce, item.data, item.id);
            if (item.fields) queue.enqueue_built_upsert(item.id, *item.fields, item.base_version);
            if (item.payload) {
                queue.enqueue(item.id, vault_sync::kOpUpsert, item.vault_id, *item.payload, item.base_version);
            }
            ++count.items;
            if (item.queued) ++count.queued;
        }
        queue.finish();
        tx.commit();
        return rekey_report(count, change.kdf);
    });
}

RekeyReport commit_prepared_handle(VaultState& state, sync::SyncDb& db, std::string_view handle,
                                   std::optional<std::string_view> token, std::int64_t now) {
    return with_vault_state(state, [&](VaultSession& session) {
        prune_prepared_changes(session);
        auto it = session.prepared.find(handle);
        if (it == session.prepared.end()) throw Error(std::string(kHandleExpired));
        // Another flow's handle stays where it is, usable by its own commit.
        if (it->second.kind != PreparedKind::Rekey) throw Error(std::string(kHandleExpired));
        PreparedChange change = std::move(it->second);
        session.prepared.erase(it);
        if (!session.data_key) throw Error(std::string(kVaultLocked));
        SecretBytes current = session.data_key->clone();
        RekeyReport report;
        try {
            report = rekey_vault_locally(db, change, token, now, current.view());
        } catch (const Error& e) {
            if (is_retryable(e.text())) session.prepared.emplace(std::string(handle), std::move(change));
            throw;
        }
        install_data_key(session, std::move(change.key));
        return report;
    });
}

VaultStatus refresh_snapshot_and_status(sync::SyncDb& db, const VaultSession& session) {
    return sync::with_sync_conn(db, [&](sync::Connection& conn) {
        std::string scope = vault_core::device_vault_scope_id(conn);
        refresh_vault_snapshot_logged(conn, scope);
        return compute_vault_status(session, conn, scope);
    });
}

}  // namespace zolvet::vault
