// What the account database learns from the answer to a push: acknowledged
// entries leave the outbox and stamp their record, merged fields are written
// back, refused entries make their record fetchable again, and later entries
// of the same record are rebased. A batch the service refuses as a whole is
// parked instead. Each call is one transaction on the caller's connection
// (inside its hold of the account database lock): a failure leaves no trace
// and every entry of the batch stays queued. Failures throw zolvet::Error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sync/engine/cloud_target.h"
#include "sync/engine/push_budget.h"
#include "sync/engine/rejections.h"
#include "sync/engine/wire_records.h"

namespace zolvet::sync {

class Connection;

struct PushResultsApplied {
    std::vector<std::string> changed_ids;  // records whose data was rewritten with merged fields
    std::vector<RejectedOp> refusals;      // one per refused acknowledgement
    std::size_t removed = 0;               // outbox rows that an acknowledgement matched
};

PushResultsApplied apply_push_results(Connection& conn, std::string_view scope, const std::vector<OutboxEntry>& batch,
                                      const std::vector<PushAckWire>& acks, const CloudTarget& target);

// Moves every row of the batch to outbox_parked with the status and the
// message; answers one RejectedOp per distinct (type, id), in batch order.
// Throws "park: outbox row seq <n> vanished before parking" when a row is no
// longer queued (nothing is parked then).
std::vector<RejectedOp> park_outbox_rows(Connection& conn, const std::vector<OutboxEntry>& batch,
                                         std::int64_t http_status, std::string_view message);

}  // namespace zolvet::sync
