/*
 * Builds the vault's key block, in which the data key is sealed once under the passphrase and once
 * under the recovery words, and stores it in the meta row. A new wrap is opened again before it is
 * returned, and write_kdf_transaction reads the stored block back before it commits. Both checks
 * guard against keeping a block that can no longer give the data key back. The two storing
 * functions get their row from row_with_block, which raises its revision.
 */
#include "vault/session/key_block_writer.h"

#include <algorithm>

#include "core/error.h"
#include "core/json.h"
#include "core/log.h"
#include "core/wiping_allocator.h"
#include "vault/crypto/open.h"
#include "vault/crypto/wire.h"
#include "vault/crypto/wrap.h"
#include "vault/session/meta.h"
#include "vault/session/meta_record.h"
#include "vault/session/scope_key.h"

namespace zolvet::vault {
namespace {

constexpr std::string_view kLog = "zolvet::vault";
constexpr std::string_view kCorrupt = "vault_kdf_corrupt";

// Only prepares the row; the caller writes it. All but the key block and rev stay as loaded, so a
// row at rev 4 comes back at rev 5.
VaultMetaRow row_with_block(sync::Connection& conn, std::string_view scope, const vault_core::VaultKdf& block) {
    std::optional<VaultMetaRow> row = load_vault_meta(conn, scope);
    if (!row) throw Error("vault_locked");
    row->kdf = to_compact(vault_core::serialize_vault_kdf(block));
    // updated_at stays the settings' time, sealed with them into the meta
    // record: a new key block leaves the settings as they were.
    row->rev += 1;
    return std::move(*row);
}

}  // namespace

KdfCalibration system_calibration() { return &sync::calibrate_kdf; }

// Memory is fixed and only the passes vary. A calibration that settled on less memory gets the
// minimum, since its t_cost belongs to that smaller size; otherwise t_cost is held between the two
// limits.
vault_core::WrapCost wrap_cost_from_calibration(const sync::KdfParams& calibrated) {
    std::uint32_t passes = calibrated.m_cost_kib < kWrapMemoryKib
                               ? kWrapPassesMin
                               : std::clamp(calibrated.t_cost, kWrapPassesMin, kWrapPassesMax);
    return {kWrapMemoryKib, passes, 1};
}

std::string check_wrap_opened(const vault_core::KdfError& refusal) { return refusal.description(); }

vault_core::Wrap make_secret_wrap(std::string_view vault_id, std::string_view kind, std::string_view secret,
                                  std::span<const std::byte> data_key, std::string_view key_check,
                                  std::uint32_t version, std::uint64_t epoch, const KdfCalibration& calibrate) {
    vault_core::WrapCost cost = wrap_cost_from_calibration(calibrate());
    std::string created_at = now_utc_text();
    vault_core::Salt salt = vault_core::random_salt();
    vault_core::Nonce nonce = vault_core::random_nonce();
    vault_core::Wrap wrap =
        vault_core::seal_wrap(version, epoch, vault_id, kind, secret, data_key, cost, created_at, salt, nonce);
    try {
        SecretBytes opened = vault_core::open_wrap(vault_id, kind, version, epoch, key_check, wrap, secret);
        // Opening without an error is not enough: the key that comes out must be the one that was
        // put in.
        if (!constant_time_equal(opened.view(), data_key)) throw Error(std::string(kCorrupt));
    } catch (const vault_core::KdfError& refusal) {
        log::error(kLog, "vault: freshly built {} wrap failed its round-trip ({})", kind, check_wrap_opened(refusal));
        throw Error(std::string(kCorrupt));
    }
    return wrap;
}

vault_core::VaultKdf build_passphrase_wrap(std::string_view vault_id, std::span<const std::byte> data_key,
                                           std::string_view passphrase, const std::vector<std::string>& words,
                                           std::uint64_t epoch, const KdfCalibration& calibrate) {
    vault_core::VaultKdf block;
    block.v = 1;
    block.updated_at = now_utc_text();
    // Needed before the wraps, which are opened against it as they are made.
    block.key_check = vault_core::compute_key_check(vault_id, data_key);
    block.epoch = epoch;
    block.wraps = Json::object();
    SecretText recovery;
    for (const std::string& word : words) {
        // Single spaces go between the words, none at either end. This exact text is the recovery
        // secret, so unlocking must join the words the same way.
        if (!recovery.empty()) recovery.push_back(' ');
        recovery.insert(recovery.end(), word.begin(), word.end());
    }
    vault_core::set_wrap(block, "pass",
                         make_secret_wrap(vault_id, "pass", passphrase, data_key, block.key_check, 1, 1, calibrate));
    vault_core::set_wrap(block, "recovery",
                         make_secret_wrap(vault_id, "recovery", as_view(recovery), data_key, block.key_check, 1, 1,
                                          calibrate));
    return block;
}

void insert_vault_meta_with_kdf(sync::Connection& conn, std::string_view scope, const vault_core::VaultKdf& block) {
    VaultMetaRow row = row_with_block(conn, scope, block);
    sync::Transaction tx(conn);
    insert_vault_meta(conn, row);
    tx.commit();
}

void verify_written_kdf(sync::Connection& conn, std::string_view scope, const vault_core::VaultKdf& block) {
    std::optional<VaultMetaRow> row = load_vault_meta(conn, scope);
    if (!row) throw Error("vault row vanished");
    Json expected = vault_core::serialize_vault_kdf(block);
    bool equal = false;
    if (row->kdf) {
        Json stored;
        try {
            stored = parse_strict(*row->kdf);
        } catch (const JsonParseError& e) {
            throw Error(e.what());
        }
        // Parsed values are compared, not texts, so spacing cannot cause a mismatch. A row without
        // a key block leaves `equal` false and ends as corrupt.
        equal = json_equal(stored, expected);
    }
    if (!equal) {
        log::error(kLog, "vault: the kdf block in vault_meta is not the one that was written");
        throw Error(std::string(kCorrupt));
    }
}

void write_kdf_transaction(sync::Connection& conn, std::string_view scope, std::string_view vault_id,
                           std::span<const std::byte> data_key, const vault_core::VaultKdf& block,
                           std::optional<std::string_view> secret) {
    VaultMetaRow row = row_with_block(conn, scope, block);
    sync::Transaction tx(conn);
    insert_vault_meta(conn, row);
    try {
        verify_written_kdf(conn, scope, block);
        // Without a secret only the stored block is compared; with one, the block must also open.
        if (secret) vault_core::open_vault_key(vault_id, block, *secret);  // the opened key is wiped at once
    } catch (const Error& e) {
        // Thrown before the commit. Whatever Error the checks raised, even a vanished row, reaches
        // the caller as vault_kdf_corrupt.
        log::error(kLog, "vault: kdf block failed its own round-trip, refusing to keep or publish it: {}", e.text());
        throw Error(std::string(kCorrupt));
    }
    // Queued after the checks and before the commit, from the row with the raised rev, so an
    // exception while queueing also keeps the commit from being reached.
    queue_vault_meta_record(conn, scope, vault_id, data_key, row);
    tx.commit();
}

}  // namespace zolvet::vault
