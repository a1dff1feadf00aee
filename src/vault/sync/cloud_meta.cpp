/*
 * Reads the cloud's vault record tolerantly, checks it against what this device holds, and
 * installs it. Members of the wrong type read as absent, so the checks deal only with present or
 * missing values. The install compares the session's generation, refuses to displace a vault with
 * encrypted items, has the key block checked, commits the row and only then opens the session. The
 * caller holds both the session guard and the database connection for it.
 */
#include "vault/sync/cloud_meta.h"

#include <exception>
#include <limits>
#include <string>

#include "core/error.h"
#include "lib/app.h"
#include "sync/engine/cloud_target.h"
#include "sync/engine/engine.h"
#include "vault/crypto/device_scope.h"
#include "vault/crypto/newer_build.h"
#include "vault/crypto/open.h"
#include "vault/session/meta.h"
#include "vault/session/scope_key.h"
#include "vault/sync/drain.h"

namespace zolvet::vault {
namespace {

bool text_in(const Json& value, std::initializer_list<std::string_view> allowed) {
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    for (std::string_view a : allowed) {
        if (text == a) return true;
    }
    return false;
}

const Json& member(const Json& object, std::string_view name) {
    // A shared null stands in for a missing member, so absent and wrongly typed values fail the
    // same type tests. The function answers a reference, into the object when the member exists,
    // so the object must outlive its use.
    static const Json absent;
    if (!object.is_object()) return absent;
    auto it = object.find(name);
    return it == object.end() ? absent : *it;
}

std::optional<std::int64_t> int64_member(const Json& object, std::string_view name) {
    const Json& v = member(object, name);
    // Tested first because is_number_integer is also true for unsigned values, and reading
    // 9223372036854775808 as signed would turn it negative. Here it reads as absent, as does a
    // fraction such as 3.5.
    if (v.is_number_unsigned()) {
        std::uint64_t u = v.get<std::uint64_t>();
        if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return std::int64_t(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::string> text_member(const Json& object, std::string_view name) {
    const Json& v = member(object, name);
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

}  // namespace

CloudMetaAnswer read_cloud_meta_answer(const Json& reply) {
    CloudMetaAnswer out;
    const Json& found = member(reply, "found");
    out.found = found.is_boolean() && found.get<bool>();
    out.vault_id = text_member(reply, "vault_id");
    out.payload = text_member(reply, "payload");
    out.version = int64_member(reply, "version");
    out.server_seq = int64_member(reply, "server_seq");
    return out;
}

VaultMetaRow build_updated_meta_row(const VaultMetaRow& row, const std::optional<Json>& key_block,
                                    const Json& settings, std::int64_t updated_at) {
    // Starting from a copy means a setting that is missing or holds an unknown value keeps what
    // the row had: a syncDefault of "later" leaves a stored "off" as it is.
    VaultMetaRow out = row;
    if (key_block) out.kdf = to_compact(*key_block);
    if (const Json& v = member(settings, "syncDefault"); text_in(v, {"on", "off", "inherit"})) {
        out.sync_default = v.get<std::string>();
    }
    if (const Json& v = member(settings, "passkeysEnabled"); v.is_boolean()) out.passkeys_enabled = v.get<bool>();
    if (const Json& v = member(settings, "passkeyApproval"); text_in(v, {"browser", "app"})) {
        out.passkey_approval = v.get<std::string>();
    }
    out.updated_at = updated_at;
    out.rev = row.rev + 1;
    return out;
}

void check_cloud_meta_before_enrol(const Json& reply, std::string_view local_vault_id) {
    CloudMetaAnswer answer = read_cloud_meta_answer(reply);
    if (!answer.found) return;
    // The order decides which error is seen: a different vault is reported as a conflict even when
    // its payload also comes from a newer build. A reply without a payload passes the last test.
    if (!answer.vault_id || answer.vault_id->empty()) throw Error("offline");
    if (*answer.vault_id != local_vault_id) throw Error("vault_id_conflict");
    if (answer.payload && vault_core::blob_version_is_newer(true, *answer.payload)) {
        throw Error("vault_update_required");
    }
}

int apply_incoming_vault_meta(VaultSession& session, sync::Connection& conn, std::string_view scope,
                              const CloudMeta& cloud, std::span<const std::byte> data_key, std::uint64_t generation) {
    // Tested before anything is read: data_key was obtained while others could use the session,
    // and a key install or a lock since then must not be overridden.
    check_vault_generation(session, generation);
    std::optional<VaultMetaRow> local = load_vault_meta(conn, scope);
    // Stays null when there is no row or the row has no key block; the check of the cloud's block
    // receives it either way.
    Json local_block = nullptr;
    int outcome = 0;
    if (local) {
        bool encrypted = scope_has_encrypted_items(conn, scope);
        if (local->vault_id == cloud.vault_id) return 2;
        // Overwriting the row here would leave items encrypted for the other vault beside a key
        // block that does not belong to them.
        if (encrypted) throw Error("vault_id_conflict");
        if (local->kdf) {
            try {
                local_block = parse_strict(*local->kdf);
            } catch (const JsonParseError& e) {
                throw Error(e.what());
            }
        }
        outcome = 1;
    }
    if (std::optional<std::string> refusal =
            vault_core::check_remote_kdf(cloud.key_block, local_block, cloud.vault_id, data_key)) {
        throw Error(vault_core::kdf_refusal_code(*refusal));
    }
    VaultMetaRow row;
    if (local) {
        row = *local;
    } else {
        row.workspace_id = std::string(scope);
        // The highest meta version that the unlock accepts. The two settings below are starting
        // values, kept only where the cloud's settings hold no known value.
        row.version = 2;
        row.sync_default = "on";
        row.passkey_approval = "app";
        row.settings_extra = "{}";
        row.updated_at = now_ms_clamped();
        row.version_ctr = 1;
    }
    row.vault_id = cloud.vault_id;
    // The settings keep the time sealed with them. A record sealed without
    // one counts as older than any edit: this device has made none, and a
    // version stamped with the time of this install would outrank an edit
    // made elsewhere before it that reaches the cloud later.
    row = build_updated_meta_row(row, cloud.key_block, cloud.settings, sealed_version_time(cloud.settings).value_or(0));
    row.server_seq = cloud.server_seq;
    row.version_ctr = cloud.version.value_or(1);
    {
        // The new row and the note of the vault it came from are committed together.
        sync::Transaction tx(conn);
        insert_vault_meta(conn, row);
        vault_core::record_migrated_from(conn, cloud.vault_id);
        tx.commit();
    }
    // Only after the commit, so a failed write leaves the session's key and generation untouched.
    // The install raises the generation, so a second apply that remembered the same number fails
    // with "vault_locked".
    install_data_key(session, SecretBytes(data_key));
    session.note_activity();
    return outcome;
}

boost::asio::awaitable<std::optional<Json>> fetch_vault_meta(lib::App& app) {
    std::optional<sync::SyncAuth> auth;
    // Works on a copy of the sign-in data, which the coroutine then owns while the request is
    // pending.
    if (auto engine = app.state<sync::EngineState>()) auth = sync::clone_sync_auth(*engine);
    if (!auth) co_return std::nullopt;
    // Declared outside the try, so a request that throws leaves it empty and the shared return
    // below answers nullopt.
    std::optional<Json> reply;
    try {
        // The request refers to the target until it is answered.
        const sync::CloudTarget target = sync::vault_cloud_target(std::move(*auth));
        boost::asio::awaitable<Json> fetching = sync::fetch_scope_meta(app, target);
        reply = co_await std::move(fetching);
    } catch (const std::exception&) {
        // Transport, status or body: all read as "no answer".
    }
    co_return reply;
}

}  // namespace zolvet::vault
