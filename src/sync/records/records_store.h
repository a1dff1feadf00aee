// The extension record store: the writes that the record commands run on
// the account database (`extension_documents`), each change together with
// its outbox operation in one transaction. Every function runs on the
// connection the database accessor hands out, under its lock; a failure
// throws Error with the exact text the interface receives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "sync/records/records_outbox.h"

namespace zolvet::sync {

class Connection;

// The sort key of a record saved without one.
inline constexpr std::string_view kDefaultSortKey = "V";

// 16 lower-case hex digits of the SHA-256 of the value's canonical JSON text:
// the same for any order of object members, different for 1 and 1.0.
std::string record_rev(const Json& value);

// Saves one record. Opens no transaction: the caller runs it inside one and
// rolls back when it throws. Errors: "scope_mismatch:<id>" (the id belongs to
// another scope), "extension_mismatch:<id>" (to another extension in this
// scope), database messages.
SaveOutcome upsert_record(Connection& conn, std::string_view workspace_id, std::string_view extension_id,
                          const RecordInput& record);

// Saves one record only while its stored data still has `expected_rev`, in a
// transaction of its own; answers the revision of the saved data. Errors:
// "too_large:<bytes>:250000" (checked first, whatever the scope), "conflict:"
// (no live row or unreadable data), "conflict:<current rev>".
std::string cas_upsert_record(Connection& conn, std::string_view workspace_id, std::string_view extension_id,
                              const RecordInput& record, const std::optional<std::string>& expected_rev);

// Tombstones the live record of that id, scope and extension, if any, and
// queues its deletion; in a transaction of its own.
void delete_record(Connection& conn, std::string_view workspace_id, std::string_view extension_id,
                   std::string_view record_id);

// Replaces the record set `set_id` (its root and the records whose data names
// it in "scope_id") with `records`: saves each, tombstones the live members
// the list leaves out. One transaction.
ScopeSyncResult sync_scope_records(Connection& conn, std::string_view workspace_id, std::string_view extension_id,
                                   std::string_view set_id, const std::vector<RecordInput>& records);

}  // namespace zolvet::sync
