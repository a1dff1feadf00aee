/*
 * Carries out the commands that move one record tree from a user's device scope to the cloud
 * personal scope, bring records back to the device, and count a tree's pending ops. Each command
 * checks the signed-in identity against the given user before it opens that user's database. The
 * move to the cloud runs in a fixed order: snapshot the tree, push it as one atomic batch,
 * classify the reply, then rewrite the local rows. No transaction of this code is open while the
 * push is out, so rows can change meanwhile; the last step re-reads the tree and compares it with
 * the snapshot to find them.
 */
#include "sync/engine/item_location.h"

#include "core/clock.h"
#include "core/error.h"
#include "core/runtime.h"
#include "lib/app.h"
#include "lib/dispatcher.h"
#include "sync/db/engine_notify.h"
#include "sync/db/sqlite.h"
#include "sync/db/sync_db.h"
#include "sync/engine/cloud_target.h"
#include "sync/engine/engine.h"

namespace zolvet::sync {

namespace asio = boost::asio;

namespace {

// Shared by classify_move_result, which puts it in front, and records_move_to_cloud, which tests
// for it to tell a refusal from a failure. Both must use the same text.
constexpr std::string_view kRefusedPrefix = "refused:";

std::shared_ptr<EngineState> engine_of(lib::App& app) {
    auto engine = app.state<EngineState>();
    if (!engine) throw Error("sync engine state not registered");
    return engine;
}

// The result points into `reply.results` and is valid only as long as that list is unchanged. Null
// when the id has no ack; the first match wins if an id occurs twice.
const PushAckWire* ack_for(const PushResponse& reply, std::string_view id) {
    for (const auto& ack : reply.results) {
        if (ack.entity_id == id) return &ack;
    }
    return nullptr;
}

const RecordRow* row_for(const std::vector<RecordRow>& rows, std::string_view id) {
    for (const auto& row : rows) {
        if (row.id == id) return &row;
    }
    return nullptr;
}

// Step 11: re-reads the tree inside one transaction and moves every row to
// the personal scope; rows that changed while the push was in flight also
// get an ordinary outbox entry. Answers the moved count.
std::uint64_t apply_move_outcome(Connection& conn, const std::string& source, const std::string& target,
                                 const std::string& extension_id, const std::string& root_id,
                                 const std::vector<RecordRow>& snapshot, const PushResponse& reply) {
    Transaction tx(conn);
    std::uint64_t moved = 0;
    // The final `true` also collects deleted rows, which the snapshot read leaves out with
    // `false`. A row deleted during the push is thus found here and its deletion can be queued.
    for (const auto& fresh : collect_record_subtree(conn, source, extension_id, root_id, true)) {
        const RecordRow* before = row_for(snapshot, fresh.id);
        const PushAckWire* ack = ack_for(reply, fresh.id);
        // Without an acknowledged version the row starts at 1 in the new scope. The old device
        // version is used only for the comparison below.
        std::int64_t version = ack && ack->version ? *ack->version : 1;
        // Both version and updated_at must equal the snapshot's; only then does the row still hold
        // what was pushed.
        bool unchanged = before && !fresh.deleted && fresh.version == before->version &&
                         fresh.updated_at == before->updated_at;
        // A changed row gets no server_seq, since its content is not what the server acknowledged.
        // Example: pushed with updated_at 100, edited to 200, acked as version 1 with seq 42: it
        // is stored with version 1 and no seq, and an upsert is queued.
        std::optional<std::int64_t> server_seq = unchanged && ack ? ack->server_seq : std::nullopt;
        moved += static_cast<std::uint64_t>(conn.execute(
            "UPDATE extension_documents\n"
            "                    SET workspace_id = ?1, version = ?2, server_seq = ?3\n"
            "                  WHERE id = ?4 AND workspace_id = ?5",
            target, version, server_seq, fresh.id, source));
        // The server already has a row that was in the snapshot, so a later edit or delete is
        // queued on top of the acknowledged version. A row created during the push was never sent
        // and is queued without a version. An unchanged row needs no entry, nor does one both
        // created and deleted meanwhile.
        if (before && !fresh.deleted && !unchanged) {
            queue_record_op(conn, target, fresh.id, RecordOp::Upsert,
                            record_wire_fields(extension_id, record_row_to_wire(fresh)), version);
        } else if (before && fresh.deleted) {
            queue_record_op(conn, target, fresh.id, RecordOp::Delete, Json(), version);
        } else if (!before && !fresh.deleted) {
            queue_record_op(conn, target, fresh.id, RecordOp::Upsert,
                            record_wire_fields(extension_id, record_row_to_wire(fresh)), std::nullopt);
        }
    }
    tx.commit();
    return moved;
}

// The rows stay in the device scope until the apply step, so an earlier throw or a refusal ends
// the command with no row moved.
asio::awaitable<Json> records_move_to_cloud(lib::Invocation& in) {
    auto extension_id = in.arg<std::string>("extensionId");
    auto user_id = in.arg<std::string>("userId");
    auto root_id = in.arg<std::string>("rootId");
    lib::App& app = in.app();

    SyncAuth auth = require_sync_identity(*engine_of(app), user_id);
    const std::string source = "device:" + user_id;
    const std::string target_scope = "personal:" + user_id;

    // Both database steps belong to the account the move started under: an
    // account switch while the push is out fails the move with the
    // target-changed text rather than reading or writing the next account.
    auto read = [&]() {
        return with_sync_conn_for_target(app, user_id, [&](Connection& conn) {
            return collect_record_subtree(conn, source, extension_id, root_id, false);
        });
    };
    asio::awaitable<std::vector<RecordRow>> reading = app.runtime().blocking("records_move_to_cloud", std::move(read));
    std::vector<RecordRow> snapshot = co_await std::move(reading);
    require_top_level_root(snapshot, root_id);
    // Exactly 500 rows pass; 501 throw "too_many_records:501:500".
    if (snapshot.size() > kMoveMaxRecords) {
        throw Error("too_many_records:" + std::to_string(snapshot.size()) + ":" + std::to_string(kMoveMaxRecords));
    }
    auto plan = plan_cloud_move(target_scope, extension_id, snapshot, std::max<std::int64_t>(now_ms(), 0));
    // The limit applies to each record's compact JSON, not to the batch total. It has to run
    // before the ops are built, because that step takes the fields out of the plan.
    for (const auto& entry : plan) {
        if (to_compact(entry.fields).size() > kMoveMaxFieldsBytes) throw Error("too_large:" + entry.entity_id);
    }

    CloudTarget target = personal_cloud_target(auth);
    Json ops = Json::array();
    for (auto& entry : plan) ops.push_back(cloud_push_op_taking_fields(target, entry));  // the plan is not read again
    CloudRequest request = cloud_post_json(target, "push", push_body(auth.client_id, std::move(ops), AtomicPush::Yes));
    PushResponse reply;
    try {
        asio::awaitable<CloudResponse> sending = send_cloud_request(app, target, std::move(request));
        CloudResponse response = co_await std::move(sending);
        reply = read_cloud_reply(response, &decode_push_response);
    } catch (const TargetError& e) {
        if (e.kind() == TargetError::Kind::Offline) throw Error("offline");
        throw Error("server:" + e.debug_string());
    }

    // A refusal is a normal answer, for example {"moved": 0, "refused": "quota"} for
    // "refused:quota". The other outcomes are thrown as errors with their text unchanged.
    if (auto outcome = classify_move_result(reply, snapshot)) {
        if (outcome->rfind(kRefusedPrefix, 0) == 0) {
            Json refused = Json::object();
            refused["moved"] = 0;
            refused["refused"] = strip_refused(*outcome);
            co_return refused;
        }
        throw Error(*outcome);
    }

    auto apply = [&]() {
        return with_sync_conn_for_target(app, user_id, [&](Connection& conn) {
            return apply_move_outcome(conn, source, target_scope, extension_id, root_id, snapshot, reply);
        });
    };
    asio::awaitable<std::uint64_t> applying = app.runtime().blocking("records_move_to_cloud", std::move(apply));
    std::uint64_t moved = co_await std::move(applying);
    // Sent after the apply transaction has committed, so the woken task can see the ops it queued.
    notify_scope_task(app, target_scope);
    Json answer = Json::object();
    answer["moved"] = moved;
    co_return answer;
}

Json records_item_pending_ops(lib::Invocation& in) {
    auto extension_id = in.arg<std::string>("extensionId");
    auto user_id = in.arg<std::string>("userId");
    auto root_id = in.arg<std::string>("rootId");
    // Called only for its throw; the returned identity is not needed.
    require_sync_identity(*engine_of(in.app()), user_id);
    std::uint64_t pending = with_sync_conn_for_target(in.app(), user_id, [&](Connection& conn) {
        Transaction tx(conn);  // read-only: released without a commit
        return count_tree_pending_ops(conn, "personal:" + user_id, extension_id, root_id);
    });
    Json answer = Json::object();
    answer["pending"] = pending;
    return answer;
}

// The three moves into the device scope: identity first, then one
// transaction; `op` answers the count.
template <class Op>
std::uint64_t to_device(lib::Invocation& in, const std::string& user_id, Op op) {
    // If `op` throws, the commit is not reached and the error goes on to the caller. `op` must
    // therefore do all its writes on the connection it is given.
    require_sync_identity(*engine_of(in.app()), user_id);
    return with_sync_conn_for_target(in.app(), user_id, [&](Connection& conn) {
        Transaction tx(conn);
        std::uint64_t count = op(conn);
        tx.commit();
        return count;
    });
}

Json records_move_to_device(lib::Invocation& in) {
    auto extension_id = in.arg<std::string>("extensionId");
    auto user_id = in.arg<std::string>("userId");
    auto root_id = in.arg<std::string>("rootId");
    auto moved = to_device(in, user_id, [&](Connection& conn) {
        return move_records_to_device(conn, user_id, extension_id, root_id).size();
    });
    notify_scope_task(in.app(), "personal:" + user_id);  // pushes the queued deletes now
    Json answer = Json::object();
    answer["moved"] = moved;
    return answer;
}

// Unlike records_move_to_device, a copy wakes no scope task.
Json records_copy_to_device(lib::Invocation& in) {
    auto extension_id = in.arg<std::string>("extensionId");
    auto user_id = in.arg<std::string>("userId");
    auto root_id = in.arg<std::string>("rootId");
    Json answer = Json::object();
    answer["copied"] = to_device(in, user_id, [&](Connection& conn) {
        return copy_records_to_device(conn, user_id, extension_id, root_id).size();
    });
    return answer;
}

Json records_copy_cloud_to_device(lib::Invocation& in) {
    auto user_id = in.arg<std::string>("userId");
    Json answer = Json::object();
    answer["copied"] =
        to_device(in, user_id, [&](Connection& conn) { return copy_cloud_records_to_device(conn, user_id); });
    return answer;
}

}  // namespace

// Entries keep the snapshot's order. Each one sets the record's full wire fields and unsets
// nothing, so it doesn't depend on an earlier state of the record.
std::vector<OutboxEntry> plan_cloud_move(const std::string& target_scope, const std::string& extension_id,
                                         const std::vector<RecordRow>& snapshot, std::int64_t created_at) {
    std::vector<OutboxEntry> plan;
    plan.reserve(snapshot.size());
    for (const auto& row : snapshot) {
        OutboxEntry entry;
        entry.workspace_id = target_scope;
        entry.entity_type = "extension_documents";
        entry.entity_id = row.id;
        entry.op = "upsert";
        entry.fields = Json::object();
        entry.fields["set"] = record_wire_fields(extension_id, record_row_to_wire(row));
        entry.fields["unset"] = Json::array();
        entry.created_at = created_at;
        plan.push_back(std::move(entry));
    }
    return plan;
}

std::optional<std::string> classify_move_result(const PushResponse& reply, const std::vector<RecordRow>& snapshot) {
    // A reply without the atomic flag can't show that the batch was applied as a whole, so it is
    // rejected before any ack is looked at.
    if (!reply.atomic_rejected) return std::string("server_without_atomic");
    if (*reply.atomic_rejected) {
        // Rows marked "atomic_batch_rejected" don't name the cause, so the first other error is
        // taken. Errors "atomic_batch_rejected" and "quota" give "refused:quota"; with the first
        // alone the result is "refused:rejected".
        for (const auto& ack : reply.results) {
            if (ack.error && *ack.error != "atomic_batch_rejected") return std::string(kRefusedPrefix) + *ack.error;
        }
        return std::string(kRefusedPrefix) + "rejected";
    }
    // Checked in snapshot order, and the first problem decides. Acks for ids outside the snapshot
    // are ignored.
    for (const auto& row : snapshot) {
        const PushAckWire* ack = ack_for(reply, row.id);
        if (!ack) return "missing_ack:" + row.id;
        if (ack->status != "ok") return std::string(kRefusedPrefix) + ack->error.value_or("rejected");
        // Non-empty merged fields mean the server's record differs from the one sent, so the local
        // row can't simply be marked as accepted. Absent, non-object or empty merged fields count
        // as accepted.
        if (ack->merged_fields && ack->merged_fields->is_object() && !ack->merged_fields->is_empty_object()) {
            return "conflict:" + row.id;
        }
    }
    return std::nullopt;
}

// Loops because classify_move_result adds the prefix to the server's own error text, which may
// already start with it: "refused:refused:quota" becomes "quota".
std::string strip_refused(std::string outcome) {
    while (outcome.rfind(kRefusedPrefix, 0) == 0) outcome.erase(0, kRefusedPrefix.size());
    return outcome;
}

// The move to the cloud is a coroutine that hands its database steps to the runtime itself, so it
// is bound directly. The others are plain functions that block on the database and are wrapped to
// run on the blocking pool.
void register_item_location_commands(lib::CommandRegistry& commands) {
    commands.bind("records_move_to_cloud", &records_move_to_cloud);
    commands.bind("records_item_pending_ops", lib::on_blocking_pool(&records_item_pending_ops));
    commands.bind("records_move_to_device", lib::on_blocking_pool(&records_move_to_device));
    commands.bind("records_copy_to_device", lib::on_blocking_pool(&records_copy_to_device));
    commands.bind("records_copy_cloud_to_device", lib::on_blocking_pool(&records_copy_cloud_to_device));
}

}  // namespace zolvet::sync
