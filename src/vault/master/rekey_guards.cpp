/*
 * Decides whether a re-key may start, from the staged and queued sync rows, the cloud's meta
 * answer and the claims of the sign-in token. Refusals are thrown as Errors whose text is a code.
 * rekey_prepare_store_step does its reads and checks on one connection inside a single accessor
 * call, so the state it returns belongs to the scope that was checked. The cloud's answer is
 * judged separately by check_cloud_meta_before_rekey, which that step does not call.
 */
#include "vault/master/rekey_guards.h"

#include <array>
#include <limits>

#include "core/base64.h"
#include "core/error.h"
#include "vault/cloud/incoming.h"
#include "vault/crypto/device_scope.h"
#include "vault/crypto/newer_build.h"
#include "vault/crypto/vault_rows.h"
#include "vault/session/meta.h"
#include "vault/session/scope_key.h"
#include "vault/crypto/wire.h"
#include "vault/sync/cloud_meta.h"
#include "vault/sync/drain.h"

namespace zolvet::vault {
namespace {

constexpr std::array<std::string_view, 6> kSecondFactorMethods = {"passkey", "totp", "otp", "hwk", "mfa", "swk"};

[[noreturn]] void reauth() { throw Error(std::string(kRekeyReauthRequired)); }

}  // namespace

bool row_requires_update(sync::Connection& conn, const VaultMetaRow& row) {
    return vault_core::meta_requires_update(vault_core::MetaRowFields{row.vault_id, row.kdf}, conn);
}

Json stored_kdf_json(std::string_view text) {
    try {
        return parse_strict(text);
    } catch (const JsonParseError& e) {
        throw Error(e.what());
    }
}

void check_rekey_auth(std::optional<std::string_view> token, std::int64_t now) {
    if (!token) reauth();
    std::string_view text = *token;
    // For "aaa.bbb.ccc" the dots are at 3 and 7 and the payload is the three characters from 4.
    // Fewer than two dots ask for a new sign-in.
    std::size_t first = text.find('.');
    if (first == std::string_view::npos) reauth();
    std::size_t second = text.find('.', first + 1);
    if (second == std::string_view::npos) reauth();
    std::string_view payload = text.substr(first + 1, second - first - 1);
    while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
    // Trailing padding was stripped above because the decoder is told to expect none.
    std::optional<std::string> claims_text = decode_base64(payload, Base64Alphabet::UrlSafe, Base64Padding::None);
    if (!claims_text) reauth();
    std::optional<Json> claims = try_parse_strict(*claims_text);
    if (!claims) reauth();
    if (!claims->is_object()) reauth();
    auto auth_time_it = claims->find("auth_time");
    if (auth_time_it == claims->end()) reauth();
    std::int64_t auth_time = 0;
    if (auth_time_it->is_number_integer()) {
        auth_time = auth_time_it->get<std::int64_t>();
    } else if (auth_time_it->is_number_unsigned() &&
               auth_time_it->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        auth_time = std::int64_t(auth_time_it->get<std::uint64_t>());
    } else {
        reauth();
    }
    // Compared in 128 bits: both values may sit anywhere in the signed 64-bit range.
    __int128 age = __int128(now) - auth_time;
    // Both limits are inclusive: a sign-in 480 s old passes and one 481 s old does not; 60 s ahead
    // of now passes, 61 s does not. A stale sign-in is reported before the second factor is looked
    // at.
    if (age > kRekeyAuthMaxAgeSecs || -age > kRekeyAuthMaxSkewSecs) reauth();
    auto amr = claims->find("amr");
    if (amr != claims->end() && amr->is_array()) {
        // One accepted method is enough. Entries that are not strings are skipped, and a missing
        // or non-array claim ends in the second-factor refusal below.
        for (const Json& method : *amr) {
            if (!method.is_string()) continue;
            for (std::string_view accepted : kSecondFactorMethods) {
                if (method.get_ref<const std::string&>() == accepted) return;
            }
        }
    }
    throw Error(std::string(kRekeySecondFactorRequired));
}

bool staged_rows_hold_rekey(sync::Connection& conn, std::string_view scope, std::span<const std::byte> key) {
    if (vault_sync::count_vault_incoming(conn) == 0) return false;
    for (const std::string& id : vault_core::list_vault_incoming_item_ids(conn)) {
        if (staged_item_group_fate(conn, scope, id, key) == StagedGroupFate::Waiting) return true;
    }
    return false;
}

void check_cloud_meta_before_rekey(sync::Connection& conn, const std::optional<Json>& reply) {
    if (!reply) return;
    const std::string scope = vault_core::device_vault_scope_id(conn);
    if (scope == vault_core::kDefaultVaultScope) return;
    CloudMetaAnswer answer = read_cloud_meta_answer(*reply);
    if (!answer.found || !answer.payload) return;
    std::optional<VaultMetaRow> row = load_vault_meta(conn, scope);
    if (!row || answer.vault_id != row->vault_id) return;
    std::optional<vault_core::VaultKdf> local;
    std::optional<vault_core::VaultKdf> cloud;
    try {
        local = load_scope_kdf(*row);
        cloud = vault_core::parse_vault_kdf(vault_core::parse_vault_meta_payload(*answer.payload).kdf);
    } catch (const std::exception&) {
        return;  // what does not read is the drain's and the status's to report
    }
    if (!local || !cloud) return;
    // With this device at epoch 3, a cloud block with another key check holds the re-key at epoch
    // 3 or 4 but not at 2, which is merely older. An equal key check passes whatever the epoch.
    if (cloud->v >= 2 && cloud->key_check != local->key_check && cloud->current_epoch() >= local->current_epoch()) {
        throw Error(std::string(kRekeySyncPending));
    }
}

void check_rekey_preconditions(sync::Connection& conn, std::string_view scope, std::span<const std::byte> key,
                               std::optional<std::string_view> token, std::int64_t now) {
    if (staged_rows_hold_rekey(conn, scope, key)) throw Error(std::string(kRekeySyncPending));
    // The default scope needs neither an empty outbox nor a sign-in; for it the staged rows are
    // the only test.
    if (scope == vault_core::kDefaultVaultScope) return;
    auto queued = conn.query_one<std::int64_t>(
        "SELECT COUNT(*) FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2", scope, kVaultRecordsEntity);
    if (queued > 0) throw Error(std::string(kRekeySyncPending));
    // Comes last, so pending sync work is reported before a new sign-in is asked for.
    check_rekey_auth(token, now);
}

RekeyPrepareState rekey_prepare_store_step(sync::SyncDb& db, std::span<const std::byte> key,
                                           std::optional<std::string_view> token, std::int64_t now) {
    return sync::with_sync_conn(db, [&](sync::Connection& conn) {
        RekeyPrepareState state;
        state.scope = vault_core::device_vault_scope_id(conn);
        std::optional<VaultMetaRow> row = load_vault_meta(conn, state.scope);
        if (!row) throw Error("vault_locked");
        if (row_requires_update(conn, *row)) throw Error("vault_update_required");
        std::optional<vault_core::VaultKdf> kdf = load_scope_kdf(*row);
        if (!kdf) throw Error("master_not_set");
        check_rekey_preconditions(conn, state.scope, key, token, now);
        // row->kdf is dereferenced only here, after load_scope_kdf found a block in the row.
        state.stored_kdf = stored_kdf_json(*row->kdf);
        state.vault_id = row->vault_id;
        state.kdf = std::move(*kdf);
        return state;
    });
}

}  // namespace zolvet::vault
