/*
 * Detects vault data whose payload or key-derivation version is higher than this build's limits.
 * blob_version_is_newer judges one payload, staged_requires_update applies it to the incoming
 * rows, and meta_requires_update checks the stored key-derivation block before falling back to
 * those rows. Text that does not parse, or has no usable version, counts as not newer.
 */
#include "vault_core/newer_build.h"

#include <cstdint>

#include "core/json.h"
#include "vault_core/keyblock.h"
#include "vault_core/vault_rows.h"
#include "vault_core/wire.h"

namespace zolvet::vault_core {
namespace {

// `v` of an object when it is a non-negative integer.
std::optional<std::uint64_t> version_of(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find("v");
    if (it == value.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // The sign check comes before the cast, which would otherwise turn -1 into a huge version that
    // looks newer.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

bool blob_version_is_newer(bool is_meta, std::string_view payload_text) {
    std::optional<Json> parsed = try_parse_strict(payload_text);
    if (!parsed) return false;
    std::optional<std::uint64_t> v = version_of(*parsed);
    if (!is_meta) return v && *v > static_cast<std::uint64_t>(kItemPayloadVersionMax);
    // A meta payload carries two versions, its own and that of its "kdf" member; either one is
    // enough.
    if (v && *v > static_cast<std::uint64_t>(kMetaPayloadVersion)) return true;
    // For a value that is no object this yields end(), so the next test returns false without
    // looking inside.
    auto kdf = parsed->is_object() ? parsed->find("kdf") : parsed->end();
    if (kdf == parsed->end()) return false;
    std::optional<std::uint64_t> kv = version_of(*kdf);
    return kv && *kv > kKdfVersionMax;
}

StagedUpdate staged_requires_update(sync::Connection& conn, const std::optional<std::string>& vault_id) {
    StagedUpdate out;
    for (const std::string& id : list_vault_incoming_item_ids(conn)) {
        const bool is_meta = id == kMetaItemId;
        bool newer = false;
        for (const VaultIncomingRow& row : list_vault_incoming_rows(conn, id)) {
            if (row.deleted) continue;
            // A row is skipped only when both vault ids are known and differ; a row without one is
            // still judged.
            if (vault_id && row.vault_id && *row.vault_id != *vault_id) continue;
            if (blob_version_is_newer(is_meta, row.data)) {
                newer = true;
                break;
            }
        }
        if (!newer) continue;
        if (is_meta) {
            out.meta = true;
        } else {
            out.items.insert(id);
        }
    }
    return out;
}

bool meta_requires_update(const std::optional<MetaRowFields>& meta, sync::Connection& conn) {
    if (meta && meta->kdf) {
        if (std::optional<Json> kdf = try_parse_strict(*meta->kdf)) {
            std::optional<std::uint64_t> v = version_of(*kdf);
            if (v && *v > kKdfVersionMax) return true;
        }
    }
    // Without a meta row there is no vault id to filter by, so the staged rows of every vault
    // count.
    StagedUpdate staged = staged_requires_update(conn, meta ? std::optional<std::string>(meta->vault_id) : std::nullopt);
    return staged.meta || !staged.items.empty();
}

}  // namespace zolvet::vault_core
