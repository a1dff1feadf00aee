#include "vault/sync/drain.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/error.h"
#include "core/iso8601.h"
#include "core/log.h"
#include "core/secret_bytes.h"
#include "lib/app.h"
#include "vault/cloud/held_keys.h"
#include "vault/cloud/merge_rules.h"
#include "vault/cloud/outbox_writer.h"
#include "vault/cloud/vault_records.h"
#include "vault/crypto/aad.h"
#include "vault/crypto/deletion.h"
#include "vault/crypto/device_scope.h"
#include "vault/crypto/merge.h"
#include "vault/crypto/newer_build.h"
#include "vault/crypto/open.h"
#include "vault/crypto/rekey_epoch.h"
#include "vault/crypto/wire.h"
#include "vault/crypto/wrap.h"
#include "vault/items/item_index.h"
#include "vault/items/item_rows.h"
#include "vault/passkeys/passkey_parse.h"
#include "vault/session/meta.h"
#include "vault/session/meta_record.h"
#include "vault/sync/cloud_meta.h"

namespace zolvet::vault {
namespace {

using vault_core::VaultIncomingRow;

constexpr std::string_view kLogTarget = "zolvet::vault_sync";
constexpr std::string_view kNoHeldKeyOpens = "staged item does not open under any key this device holds";

enum class Outcome { Adopted, Merged, Tombstoned, Settled, Skipped };

// Flipped only by process_vault_incoming, so the interface hears of a
// change of the answer and not of every pass.
std::atomic<bool> g_update_required{false};

std::string now_utc_text() { return vault_core::utc_from_unix_secs(std::int64_t(unix_now_secs())); }

const Json& member(const Json& object, std::string_view name) {
    static const Json absent;
    if (!object.is_object()) return absent;
    auto it = object.find(name);
    return it == object.end() ? absent : *it;
}

bool is_item_type(std::string_view type) {
    for (std::string_view known : {"sftp", "note", "custom", "passkey", "password", "authHeader", "dbConnection"}) {
        if (type == known) return true;
    }
    return false;
}

std::optional<std::string> nonempty_text(const Json& value) {
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
    return value.get<std::string>();
}

std::optional<std::string> sync_mode_of(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    if (text == "on" || text == "off" || text == "inherit") return text;
    return std::nullopt;
}

std::optional<std::int64_t> rev_of(const Json& value) {
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return std::int64_t(v);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

std::string type_or_custom(const Json& meta) {
    const Json& type = member(meta, "type");
    return type.is_string() ? type.get<std::string>() : std::string("custom");
}

struct Candidate {
    std::optional<std::pair<std::string, std::string>> staged;  // n, c: one version opened under the current key
    Json data;
    Json meta;
    std::int64_t time = 0;
    bool reseal = false;
};

struct WalkResult {
    std::optional<Candidate> candidate;
    bool deleted = false;
    std::int64_t deleted_time = 0;  // deleted: the deletion's time
    // A staged deletion older than the versions that stand: the cloud's copy
    // is that deletion, so what stands goes back to it.
    bool deletion_overruled = false;
    std::optional<Json> newest_data;
};

// "2026-01-02T03:04:05.678Z", the form an item's sealed time is written
// in, as milliseconds since the epoch.
std::optional<std::int64_t> sealed_time_ms(std::string_view text) {
    if (text.size() != 24 || text[19] != '.' || text[23] != 'Z') return std::nullopt;
    std::int64_t ms = 0;
    for (char c : text.substr(20, 3)) {
        if (c < '0' || c > '9') return std::nullopt;
        ms = ms * 10 + (c - '0');
    }
    std::string whole(text.substr(0, 19));
    whole += 'Z';
    std::optional<std::int64_t> secs = parse_rfc3339_secs(whole);
    if (!secs) return std::nullopt;
    return *secs * 1000 + ms;
}

}  // namespace

std::optional<std::int64_t> sealed_version_time(const Json& sealed) {
    const Json& at = member(sealed, "updatedAt");
    if (at.is_string()) {
        const std::string& text = at.get_ref<const std::string&>();
        if (auto ms = sealed_time_ms(text)) return *ms;
        if (auto secs = parse_rfc3339_secs(text)) {
            if (*secs <= std::numeric_limits<std::int64_t>::max() / 1000 &&
                *secs >= std::numeric_limits<std::int64_t>::min() / 1000) {
                return *secs * 1000;
            }
        }
    }
    return std::nullopt;
}

std::int64_t staged_time(const Json& meta, const VaultIncomingRow& row) {
    return sealed_version_time(meta).value_or(row.updated_at);
}

namespace {

// A staged version that can never open on this device: not an item
// payload, or sealed under no key it holds. Its text is the drain's reason.
class UnusableVersion : public Error {
public:
    using Error::Error;
};

// The time of a staged deletion, or nullopt for a row that is none. A
// deletion this build sealed is timed by what it sealed, whether the cloud
// serves it as the deleted record's data or as a version of its own; one
// that no held key opens is a forgery, like a version no held key opens. A
// delete record without one (from an older build) has only the cloud's
// stamp.
std::optional<std::int64_t> staged_deletion_time(const vault_core::HeldKeys& held, std::string_view vault_id,
                                                 std::string_view item_id, const VaultIncomingRow& row) {
    if (vault_core::is_deletion_payload(row.data)) {
        std::optional<Json> sealed = vault_core::open_deletion_with_held_keys(held, vault_id, item_id, row.data);
        if (!sealed) throw UnusableVersion(std::string(kNoHeldKeyOpens));
        return staged_time(*sealed, row);
    }
    if (row.deleted) return row.updated_at;
    return std::nullopt;
}

struct OpenedVersion {
    vault_core::OpenedItem item;
    std::optional<std::pair<std::string, std::string>> nc;
};

OpenedVersion open_staged(const vault_core::HeldKeys& held, std::string_view vault_id, std::string_view item_id,
                          const VaultIncomingRow& row) {
    vault_core::ItemPayload payload;
    try {
        payload = vault_core::parse_item_payload(row.data);
    } catch (const std::exception& e) {
        throw UnusableVersion(e.what());
    }
    if (!payload.fields || payload.fields->n.empty() || payload.fields->c.empty()) {
        throw UnusableVersion("staged payload carries no ciphertext");
    }
    if (payload.fields->mn.empty() || payload.fields->mc.empty()) {
        throw UnusableVersion("staged payload carries no envelope");
    }
    const auto& f = *payload.fields;
    std::optional<vault_core::OpenedItem> opened =
        vault_core::open_item_with_held_keys(held, vault_id, item_id, f.n, f.c, f.mn, f.mc);
    if (!opened) throw UnusableVersion(std::string(kNoHeldKeyOpens));
    if (payload.version != 1 && type_or_custom(opened->meta) != "passkey") {
        throw UnusableVersion("staged item's payload version does not fit its type");
    }
    return {std::move(*opened), std::make_pair(f.n, f.c)};
}

WalkResult walk_staged_rows(const std::vector<VaultIncomingRow>& rows, const vault_core::HeldKeys& held,
                            std::string_view vault_id, std::string_view item_id) {
    WalkResult out;
    const std::uint64_t current_epoch = held.front().epoch;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const VaultIncomingRow& row = rows[i];
        std::optional<std::int64_t> deleted_at;
        std::optional<OpenedVersion> opened;
        try {
            deleted_at = staged_deletion_time(held, vault_id, item_id, row);
            if (!deleted_at) opened = open_staged(held, vault_id, item_id, row);
        } catch (const Error& e) {
            // An older version (or sealed deletion) under a key this device
            // never had is superseded anyway; the newest one must open.
            if (i + 1 < rows.size() && std::string_view(e.what()) == kNoHeldKeyOpens) {
                log::warn(kLogTarget, "vault-sync: a superseded staged version of {} opens under no held key — skipped",
                          item_id);
                continue;
            }
            throw;
        }
        // A deletion is ordered like a version, by its time, whatever its
        // place in the cloud's sequence: a deletion served under any old or
        // forged stamp removes nothing written after it. Equal times: the
        // deletion wins.
        if (deleted_at) {
            const std::int64_t time = *deleted_at;
            if (out.candidate && out.candidate->time > time) {
                out.deletion_overruled = true;
                continue;
            }
            const std::int64_t since = out.deleted ? std::max(out.deleted_time, time) : time;
            out = WalkResult{};
            out.deleted = true;
            out.deleted_time = since;
            continue;
        }
        std::int64_t time = staged_time(opened->item.meta, row);
        if (out.deleted && time <= out.deleted_time) continue;  // written before the deletion that stands
        bool reseal = opened->item.epoch != current_epoch;
        out.newest_data = opened->item.data;
        if (!out.candidate) {
            Candidate c;
            if (!reseal) c.staged = std::move(opened->nc);
            c.data = std::move(opened->item.data);
            c.meta = std::move(opened->item.meta);
            c.time = time;
            c.reseal = reseal;
            out.candidate = std::move(c);
        } else {
            Candidate& c = *out.candidate;
            c.data = vault_core::merge_item_with_passkeys(type_or_custom(opened->item.meta), c.data,
                                                          opened->item.data, c.time, time);
            const std::int64_t later = std::max(c.time, time);
            c.meta = vault_sync::merge_item_metadata(c.meta, opened->item.meta, c.time, time,
                                                     format_iso8601_ms(later));
            c.time = later;
            c.reseal = c.reseal || reseal;
            c.staged.reset();
        }
        out.deleted = false;
    }
    return out;
}

struct Group {
    std::vector<std::int64_t> seqs;
    const VaultIncomingRow* newest = nullptr;
};

Group group_of(const std::vector<VaultIncomingRow>& rows) {
    if (rows.empty()) throw Error("empty staging group");
    Group g;
    for (const VaultIncomingRow& row : rows) {
        g.seqs.push_back(row.seq);
        if (!g.newest || row.seq > g.newest->seq) g.newest = &row;
    }
    return g;
}

// The held keys depend only on the stored key block and the current key, so
// a pass reads them again only when a group (the meta record) changed the
// block; each group still reads the meta row itself.
struct HeldKeysCache {
    std::optional<std::string> kdf;
    vault_core::HeldKeys keys;
    bool filled = false;

    const vault_core::HeldKeys& get(sync::Connection& conn, std::string_view scope, const VaultMetaRow& meta,
                                    std::span<const std::byte> key) {
        if (!filled || kdf != meta.kdf) {
            filled = false;
            keys = vault_sync::held_vault_keys(conn, scope, key);
            kdf = meta.kdf;
            filled = true;
        }
        return keys;
    }
};

bool names_another_vault(const std::vector<VaultIncomingRow>& rows, std::string_view vault_id) {
    for (const VaultIncomingRow& row : rows) {
        if (row.vault_id && *row.vault_id != vault_id) return true;
    }
    return false;
}

Outcome apply_item_group(sync::Connection& conn, std::string_view scope, std::string_view item_id,
                         const std::vector<VaultIncomingRow>& rows, std::span<const std::byte> key,
                         HeldKeysCache& held_cache) {
    Group g = group_of(rows);
    std::optional<VaultMetaRow> meta = load_vault_meta(conn, scope);
    if (!meta) throw Error("vault_not_migrated");
    const std::string& vault_id = meta->vault_id;

    std::optional<VaultItemRow> local = load_vault_item_row(conn, scope, item_id);
    std::optional<Json> local_data;
    if (local && !local->deleted) {
        if (!local->nonce || !local->data) throw Error("item row missing ciphertext");
        local_data = vault_core::vault_decrypt(key, vault_core::item_aad(vault_id, item_id), *local->nonce,
                                               *local->data);
    }
    if (names_another_vault(rows, vault_id)) {
        log::warn(kLogTarget, "vault-sync: staged blob for {} belongs to another vault — kept", item_id);
        return Outcome::Skipped;
    }
    const vault_core::HeldKeys& held = held_cache.get(conn, scope, *meta, key);
    if (held.empty()) throw Error("no held keys");
    WalkResult walk;
    try {
        walk = walk_staged_rows(rows, held, vault_id, item_id);
    } catch (const UnusableVersion& e) {
        // A sealed deletion that opens under no held key (forged, or sealed
        // under a key dropped since) of an item not live here: taken or not,
        // it changes nothing on this device.
        if ((!local || local->deleted) && std::string_view(e.what()) == kNoHeldKeyOpens &&
            vault_core::is_deletion_payload(g.newest->data)) {
            acknowledge_staged_item(conn, item_id, g.seqs, *g.newest);
            return Outcome::Settled;
        }
        throw;
    }

    if (walk.deleted) {
        if (local && !local->deleted && local->updated_at > walk.deleted_time) {
            // Edited here after that deletion: the item stands and goes back
            // to the cloud, whose copy is the deletion.
            write_applied_item(conn, item_id, g.seqs, *g.newest, *local, true, key);
            return Outcome::Settled;
        }
        return apply_staged_tombstone(conn, scope, item_id, g.seqs, *g.newest, walk.deleted_time)
                   ? Outcome::Tombstoned
                   : Outcome::Settled;
    }
    if (!walk.candidate) throw Error("empty staging group");
    Candidate& c = *walk.candidate;

    // The deletion made here: the tombstone's time, or a later one still
    // queued (a deletion everywhere of an item this device no longer holds).
    std::optional<std::int64_t> deleted_here;
    if (local && local->deleted) deleted_here = local->updated_at;
    bool deletion_queued = false;
    if (!local || local->deleted) {
        std::optional<std::int64_t> queued =
            vault_sync::latest_queued_deletion(conn, scope, item_id, [&](std::string_view text) {
                std::optional<Json> sealed = vault_core::open_deletion_with_held_keys(held, vault_id, item_id, text);
                return sealed ? sealed_version_time(*sealed) : std::nullopt;
            });
        if (queued) deleted_here = std::max(deleted_here.value_or(*queued), *queued);
        deletion_queued = queued.has_value();
    }
    // A version written after the deletion made here is taken over like an
    // item this device never had; an older one leaves the deletion standing.
    if (!local && deleted_here && c.time <= *deleted_here) {
        acknowledge_staged_item(conn, item_id, g.seqs, *g.newest);
        return Outcome::Settled;
    }
    if (!local || (local->deleted && c.time > *deleted_here)) {
        // Compared as values: the key order of the two texts says nothing.
        bool push =
            walk.newest_data && json_equal(c.data, *walk.newest_data) ? c.reseal || walk.deletion_overruled : true;
        std::string nonce, ciphertext;
        if (c.staged) {
            std::tie(nonce, ciphertext) = std::move(*c.staged);
        } else {
            vault_core::SealedEnvelope sealed =
                vault_core::seal_vault_json(key, vault_core::item_aad(vault_id, item_id), c.data);
            nonce = std::move(sealed.nonce);
            ciphertext = std::move(sealed.ciphertext);
        }
        // The version keeps the time it was sealed with: stamped with the
        // time of this apply, an older version taken over here would outrank
        // an edit made elsewhere meanwhile and be pushed back over it.
        VaultItemRow row = build_adopted_item_row(scope, vault_id, item_id, c.meta, c.data, std::move(nonce),
                                                  std::move(ciphertext), c.time);
        sync::JoinedTransaction tx(conn);
        // The deletion made here lost to this version: sent, it would remove
        // the version from the cloud while this device keeps it.
        if (deletion_queued) vault_sync::drop_queued_deletion(conn, scope, item_id);
        write_applied_item(conn, item_id, g.seqs, *g.newest, row, push, key);
        tx.commit();
        return Outcome::Adopted;
    }
    if (local->deleted) {
        // A deletion made here stands against versions written before it.
        acknowledge_staged_item(conn, item_id, g.seqs, *g.newest);
        return Outcome::Settled;
    }
    if (!local_data) throw Error("item has no data");
    const std::int64_t later = std::max(local->updated_at, c.time);
    Json data = vault_core::merge_item_with_passkeys(local->item_type, *local_data, c.data, local->updated_at, c.time);
    Json merged_meta =
        vault_sync::merge_item_metadata(item_metadata(*local), c.meta, local->updated_at, c.time, format_iso8601_ms(later));
    bool push = walk.newest_data && json_equal(data, *walk.newest_data) ? c.reseal || walk.deletion_overruled : true;
    VaultItemRow row = build_merged_item_row(vault_id, key, *local, merged_meta, data, later);
    write_applied_item(conn, item_id, g.seqs, *g.newest, row, push, key);
    return Outcome::Merged;
}

Json local_settings(const VaultMetaRow& meta) {
    Json s = Json::object();
    s["syncDefault"] = meta.sync_default;
    s["passkeysEnabled"] = meta.passkeys_enabled;
    s["passkeyApproval"] = meta.passkey_approval;
    return s;
}

// What a drain makes of the staged meta group now: one judgement, asked by
// the drain before it writes and by a re-key before it starts, so the two
// never disagree on whether the group will ever apply.
struct MetaPlan {
    enum class Kind { Apply, Settle, Refuse };
    Kind kind = Kind::Refuse;
    std::optional<Json> take_block;  // Apply: the remote key block taken over
    std::optional<Json> settings;    // Apply: the remote settings, opened
    std::string refusal;             // Refuse: the drain's error text
    bool republish = false;          // Apply, Settle: the cloud's key block is older than ours: queue ours again
    StagedGroupFate fate = StagedGroupFate::Waiting;  // Refuse: whether it can ever pass here

    static MetaPlan refuse(std::string text, StagedGroupFate fate) {
        MetaPlan plan;
        plan.refusal = std::move(text);
        plan.fate = fate;
        return plan;
    }
};

// nullopt for an absent, null or refused block.
std::optional<vault_core::VaultKdf> try_parse_kdf(const Json& value) {
    try {
        return vault_core::parse_vault_kdf(value);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A re-key made elsewhere holds the group wherever it stands in it: on a
// cloud that keeps the last write, another device's record sealed before it
// pulled the re-key may come after it, and judging the newest row alone
// would delete the re-key unseen and leave this device on the old key.
std::optional<MetaPlan> rekey_holding_the_group(std::string_view vault_id, const Json& local_block,
                                                const vault_core::HeldKeys& held,
                                                const std::vector<VaultIncomingRow>& rows) {
    std::optional<vault_core::VaultKdf> local = try_parse_kdf(local_block);
    for (const VaultIncomingRow& row : rows) {
        if (row.deleted) continue;
        Json remote;
        try {
            remote = vault_core::parse_vault_meta_payload(row.data).kdf;
        } catch (const std::exception&) {
            continue;  // the newest row's own judgement reports what does not read
        }
        switch (vault_sync::classify_remote_keyblock(vault_id, local_block, held, remote)) {
        case vault_sync::RemoteKeyblockVerdict::Verified:
            return MetaPlan::refuse("vault_rekeyed_elsewhere", StagedGroupFate::Waiting);
        case vault_sync::RemoteKeyblockVerdict::Unverified: {
            std::optional<vault_core::VaultKdf> block = try_parse_kdf(remote);
            if (local && block && block->current_epoch() > local->current_epoch()) {
                return MetaPlan::refuse("vault_rekey_unverified", StagedGroupFate::NeverApplies);
            }
            break;
        }
        default: break;
        }
    }
    return std::nullopt;
}

MetaPlan judge_meta_group(sync::Connection& conn, std::string_view scope, const VaultMetaRow& meta,
                          const std::vector<VaultIncomingRow>& rows, const VaultIncomingRow& newest,
                          std::span<const std::byte> key) {
    const std::string& vault_id = meta.vault_id;
    // A newer build's record waits for the update that reads it.
    for (const VaultIncomingRow& row : rows) {
        if (!row.deleted && vault_core::blob_version_is_newer(true, row.data)) {
            return MetaPlan::refuse("vault_update_required", StagedGroupFate::Waiting);
        }
    }
    Json local_block = meta.kdf ? parse_strict(*meta.kdf) : Json();
    vault_core::HeldKeys held = vault_sync::held_vault_keys(conn, scope, key);
    if (std::optional<MetaPlan> held_back = rekey_holding_the_group(vault_id, local_block, held, rows)) {
        return std::move(*held_back);
    }
    if (newest.deleted) {
        MetaPlan plan;
        plan.kind = MetaPlan::Kind::Settle;
        return plan;
    }
    vault_core::MetaPayload payload;
    try {
        payload = vault_core::parse_vault_meta_payload(newest.data);
    } catch (const std::exception& e) {
        return MetaPlan::refuse(e.what(), StagedGroupFate::NeverApplies);
    }
    const std::string key_check = vault_core::compute_key_check(vault_id, key);

    MetaPlan plan;
    plan.kind = MetaPlan::Kind::Apply;
    switch (vault_sync::classify_remote_keyblock(vault_id, local_block, held, payload.kdf)) {
    case vault_sync::RemoteKeyblockVerdict::Verified:
        // A re-key made elsewhere, for the user to adopt.
        return MetaPlan::refuse("vault_rekeyed_elsewhere", StagedGroupFate::Waiting);
    case vault_sync::RemoteKeyblockVerdict::Unverified:
        // A key block no key of this vault vouches for: anyone can write one.
        return MetaPlan::refuse("vault_rekey_unverified", StagedGroupFate::NeverApplies);
    case vault_sync::RemoteKeyblockVerdict::Outranked:
        // Another device's re-key of this epoch that loses to this one: it
        // adopts ours, and the cloud must hold ours for it to find.
        plan.kind = MetaPlan::Kind::Settle;
        plan.republish = true;
        return plan;
    case vault_sync::RemoteKeyblockVerdict::Held: {
        // The cloud serves an older key block than this device's: its last
        // write came from a device that had not seen the re-key yet. Its
        // settings still count; this device's block goes back up.
        std::optional<vault_core::VaultKdf> local = try_parse_kdf(local_block);
        std::optional<vault_core::VaultKdf> remote = try_parse_kdf(payload.kdf);
        plan.republish = local && remote && local->current_epoch() > remote->current_epoch();
        plan.settings = vault_sync::open_remote_settings(held, vault_id, payload);
        if (!plan.settings) plan.kind = MetaPlan::Kind::Settle;
        return plan;
    }
    case vault_sync::RemoteKeyblockVerdict::Same:
    case vault_sync::RemoteKeyblockVerdict::Undecided:
        plan.settings = vault_sync::open_remote_settings(held, vault_id, payload);
        if (!plan.settings) return MetaPlan::refuse("aead decrypt failed", StagedGroupFate::NeverApplies);
        switch (vault_sync::remote_keyblock_supersedes(local_block, payload.kdf, key_check)) {
        case vault_sync::KeyblockVerdict::KeepLocal: break;
        case vault_sync::KeyblockVerdict::ForeignKey:
            return MetaPlan::refuse("vault_kdf_mismatch", StagedGroupFate::NeverApplies);
        case vault_sync::KeyblockVerdict::Supersedes:
            if (auto refusal = vault_core::check_remote_kdf(payload.kdf, local_block, vault_id, key)) {
                return MetaPlan::refuse(vault_core::kdf_refusal_code(std::move(*refusal)),
                                        StagedGroupFate::NeverApplies);
            }
            plan.take_block = payload.kdf;
            break;
        }
        return plan;
    }
    return plan;
}

// Queues this device's meta record again (unless one carrying its key is
// queued already), in the caller's transaction.
void republish_meta(sync::Connection& conn, std::string_view scope, std::span<const std::byte> key) {
    std::optional<VaultMetaRow> row = load_vault_meta(conn, scope);
    if (!row || !row->kdf) return;
    if (vault_sync::queued_meta_has_key_check(conn, scope, vault_core::compute_key_check(row->vault_id, key))) return;
    log::info(kLogTarget, "vault-sync: the cloud serves an older key block than this device's; queuing ours again");
    queue_vault_meta_record(conn, scope, row->vault_id, key, *row);
}

Outcome apply_meta_group(sync::Connection& conn, std::string_view scope, const std::vector<VaultIncomingRow>& rows,
                         std::span<const std::byte> key) {
    Group g = group_of(rows);
    std::optional<VaultMetaRow> meta = load_vault_meta(conn, scope);
    if (!meta) throw Error("vault_not_protected");
    const VaultIncomingRow& newest = *g.newest;
    MetaPlan plan = judge_meta_group(conn, scope, *meta, rows, newest, key);
    switch (plan.kind) {
    case MetaPlan::Kind::Refuse: throw Error(std::move(plan.refusal));
    case MetaPlan::Kind::Settle: {
        // Without its meta record no device could open the vault again.
        if (newest.deleted) log::warn(kLogTarget, "vault-sync: refusing a remote __meta__ tombstone");
        sync::Transaction tx(conn);
        acknowledge_staged_meta(conn, scope, g.seqs, newest);
        if (plan.republish) republish_meta(conn, scope, key);
        tx.commit();
        return Outcome::Settled;
    }
    case MetaPlan::Kind::Apply: break;
    }
    // Ordered by the time sealed with the settings, like an item's version;
    // the row keeps the later of the two times, never the apply's.
    const std::int64_t remote_at = staged_time(*plan.settings, newest);
    Json merged = vault_sync::merge_synced_settings(local_settings(*meta), *plan.settings, meta->updated_at, remote_at);
    VaultMetaRow updated =
        build_updated_meta_row(*meta, plan.take_block, merged, std::max(meta->updated_at, remote_at));
    sync::Transaction tx(conn);
    write_applied_meta(conn, scope, g.seqs, newest, updated);
    if (plan.republish) republish_meta(conn, scope, key);
    tx.commit();
    return Outcome::Merged;
}

// The interface missing an event costs a refresh, not the drain.
void emit_quietly(lib::App& app, std::string_view name, const Json& payload) {
    try {
        app.emit(name, payload);
    } catch (const std::exception&) {
    }
}

}  // namespace

std::string debug_text(const DrainReport& r) {
    return fmt::format("DrainReport {{ adopted: {}, merged: {}, tombstoned: {}, skipped: {} }}", r.adopted, r.merged,
                       r.tombstoned, r.skipped);
}

Json to_json(const DrainReport& r) {
    Json out = Json::object();
    out["adopted"] = r.adopted;
    out["merged"] = r.merged;
    out["tombstoned"] = r.tombstoned;
    out["skipped"] = r.skipped;
    return out;
}

VaultItemRow build_adopted_item_row(std::string_view scope, std::string_view vault_id, std::string_view item_id,
                                    const Json& meta, const Json& data, std::string nonce, std::string ciphertext,
                                    std::int64_t updated_at) {
    VaultItemRow row;
    row.id = std::string(item_id);
    row.workspace_id = std::string(scope);
    row.vault_id = std::string(vault_id);
    const Json& type = member(meta, "type");
    row.item_type = type.is_string() && is_item_type(type.get_ref<const std::string&>()) ? type.get<std::string>()
                                                                                          : std::string("custom");
    row.name = nonempty_text(member(meta, "name")).value_or(std::string(item_id));
    try {
        row.idx = to_compact(build_search_text(row.item_type, data));
    } catch (const std::exception&) {
        row.idx = "{}";
    }
    const Json& favorite = member(meta, "favorite");
    row.favorite = favorite.is_boolean() && favorite.get<bool>();
    row.sync_mode = sync_mode_of(member(meta, "sync")).value_or("inherit");
    row.created_at = nonempty_text(member(meta, "createdAt")).value_or(now_utc_text());
    row.nonce = std::move(nonce);
    row.data = std::move(ciphertext);
    row.updated_at = updated_at;
    row.version = rev_of(member(meta, "rev")).value_or(1);
    row.deleted = false;
    row.server_seq = std::nullopt;
    return row;
}

VaultItemRow build_merged_item_row(std::string_view vault_id, std::span<const std::byte> key, const VaultItemRow& local,
                                   const Json& meta, const Json& data, std::int64_t updated_at) {
    VaultItemRow row = local;
    const Json& type = member(meta, "type");
    if (type.is_string() && is_item_type(type.get_ref<const std::string&>())) row.item_type = type.get<std::string>();
    if (auto name = nonempty_text(member(meta, "name"))) row.name = std::move(*name);
    if (auto mode = sync_mode_of(member(meta, "sync"))) row.sync_mode = std::move(*mode);
    if (const Json& favorite = member(meta, "favorite"); favorite.is_boolean()) row.favorite = favorite.get<bool>();
    if (auto created = nonempty_text(member(meta, "createdAt"))) row.created_at = std::move(*created);
    row.version = rev_of(member(meta, "rev")).value_or(local.version + 1);
    row.idx = to_compact(build_search_text(row.item_type, data));
    row.updated_at = updated_at;
    row.deleted = false;
    vault_core::SealedEnvelope sealed = vault_core::seal_vault_json(key, vault_core::item_aad(vault_id, row.id), data);
    row.nonce = std::move(sealed.nonce);
    row.data = std::move(sealed.ciphertext);
    return row;
}

bool apply_staged_tombstone(sync::Connection& conn, std::string_view scope, std::string_view item_id,
                            std::span<const std::int64_t> seqs, const VaultIncomingRow& newest,
                            std::int64_t deleted_at) {
    sync::Transaction tx(conn);
    bool changed = tombstone_item_row(conn, scope, item_id, deleted_at, std::nullopt);
    vault_sync::ack_vault_item_row(conn, item_id, newest.version, newest.server_seq);
    vault_sync::delete_vault_incoming_rows(conn, seqs);
    tx.commit();
    return changed;
}

void write_applied_item(sync::Connection& conn, std::string_view item_id, std::span<const std::int64_t> seqs,
                        const VaultIncomingRow& newest, const VaultItemRow& row, bool push,
                        std::span<const std::byte> key) {
    sync::JoinedTransaction tx(conn);
    upsert_vault_item_row(conn, row, push ? std::optional<std::span<const std::byte>>(key) : std::nullopt);
    vault_sync::ack_vault_item_row(conn, item_id, newest.version, newest.server_seq);
    vault_sync::delete_vault_incoming_rows(conn, seqs);
    tx.commit();
}

void acknowledge_staged_item(sync::Connection& conn, std::string_view item_id, std::span<const std::int64_t> seqs,
                             const VaultIncomingRow& newest) {
    sync::JoinedTransaction tx(conn);
    vault_sync::ack_vault_item_row(conn, item_id, newest.version, newest.server_seq);
    vault_sync::delete_vault_incoming_rows(conn, seqs);
    tx.commit();
}

void write_applied_meta(sync::Connection& conn, std::string_view scope, std::span<const std::int64_t> seqs,
                        const VaultIncomingRow& newest, const VaultMetaRow& row) {
    sync::JoinedTransaction tx(conn);
    insert_vault_meta(conn, row);
    update_vault_meta_counters(conn, scope, newest.version, newest.server_seq);
    vault_sync::delete_vault_incoming_rows(conn, seqs);
    tx.commit();
}

void acknowledge_staged_meta(sync::Connection& conn, std::string_view scope, std::span<const std::int64_t> seqs,
                             const VaultIncomingRow& newest) {
    sync::JoinedTransaction tx(conn);
    update_vault_meta_counters(conn, scope, newest.version, newest.server_seq);
    vault_sync::delete_vault_incoming_rows(conn, seqs);
    tx.commit();
}

namespace {

// One staged group drained, its outcome counted in `report`.
void drain_group(sync::Connection& conn, std::string_view scope, const std::string& id,
                 std::optional<std::span<const std::byte>> key, HeldKeysCache& held_cache, DrainReport& report) {
    std::vector<VaultIncomingRow> rows = vault_core::list_vault_incoming_rows(conn, id);
    Outcome outcome = Outcome::Skipped;
    try {
        if (rows.empty()) throw Error("empty staging group");
        if (!key || key->empty()) throw Error(std::string(kVaultLocked));
        // The group's own copy, wiped when the group ends on any path.
        SecretBytes copy(*key);
        outcome = id == vault_core::kMetaItemId ? apply_meta_group(conn, scope, rows, copy.view())
                                                : apply_item_group(conn, scope, id, rows, copy.view(), held_cache);
    } catch (const std::exception& e) {
        log::warn(kLogTarget, "vault-sync: drain of {} failed ({}) — staging row kept", id, e.what());
        outcome = Outcome::Skipped;
    }
    switch (outcome) {
    case Outcome::Adopted: ++report.adopted; break;
    case Outcome::Merged: ++report.merged; break;
    case Outcome::Tombstoned: ++report.tombstoned; break;
    case Outcome::Skipped: ++report.skipped; break;
    case Outcome::Settled: break;
    }
}

}  // namespace

DrainReport drain_staged_vault_rows(sync::Connection& conn, std::optional<std::span<const std::byte>> key) {
    DrainReport report;
    std::vector<std::string> ids = vault_core::list_vault_incoming_item_ids(conn);
    if (ids.empty()) return report;
    const std::string scope = vault_core::device_vault_scope_id(conn);
    HeldKeysCache held_cache;
    for (const std::string& id : ids) drain_group(conn, scope, id, key, held_cache, report);
    return report;
}

namespace {

// The ids of the staged groups in the account's database, and the device's
// vault scope when there are any.
std::vector<std::string> staged_group_ids(sync::SyncDb& db, std::string_view account, std::string& scope) {
    std::vector<std::string> ids;
    sync::with_sync_conn_for_target(db, account, [&](sync::Connection& conn) {
        ids = vault_core::list_vault_incoming_item_ids(conn);
        if (!ids.empty()) scope = vault_core::device_vault_scope_id(conn);
    });
    return ids;
}

}  // namespace

DrainReport drain_staged_in_slices(sync::SyncDb& db, std::string_view account,
                                   std::optional<std::span<const std::byte>> key) {
    // How many groups the cloud staged decides the work: the database is
    // held for a slice of them at a time (each group commits as it did in
    // one hold), always the database the groups were listed from.
    std::string scope;
    std::vector<std::string> ids = staged_group_ids(db, account, scope);
    DrainReport report;
    HeldKeysCache held_cache;
    sync::with_sync_conn_holds(db, account, ids.size(),
                               [&](sync::Connection& conn, std::size_t begin, std::size_t end) {
                                   for (std::size_t i = begin; i < end; ++i) {
                                       drain_group(conn, scope, ids[i], key, held_cache, report);
                                   }
                               });
    return report;
}

std::optional<DrainReport> drain_staged_per_session_slice(VaultState& state, sync::SyncDb& db, SessionWait wait,
                                                          std::optional<std::uint64_t> generation) {
    const std::string account = sync::open_sync_target_text(db);
    std::string scope;
    std::vector<std::string> ids = staged_group_ids(db, account, scope);
    DrainReport report;
    HeldKeysCache held_cache;
    // The session is looked at once even when nothing is staged, so a
    // locked or busy one answers none either way.
    for (std::size_t begin = 0; begin == 0 || begin < ids.size(); begin += sync::kSliceItems) {
        if (begin > 0) {
            state.let_waiters_in();
            db.let_waiters_in();
        }
        std::optional<VaultState::Guard> guard;
        if (wait == SessionWait::Wait) {
            guard.emplace(state.lock());
        } else {
            guard = state.try_lock();
        }
        const bool ours = guard && (**guard).data_key && (!generation || (**guard).generation == *generation);
        if (!ours) {
            if (begin == 0) return std::nullopt;
            log::info(kLogTarget, "vault-sync: drain ended after {} of {} groups: the session changed", begin,
                      ids.size());
            break;
        }
        const VaultSession& session = **guard;
        generation = session.generation;
        if (ids.empty()) break;
        const std::size_t end = std::min(ids.size(), begin + sync::kSliceItems);
        std::span<const std::byte> key = session.data_key->view();
        sync::with_sync_conn_for_target(db, account, [&](sync::Connection& conn) {
            for (std::size_t i = begin; i < end; ++i) drain_group(conn, scope, ids[i], key, held_cache, report);
        });
    }
    return report;
}

DrainReport with_sync_db_drain_staged(sync::SyncDb& db, const VaultSession& session) {
    std::optional<std::span<const std::byte>> key;
    if (session.data_key) key = session.data_key->view();
    return drain_staged_in_slices(db, sync::open_sync_target_text(db), key);
}

bool with_sync_db_vault_sync_meta(sync::SyncDb& db) {
    return sync::with_sync_conn(db, [](sync::Connection& conn) {
        std::string scope = vault_core::device_vault_scope_id(conn);
        std::optional<VaultMetaRow> meta = load_vault_meta(conn, scope);
        std::optional<vault_core::MetaRowFields> fields;
        if (meta) fields = vault_core::MetaRowFields{meta->vault_id, meta->kdf};
        return vault_core::meta_requires_update(fields, conn);
    });
}

StagedGroupFate staged_item_group_fate(sync::Connection& conn, std::string_view scope, std::string_view item_id,
                                      std::span<const std::byte> key) {
    std::vector<VaultIncomingRow> rows = vault_core::list_vault_incoming_rows(conn, item_id);
    std::optional<VaultMetaRow> meta = load_vault_meta(conn, scope);
    if (rows.empty() || !meta || key.empty()) return StagedGroupFate::Waiting;
    if (item_id == vault_core::kMetaItemId) {
        try {
            MetaPlan plan = judge_meta_group(conn, scope, *meta, rows, *group_of(rows).newest, key);
            return plan.kind == MetaPlan::Kind::Refuse ? plan.fate : StagedGroupFate::Waiting;
        } catch (const std::exception&) {
            return StagedGroupFate::Waiting;  // kept for a reason that may pass
        }
    }
    if (names_another_vault(rows, meta->vault_id)) return StagedGroupFate::NeverApplies;
    vault_core::HeldKeys held = vault_sync::held_vault_keys(conn, scope, key);
    if (held.empty()) return StagedGroupFate::Waiting;
    try {
        walk_staged_rows(rows, held, meta->vault_id, item_id);
    } catch (const UnusableVersion&) {
        return StagedGroupFate::NeverApplies;
    } catch (const std::exception&) {
        // Kept for a reason that may pass: still waiting.
    }
    return StagedGroupFate::Waiting;
}

void process_vault_incoming(lib::App& app) noexcept {
    try {
        auto state = app.state<VaultState>();
        if (!state) return;
        sync::SyncDb& db = sync::sync_db_of(app);
        // The session is held a slice of groups at a time, and never waited
        // for: a busy or locked vault leaves the rest for the next cycle.
        std::optional<DrainReport> drained;
        try {
            drained = drain_staged_per_session_slice(*state, db, SessionWait::NeverWait);
            if (!drained) {
                log::debug(kLogTarget, "vault-sync: vault busy or locked, drain deferred to the next cycle");
                return;
            }
        } catch (const Error& e) {
            if (e.what() == kVaultStatePoisoned) return;  // a poisoned session is as good as busy here
            log::warn(kLogTarget, "vault-sync: engine drain skipped ({})", e.what());
        } catch (const std::exception& e) {
            log::warn(kLogTarget, "vault-sync: engine drain skipped ({})", e.what());
        }
        if (drained) {
            const DrainReport& report = *drained;
            if (report.adopted + report.merged + report.tombstoned + report.skipped > 0) {
                log::info(kLogTarget, "vault-sync: engine drained {}", debug_text(report));
            }
            if (report.adopted + report.merged + report.tombstoned > 0) {
                emit_quietly(app, "vault:changed", Json{{"op", "sync"}});
            }
        }
        bool required = false;
        try {
            required = with_sync_db_vault_sync_meta(db);
        } catch (const std::exception&) {
            required = false;
        }
        if (g_update_required.exchange(required) != required) {
            emit_quietly(app, "vault:update-required", Json{{"required", required}});
        }
    } catch (const std::exception& e) {
        log::warn(kLogTarget, "vault-sync: engine drain skipped ({})", e.what());
    }
}

}  // namespace zolvet::vault
