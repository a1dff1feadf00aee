/*
 * Brings a vault known to the cloud onto a device that has none of its own. The probe fetches the
 * record and weighs it against the local rows without changing anything. The unlock notes the
 * session's generation, fetches again, opens the record with the secret while holding no lock, and
 * then installs it under the session lock, where the noted generation shows whether the session
 * changed meanwhile. Blocking steps run on the pool, and a second pass follows only when this call
 * opened the vault.
 */
#include "vault/sync/cold_start.h"

#include <utility>

#include "core/error.h"
#include "core/log.h"
#include "lib/app.h"
#include "sync/db/sync_db.h"
#include "vault/crypto/aad.h"
#include "vault/crypto/device_scope.h"
#include "vault/crypto/keyblock.h"
#include "vault/crypto/newer_build.h"
#include "vault/crypto/open.h"
#include "vault/crypto/wire.h"
#include "vault/master/master_commands.h"
#include "vault/on_pool.h"
#include "vault/session/meta.h"
#include "vault/session/scope_key.h"
#include "vault/session/vault_status.h"

namespace zolvet::vault {
namespace {

using boost::asio::awaitable;

constexpr std::string_view kLog = "zolvet::vault_sync";

bool payload_is_newer(const CloudMetaAnswer& answer) {
    return answer.payload && vault_core::blob_version_is_newer(true, *answer.payload);
}

ColdStartProbe found_or_newer(const CloudMetaAnswer& answer) {
    // A payload from a newer build is reported without the vault id, since this build cannot open
    // it.
    if (payload_is_newer(answer)) return {"update_required", std::nullopt};
    return {"found", answer.vault_id};
}

// What the blocking part of the unlock opened from the fetched record.
struct OpenedCloudVault {
    CloudMeta meta;
    SecretBytes key;
};

OpenedCloudVault open_cloud_vault(const CloudMetaAnswer& answer, std::string_view secret) {
    OpenedCloudVault out;
    out.meta.vault_id = answer.vault_id.value_or("");
    out.meta.version = answer.version;
    out.meta.server_seq = answer.server_seq;
    // The caller must have tested that the payload is present. A missing one would be dereferenced
    // here.
    vault_core::MetaPayload payload = vault_core::parse_vault_meta_payload(*answer.payload);
    std::optional<vault_core::VaultKdf> block;
    try {
        block = vault_core::parse_vault_kdf(payload.kdf);
    } catch (const vault_core::KdfError& e) {
        throw Error(std::string(vault_core::kdf_error_code(e)));
    }
    if (!block) throw Error("vault_kdf_corrupt");
    // An error thrown here reaches the caller unchanged, unlike those from the block and the
    // settings around it, which are turned into key block codes.
    vault_core::OpenedKey opened = vault_core::open_vault_key(out.meta.vault_id, *block, secret);
    try {
        // The settings are bound to the vault id and to the key block as received, so settings
        // sealed beside another block fail to decrypt. payload.kdf is needed for this and may be
        // moved away only afterwards.
        out.meta.settings = vault_core::vault_decrypt(
            opened.key.view(), vault_core::settings_aad(out.meta.vault_id, payload.kdf), payload.sn, payload.sc);
    } catch (const Error& e) {
        log::error(kLog, "vault-sync: cold-start settings blob failed to decrypt ({})", e.text());
        throw Error("vault_kdf_corrupt");
    }
    out.meta.key_block = std::move(payload.kdf);
    out.key = std::move(opened.key);
    return out;
}

}  // namespace

Json to_json(const ColdStartProbe& probe) {
    Json out = Json::object();
    out["decision"] = probe.decision;
    out["vaultId"] = probe.vault_id ? Json(*probe.vault_id) : Json(nullptr);
    return out;
}

// An empty result means that the rows must decide, and it guarantees a reply with a non-empty
// vault id. weigh_device_rows dereferences that id and relies on this having run first.
std::optional<ColdStartProbe> decide_without_rows(const std::optional<CloudMetaAnswer>& answer) {
    if (!answer) return ColdStartProbe{"offline", std::nullopt};
    if (!answer->found) return ColdStartProbe{"not_found", std::nullopt};
    if (!answer->vault_id || answer->vault_id->empty()) {
        log::warn(kLog, "vault-sync: cold-start probe got found=true with no vault_id — treating as offline");
        return ColdStartProbe{"offline", std::nullopt};
    }
    return std::nullopt;
}

ColdStartProbe weigh_device_rows(sync::Connection& conn, const CloudMetaAnswer& answer) {
    std::string scope = vault_core::device_vault_scope_id(conn);
    std::optional<VaultMetaRow> row = load_vault_meta(conn, scope);
    if (!row) return found_or_newer(answer);
    bool encrypted = scope_has_encrypted_items(conn, scope);
    // The same vault is answered as "not_found": there is nothing to take over. A row of another
    // vault blocks the take-over only when encrypted items depend on it, otherwise it counts like
    // no row. These are the cases in which apply_incoming_vault_meta answers 2, throws
    // "vault_id_conflict" or installs.
    if (row->vault_id == *answer.vault_id) return {"not_found", std::nullopt};
    if (encrypted) return {"conflict", std::nullopt};
    return found_or_newer(answer);
}

ColdStartProbe weigh_cold_start(sync::Connection& conn, const std::optional<CloudMetaAnswer>& answer) {
    if (std::optional<ColdStartProbe> early = decide_without_rows(answer)) return *early;
    return weigh_device_rows(conn, *answer);
}

awaitable<Json> probe_cold_start(lib::App& app) {
    awaitable<std::optional<Json>> fetching = fetch_vault_meta(app);
    std::optional<Json> reply = co_await std::move(fetching);
    std::optional<CloudMetaAnswer> answer;
    if (reply) answer = read_cloud_meta_answer(*reply);
    // Signed out, nothing found or no usable id: answered without going to the pool or opening the
    // database.
    if (std::optional<ColdStartProbe> early = decide_without_rows(answer)) co_return to_json(*early);
    // Captures locals of the coroutine by reference. They stay alive in its frame because the
    // pool's work is awaited before it ends.
    auto weighing = [&app, &answer] {
        return sync::with_sync_conn(sync::sync_db_of(app),
                                    [&](sync::Connection& conn) { return weigh_device_rows(conn, *answer); });
    };
    awaitable<ColdStartProbe> deciding = app.runtime().blocking(kVaultOperation, weighing);
    ColdStartProbe probe = co_await std::move(deciding);
    co_return to_json(probe);
}

// The secret is only a view and is read on the pool after several suspensions, so its owner must
// keep the text alive until this coroutine finishes.
awaitable<Json> unlock_cold_start(lib::App& app, VaultState& state, std::string_view secret) {
    // Read before the request starts, so the whole fetch and derivation are covered. If the idle
    // lock raises the generation from 4 to 5 meanwhile, the install throws "vault_locked" and
    // writes nothing.
    auto reading = [&state] { return with_vault_state(state, [](VaultSession& s) { return s.generation; }); };
    awaitable<std::uint64_t> remembering = app.runtime().blocking(kVaultOperation, reading);
    const std::uint64_t generation = co_await std::move(remembering);

    awaitable<std::optional<Json>> fetching = fetch_vault_meta(app);
    std::optional<Json> reply = co_await std::move(fetching);
    if (!reply) throw Error("offline");
    CloudMetaAnswer answer = read_cloud_meta_answer(*reply);
    if (!answer.found) throw Error("vault_meta_missing");
    if (!answer.payload) throw Error("vault_kdf_corrupt");
    // Comes before the payload is parsed, so a newer format is reported as needing an update and
    // not as a corrupt block.
    if (payload_is_newer(answer)) throw Error("vault_update_required");

    // Argon2id and the decryption: no lock held.
    auto opening = [&answer, secret] { return open_cloud_vault(answer, secret); };
    awaitable<OpenedCloudVault> deriving = app.runtime().blocking(kVaultOperation, opening);
    OpenedCloudVault opened = co_await std::move(deriving);

    bool unlocked_now = false;  // the pass after an unlock runs
    auto installing = [&] {
        sync::SyncDb& db = sync::sync_db_of(app);
        return with_vault_state(state, [&](VaultSession& session) {
            // The database lock is taken inside the session lock and is free again when the
            // outcome is known, so build_vault_status below can take it anew.
            int outcome = sync::with_sync_conn(db, [&](sync::Connection& conn) {
                std::string scope = vault_core::device_vault_scope_id(conn);
                return apply_incoming_vault_meta(session, conn, scope, opened.meta, opened.key.view(), generation);
            });
            // Outcome 2 may meet a session that was unlocked all along. That is not an unlock by
            // this call, so neither the unlock work nor the second pass runs for it.
            unlocked_now = outcome != 2 && session.data_key;
            // The view points into the session's own key and holds only while the guard does.
            if (unlocked_now) run_vault_unlock_work(app, session.data_key->view());
            return to_json(build_vault_status(session, db));
        });
    };
    auto finishing = [&] {
        sync::SyncDb& db = sync::sync_db_of(app);
        // Receives the state and not a guard, so it is called before this pass takes the session
        // lock.
        finish_vault_unlock(app, state);
        // Built anew instead of reusing the first status: if the vault was locked between the two
        // passes, the answer says so.
        return with_vault_state(state, [&](VaultSession& session) { return to_json(build_vault_status(session, db)); });
    };
    awaitable<Json> writing = app.runtime().blocking(kVaultOperation, installing);
    Json installed = co_await std::move(writing);
    // The flag was written on the pool, and the await above has finished that work before it is
    // read here.
    if (!unlocked_now) co_return installed;
    awaitable<Json> finished = app.runtime().blocking(kVaultOperation, finishing);
    co_return co_await std::move(finished);
}

}  // namespace zolvet::vault
