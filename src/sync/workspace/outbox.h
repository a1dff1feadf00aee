// The outbox as the workspace store writes it: one row per real change of a
// syncable row, appended in change order, never merged or replaced here.
// Called only while the account database lock is held; opens no transaction
// of its own, so a caller that needs several writes to hold together runs
// them inside its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "sync/db/sqlite.h"

namespace zolvet::sync {

// Largest `fields` text that is queued, in bytes of compact UTF-8 JSON.
inline constexpr std::size_t kOutboxFieldsCap = 250'000;

// Appends one entry. A change whose fields are over the cap is not queued:
// the call still succeeds (the local row stays written), the refusal is
// logged and counted in the oversized-change tally below. Throws Error with
// "outbox append failed: <database text>" when the insert fails, or the JSON
// writer's text when the fields cannot be written as JSON.
void append_outbox_entry(Connection& conn, std::string_view workspace_id, std::string_view entity_type,
                         std::string_view entity_id, std::string_view op, const Json& fields,
                         std::optional<std::int64_t> base_version);

// The same append for a writer that queues many entries in one call: the
// insert is prepared once, on the first entry. Lives no longer than the
// call that made it (it borrows the connection).
class OutboxAppender {
public:
    explicit OutboxAppender(Connection& conn) : conn_(conn) {}
    OutboxAppender(const OutboxAppender&) = delete;
    OutboxAppender& operator=(const OutboxAppender&) = delete;

    void append(std::string_view workspace_id, std::string_view entity_type, std::string_view entity_id,
                std::string_view op, const Json& fields, std::optional<std::int64_t> base_version);

private:
    Connection& conn_;
    std::optional<Statement> insert_;
};

// The field-change object {"set": {...}, "unset": [...]} between a row's
// stored data (none for a new row) and its new data.
Json field_delta(const std::optional<Json>& old_value, const Json& new_value);

// Changes that were too large to queue, per scope, so that the sync status
// can tell the user that something did not reach the cloud.
struct OversizedChanges {
    std::uint64_t count = 0;
    std::string last_entity_type;
    std::string last_entity_id;
    std::size_t last_bytes = 0;
};

// Snapshot of the tally for one scope (all zero when none was refused).
OversizedChanges oversized_changes(std::string_view workspace_id);
// The whole tally, by scope.
std::map<std::string, OversizedChanges> oversized_changes_all();
void reset_oversized_changes_for_test();

}  // namespace zolvet::sync
