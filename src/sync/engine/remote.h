// How changes that come from the cloud service land in the account database:
// routing of an entity type to its table, the per-change rules (held back
// while local edits wait in the outbox, skipped when already applied,
// staged for the vault), and how a list of changes moves the scope's pull
// cursor.
//
// Everything here runs on the caller's connection inside its hold of the
// account database lock and opens no transaction: each statement commits on
// its own, and the cursor is stored only after a whole list, so a list that
// failed midway is fetched again and re-applied to the same rows. Failures
// throw zolvet::Error with the failing statement's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/engine/wire_records.h"

namespace zolvet::sync {

class Connection;

enum class ApplyOutcome {
    Applied,  // written (upsert, tombstone, staging) or nothing to write
    Stale,    // the local row already has this server sequence number or a later one
    Pending,  // the entity has queued local outbox rows; nothing written
};

struct AppliedPage {
    std::vector<std::string> entity_ids;  // of the Applied changes, in list order
    std::int64_t cursor = 0;
    bool held_back = false;
};

struct AppliedChanges {
    std::vector<std::string> entity_ids;
    bool held_back = false;
};

// The entity type's table; an unknown type is logged and answers "collections".
std::string_view table_for_entity_type(std::string_view entity_type);

// Whether the scope's outbox holds a row of this entity.
bool entity_has_pending(Connection& conn, std::string_view scope, std::string_view entity_type,
                        std::string_view entity_id);

// Appends one row to vault_incoming ("pull" or "ack" as `source`).
void stage_vault_incoming(Connection& conn, std::string_view item_id, std::string_view source, bool deleted,
                          std::string_view payload, const std::optional<std::string>& vault_id, std::int64_t version,
                          std::optional<std::int64_t> server_seq, std::int64_t updated_at);

// Records that the workspace's rows came from the cloud's copy.
void mark_workspace_migrated(Connection& conn, std::string_view workspace_id);

ApplyOutcome apply_remote_change(Connection& conn, std::string_view scope, const RemoteChange& change);
// The same rules over a copy of the tables whose names begin with `prefix`
// (outbox, vault_items and vault_incoming included): every lookup and write
// of the change goes to the copy, none to the live tables.
ApplyOutcome apply_remote_change_to(Connection& conn, std::string_view prefix, std::string_view scope,
                                    const RemoteChange& change);

// Applies one change of a list and adds its outcome to `page` (see
// apply_remote_changes): for callers that apply a list in several holds.
void apply_next_change(Connection& conn, std::string_view scope, const RemoteChange& change, AppliedPage& page);

// Applies the list in order from `start_cursor`. The cursor passes Applied
// and Stale changes until the first Pending one; later changes are still
// written. Stores nothing.
AppliedPage apply_remote_changes(Connection& conn, std::string_view scope, std::int64_t start_cursor,
                                 const std::vector<RemoteChange>& changes);

// One pulled page: applies it from the cursor that was sent, then always
// stores the reached cursor for the "cloud" target.
AppliedChanges apply_pull_page(Connection& conn, std::string_view scope, std::int64_t sent_cursor,
                               const std::vector<RemoteChange>& changes);

// Whether changes that arrived outside a pull continue the stored cursor
// (stored + 1 >= their lowest server_seq).
bool continues_cursor(std::int64_t stored, const std::vector<RemoteChange>& changes);

// Changes that arrived outside a pull: applied only when they continue the
// stored cursor of `target` (stored + 1 >= the lowest server_seq); a gap
// writes nothing and answers held_back. The cursor is stored only when it
// moved forward.
AppliedChanges apply_pulled_changes_at_cursor(Connection& conn, std::string_view scope, std::string_view target,
                                              const std::vector<RemoteChange>& changes);

}  // namespace zolvet::sync
