// Deciding whether data written by a newer build of the program is present:
// in one payload text, in the staged incoming payloads, or in the vault's
// stored key block. The vault reports a true answer as
// "vault_update_required" instead of misreading the data.
//
// The database functions run on the caller's connection (held inside the
// account-database accessor) and throw sync::SqliteError on failure.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "sync/db/sqlite.h"

namespace zolvet::vault_core {

// The item id under which the vault's meta record is staged.
inline constexpr std::string_view kMetaItemId = "__meta__";

// A meta payload is newer when its v is above 1 or its kdf's v above 2; an
// item payload when its v is above 2. Only non-negative integers count; a
// text that is not JSON is not newer (its parser reports it later).
bool blob_version_is_newer(bool is_meta, std::string_view payload_text);

struct StagedUpdate {
    std::set<std::string> items;  // item ids whose staged payload is newer
    bool meta = false;            // the staged "__meta__" payload is newer
};

// Scans vault_incoming: rows not marked deleted and, when `vault_id` is
// given, whose vault_id is NULL or equal to it.
StagedUpdate staged_requires_update(sync::Connection& conn, const std::optional<std::string>& vault_id);

// The two fields of the vault's meta row that the check reads.
struct MetaRowFields {
    std::string vault_id;
    std::optional<std::string> kdf;  // the key block as JSON text
};

// True when the stored key block's v is above 2, or a staged payload (of
// this vault when a meta row is given) is newer.
bool meta_requires_update(const std::optional<MetaRowFields>& meta, sync::Connection& conn);

}  // namespace zolvet::vault_core
