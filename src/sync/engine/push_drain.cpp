/*
 * Runs one sync cycle for a scope: queued outbox rows go to the cloud in batches, then remote
 * changes are pulled. cycle sets the order; a vault scope also pulls and handles staged rows
 * before the push, and sweeps and checks for new staged rows after the last pull. push_phase loops
 * over the batches and asks classify_push_failure what a failed request means. Writing a batch's
 * acknowledgements and reading the next batch share one database hold. A refusal travels back in
 * PushPhase, so the pull still runs before cycle throws it.
 */
#include "sync/engine/push_drain.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "lib/app.h"
#include "sync/db/push_in_flight.h"
#include "sync/engine/local_db.h"
#include "sync/engine/pull.h"
#include "sync/engine/push_budget.h"
#include "sync/engine/push_results.h"
#include "sync/engine/rejections.h"
#include "sync/engine/sync_status.h"
#include "sync/engine/vault_cycle.h"

namespace zolvet::sync {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "zolvet::sync::push_drain";
constexpr std::string_view kSweepLogTarget = "zolvet::vault_sync::sweep";
constexpr std::string_view kRejectedEvent = "sync:rejected";
constexpr std::string_view kClockSkewEvent = "sync:clock-skew";
constexpr std::string_view kVaultIncomingEvent = "vault:incoming";
// The service accepted a batch but acknowledged none of its entries.
constexpr std::string_view kUnacknowledgedPush = "push accepted without acknowledgements";
constexpr std::int64_t kSweepListLimit = 100;

void emit_quietly(lib::App& app, std::string_view name, const Json& payload) {
    try {
        app.emit(name, payload);
    } catch (const std::exception& e) {
        log::debug(kLogTarget, "sync: {} not delivered: {}", name, e.what());
    }
}

bool names_vault_conflict(std::string_view detail) {
    if (detail.size() >= 3 && detail.substr(0, 3) == "409") return true;
    for (std::string_view text : {"vault_rekeyed", "vault_meta_first", "vault_epoch_jump", "vault_exists"}) {
        if (detail.find(text) != std::string_view::npos) return true;
    }
    return false;
}

// Work of the vault's own steps that reports nothing to the cycle.
template <class F>
asio::awaitable<void> on_blocking_pool_quietly(lib::App& app, std::string_view what, F work) {
    // The lambda holds work and what by reference. Both live in this coroutine's frame, so the
    // blocking call has to be awaited here and not left running on its own.
    auto guarded = [&]() {
        try {
            work();
        } catch (const std::exception& e) {
            log::warn(kLogTarget, "sync: {} failed: {}", what, e.what());
        }
    };
    asio::awaitable<void> running = app.runtime().blocking("sync vault step", std::move(guarded));
    co_await std::move(running);
}

// The staged incoming vault rows; 0 when they cannot be counted.
asio::awaitable<std::int64_t> count_incoming_or_zero(lib::App& app, VaultCycleServices& services) {
    auto counting = [&]() -> std::int64_t {
        try {
            return with_sync_conn(app, [&](Connection& conn) { return services.count_vault_incoming(conn); });
        } catch (const std::exception& e) {
            log::debug(kLogTarget, "sync: staged vault rows not counted: {}", e.what());
            // A failed count looks like an empty staging area: cycle skips the processing, and
            // incoming_check finds nothing above its baseline.
            return 0;
        }
    };
    asio::awaitable<std::int64_t> running = app.runtime().blocking("sync vault count", std::move(counting));
    co_return co_await std::move(running);
}

void report_clock_skew(lib::App& app, const std::string& scope, const PushResponse& reply) {
    std::optional<std::int64_t> largest;
    for (const auto& ack : reply.results) {
        if (ack.status != "ok" || !ack.clock_skew_ms) continue;
        // value_or starts the maximum from the first reported value instead of 0, so skews of -500
        // and -200 report -200.
        largest = std::max(largest.value_or(*ack.clock_skew_ms), *ack.clock_skew_ms);
    }
    if (!largest) return;
    log::warn(kLogTarget,
              "sync: {} clock skew reported by server: {}ms — this device's clock may be wrong, which can cause it to "
              "lose legitimate LWW conflicts against correctly-clocked peers.",
              scope, *largest);
    Json payload = Json::object();
    payload["workspaceId"] = scope;
    payload["clockSkewMs"] = *largest;
    emit_quietly(app, kClockSkewEvent, payload);
}

std::string exclude_list_of(const std::vector<std::string>& held_ids) {
    try {
        return to_compact(Json(held_ids));
    } catch (const std::exception& e) {
        throw TargetError::server(std::string(kLocalDbPrefix) + e.what());
    }
}

struct PushPhase {
    bool pushed = false;
    std::optional<TargetError> refused;  // ended by a Refuse: the pull still runs
};

// The next batch to send: the vault gate's answer (vault scopes) and the
// rows it lets through.
struct NextBatch {
    bool blocked = false;  // the vault gate holds everything back
    std::vector<OutboxEntry> rows;
    // Taken in the hold that reads the rows; ends with the batch, after its
    // acknowledgements are written.
    std::shared_ptr<PushInFlightMark> in_flight;
};

// Has to run in the same database hold as the read, so that the rows are marked before another
// holder of the lock can act on them. The keys are copied, so moving row data out later leaves the
// mark intact.
NextBatch marked(NextBatch next, const std::string& scope) {
    std::vector<OutboxKey> keys;
    keys.reserve(next.rows.size());
    for (const OutboxEntry& row : next.rows) keys.push_back(OutboxKey{scope, row.entity_type, row.entity_id});
    next.in_flight = std::make_shared<PushInFlightMark>(std::move(keys));
    return next;
}

// Asks the vault gate (vault scopes; its warnings repeat once per batch) and
// reads the batch, in one hold of the database.
NextBatch read_next_batch(Connection& conn, const std::string& scope, std::int64_t batch_size, VaultScope vault,
                          VaultCycleServices& services) {
    std::string exclude_list = "[]";
    if (vault == VaultScope::Yes) {
        VaultGate gate = services.sync_gate(conn);
        if (gate.kind == VaultGate::Kind::Blocked) {
            log::warn(kLogTarget, "vault-sync: a newer keyblock is waiting — nothing is pushed until Zolvet is updated");
            // No rows are read and no mark is made. push_phase then ends without a refusal, so the
            // pull still runs and cycle throws nothing for it.
            return NextBatch{true, {}, nullptr};
        }
        if (gate.kind == VaultGate::Kind::Held && !gate.held_ids.empty()) {
            // A waiting meta record is counted among the held ids but logged on its own, so three
            // held ids with the meta record waiting report two items. The non-empty test above
            // keeps the unsigned subtraction from wrapping.
            const std::size_t for_update = gate.held_ids.size() - (gate.meta_waits_for_rekey ? 1 : 0);
            if (for_update > 0) log::warn(kLogTarget, "vault-sync: {} item(s) held until Zolvet is updated", for_update);
            if (gate.meta_waits_for_rekey) {
                log::info(kLogTarget, "vault-sync: the meta record waits until the re-key made elsewhere is adopted");
            }
            exclude_list = exclude_list_of(gate.held_ids);
        }
    }
    return marked(NextBatch{false, pending_outbox(conn, scope, batch_size, exclude_list), nullptr}, scope);
}

// An accepted batch's acknowledgements, applied in the same hold of the
// database that reads the batch after it, so a drain costs one trip to the
// blocking pool per batch. A failure to read the next batch is kept until
// the events of the applied one are out.
struct AckedBatch {
    PushResultsApplied applied;
    std::optional<NextBatch> next;
    std::exception_ptr next_failure;
};

asio::awaitable<PushPhase> push_phase(lib::App& app, const std::string& scope, const CloudTarget& target,
                                      VaultScope vault, VaultCycleServices& services) {
    const std::int64_t base_batch_size = vault == VaultScope::Yes ? kVaultPushBatchRows : kPushBatchRows;
    std::int64_t batch_size = base_batch_size;
    PushPhase phase;
    std::optional<NextBatch> ahead;  // read together with the previous batch's acknowledgements
    for (;;) {
        NextBatch next;
        // Rows read ahead have passed the gate and carry their own mark, so a separate read is
        // needed just for the first batch and after a shrink or a park.
        if (ahead) {
            next = std::move(*ahead);
            ahead.reset();
        } else {
            next = co_await on_local_db(
                app, target, [&](Connection& conn) { return read_next_batch(conn, scope, batch_size, vault, services); });
        }
        if (next.blocked) co_return phase;
        // Only the rows are moved out. next itself lives to the end of this iteration and keeps
        // in_flight alive through the request and the writing of its outcome, so it must not go
        // out of scope sooner.
        std::vector<OutboxEntry> batch = std::move(next.rows);
        if (batch.empty()) co_return phase;

        phase.pushed = true;
        emit_sync_status(app, scope, scope_state::kPushing, static_cast<std::int64_t>(batch.size()), std::nullopt);
        Json ops = Json::array();
        // What follows reads the rows' keys, never their fields again: the
        // fields move into the ops instead of being copied.
        for (auto& row : batch) ops.push_back(cloud_push_op_taking_fields(target, row));
        CloudRequest request = cloud_post_json(target, "push", push_body(target.auth.client_id, std::move(ops)));

        std::optional<PushResponse> reply;
        // co_await is not allowed inside a catch handler, and parking or recording a refusal needs
        // it, so the error is copied out and handled after the try block.
        std::optional<TargetError> failure;
        try {
            asio::awaitable<CloudResponse> sending = send_cloud_request(app, target, std::move(request));
            CloudResponse response = co_await std::move(sending);
            reply = read_cloud_reply(response, &decode_push_response);
        } catch (const TargetError& e) {
            failure = e;
        }

        if (failure) {
            PushFailureClass what = classify_push_failure(*failure, vault, batch.size());
            switch (what.kind) {
            case PushFailureClass::Kind::Shrink:
                log::warn(kLogTarget, "sync: {} push of {} op(s) refused as a batch ({}); retrying {}", scope,
                          batch.size(), failure->text(), what.batch_size);
                // The rows are still queued, so the next round reads from the queue again with a
                // smaller limit. Five rows refused as a batch are retried as two, then as one; a
                // single row is not shrunk further but parked, or for a vault ends the push.
                batch_size = what.batch_size;
                continue;
            case PushFailureClass::Kind::Park: {
                // Sets the whole batch aside so that the rows behind it can go out. The loop
                // relies on parked rows no longer being selected by pending_outbox; otherwise it
                // would send the same batch again.
                std::vector<RejectedOp> parked = co_await on_local_db(
                    app, target, [&](Connection& conn) { return park_outbox_rows(conn, batch, what.status, what.message); });
                log::warn(kLogTarget, "sync: {} push rejected terminally ({}), parked {} op(s): {}", scope, what.status,
                          batch.size(), what.message);
                Json payload = parse_rejected_ops(scope, parked);
                payload["httpStatus"] = what.status;
                emit_quietly(app, kRejectedEvent, payload);
                batch_size = base_batch_size;
                continue;
            }
            case PushFailureClass::Kind::Refuse: {
                log::warn(kLogTarget, "sync: {} push refused ({}); ops stay queued, retrying later", scope,
                          failure->text());
                if (vault == VaultScope::Yes) {
                    std::string text = failure->text();
                    co_await on_local_db(app, target, [&](Connection& conn) { services.set_rekey_push_block(conn, text); });
                }
                phase.refused = std::move(failure);
                co_return phase;
            }
            // This error leaves cycle at once, so the pull, the sweep and the incoming check that
            // follow the push are skipped.
            case PushFailureClass::Kind::Stop: throw *failure;
            }
        }

        // The limit grows back by doubling: after a shrink to 5 it goes to 10, 20 and 40, capped
        // at the base size. This comes before the database hold below, which reads the next batch
        // with the new limit.
        batch_size = std::min(base_batch_size, 2 * batch_size);
        if (vault == VaultScope::Yes) {
            co_await on_local_db(app, target, [&](Connection& conn) { services.clear_rekey_push_block(conn); });
        }
        report_clock_skew(app, scope, *reply);
        AckedBatch acked = co_await on_local_db(app, target, [&](Connection& conn) {
            AckedBatch out;
            out.applied = apply_push_results(conn, scope, batch, reply->results, target);
            // With nothing removed, reading ahead would return the same rows, so next stays unset
            // and the check after the events ends the drain.
            if (out.applied.removed == 0) return out;
            try {
                out.next = read_next_batch(conn, scope, batch_size, vault, services);
            } catch (const Error&) {
                // Throwing from here would lose out, and with it the changed ids and refusals to
                // announce. The exception is stored instead and raised once their events are sent.
                out.next_failure = std::current_exception();
            }
            return out;
        });
        emit_remote_applied(app, scope, acked.applied.changed_ids);
        if (!acked.applied.refusals.empty()) {
            emit_quietly(app, kRejectedEvent, parse_rejected_ops(scope, acked.applied.refusals));
        }
        // Nothing left the outbox: the same batch would be read and sent again
        // at once, forever. The entries wait for a later cycle instead.
        if (acked.applied.removed == 0) {
            log::warn(kLogTarget, "sync: {} push of {} op(s) accepted without acknowledgements; ops stay queued", scope,
                      batch.size());
            phase.refused = TargetError::server(std::string(kUnacknowledgedPush));
            co_return phase;
        }
        if (acked.next_failure) {
            try {
                // TargetError is caught first so that it passes with its kind and text unchanged;
                // another Error is turned into a local database failure.
                std::rethrow_exception(acked.next_failure);
            } catch (const TargetError&) {
                throw;
            } catch (const Error& e) {
                throw TargetError::server(std::string(kLocalDbPrefix) + e.text());
            }
        }
        ahead = std::move(acked.next);
    }
}

// One step of the vault's re-encryption sweep; answers whether it moved anything.
asio::awaitable<bool> sweep_step(lib::App& app, const CloudTarget& target, VaultCycleServices& services) {
    // A step does one of two things: rows in the listing are queued for re-encryption, and only an
    // empty list leads on to sweep_item. This cycle's push is already over, so what gets queued
    // here waits for a later one.
    auto planning = [&] { return services.sweep_ready(app); };
    asio::awaitable<std::optional<VaultSweepPlan>> asking = app.runtime().blocking("sync vault sweep", planning);
    std::optional<VaultSweepPlan> plan = co_await std::move(asking);
    if (!plan) co_return false;

    Json listing;
    try {
        CloudRequest request = cloud_get(target, "stale", {{"limit", std::to_string(kSweepListLimit)}});
        asio::awaitable<CloudResponse> sending = send_cloud_request(app, target, std::move(request));
        CloudResponse response = co_await std::move(sending);
        listing = read_cloud_reply(response, &decode_json_document);
    } catch (const TargetError& e) {
        log::debug(kSweepLogTarget, "vault-sweep: listing failed ({}); next cycle", e.debug_string());
        co_return false;
    }
    if (!listing.is_object()) co_return false;
    // The listing is used only if it names the epoch the plan was made for. A missing epoch, a
    // string or a floating-point 3.0 fails both tests.
    auto epoch = listing.find("epoch");
    bool epoch_matches = epoch != listing.end() &&
                         ((epoch->is_number_unsigned() && epoch->get<std::uint64_t>() == static_cast<std::uint64_t>(plan->epoch)) ||
                          (epoch->is_number_integer() && epoch->get<std::int64_t>() >= 0 &&
                           epoch->get<std::int64_t>() == plan->epoch));
    // A negative plan epoch becomes a huge number in the unsigned comparison: -1 would equal
    // 18446744073709551615. The second test turns such a match down.
    if (!epoch_matches || plan->epoch < 0) co_return false;
    std::vector<Json> rows;
    auto listed = listing.find("rows");
    if (listed != listing.end() && listed->is_array()) {
        // The listing was asked for a bounded number of rows; what a cloud
        // sends past it waits for the next step, so one step holds the vault
        // and the account database for no longer than that bound.
        auto end = listed->size() > static_cast<std::size_t>(kSweepListLimit) ? listed->begin() + kSweepListLimit
                                                                                : listed->end();
        rows.assign(listed->begin(), end);
    }

    if (!rows.empty()) {
        auto collecting = [&]() -> std::optional<std::int64_t> {
            try {
                return services.sweep_collect(app, plan->scope_id, rows);
            } catch (const std::exception& e) {
                log::warn(kSweepLogTarget, "vault-sweep: skipped ({})", e.what());
                return std::nullopt;
            }
        };
        asio::awaitable<std::optional<std::int64_t>> queuing = app.runtime().blocking("sync vault sweep", collecting);
        std::optional<std::int64_t> queued = co_await std::move(queuing);
        if (queued && *queued > 0) {
            log::info(kSweepLogTarget, "vault-sweep: queued {} item(s) for re-encryption under key epoch {}", *queued,
                      plan->epoch);
            co_return true;
        }
        co_return false;
    }

    auto resealing = [&] { return services.sweep_item(app, plan->scope_id); };
    asio::awaitable<bool> sweeping = app.runtime().blocking("sync vault sweep", resealing);
    bool changed = co_await std::move(sweeping);
    // Recorded whether or not sweep_item changed something. The time is kept in whole seconds, and
    // a clock before the epoch counts as 0: 1999 ms is stored as 1.
    try {
        *last_vault_sweep().lock() = LastVaultSweep{plan->scope_id, plan->epoch, std::max<std::int64_t>(now_ms(), 0) / 1000};
    } catch (const Error& e) {
        log::debug(kSweepLogTarget, "vault-sweep: finish not recorded: {}", e.text());  // poisoned: keeps the old value
    }
    co_return changed;
}

// Staged rows that arrived during the cycle are applied now; what still
// waits (for a key this device lacks) is reported to the interface.
asio::awaitable<void> incoming_check(lib::App& app, const std::string& scope, VaultCycleServices& services,
                                     std::int64_t baseline) {
    std::int64_t staged = co_await count_incoming_or_zero(app, services);
    // The baseline is what was still staged before the push, so only growth since then triggers
    // work. With a baseline of 2, five staged rows are processed; if three remain, the event
    // carries 3, the full count and not the increase.
    if (staged <= baseline) co_return;
    co_await on_blocking_pool_quietly(app, "processing staged vault rows", [&] { services.process_vault_incoming(app); });
    staged = co_await count_incoming_or_zero(app, services);
    if (staged <= baseline) co_return;
    Json payload = Json::object();
    payload["scopeId"] = scope;
    payload["staged"] = staged;
    emit_quietly(app, kVaultIncomingEvent, payload);
}

}  // namespace

PushFailureClass classify_push_failure(const TargetError& error, VaultScope vault, std::size_t rows) {
    using Kind = PushFailureClass::Kind;
    const bool is_vault = vault == VaultScope::Yes;
    PushFailureClass result;
    // Stop is the starting answer, so a case that sets no kind ends the cycle with the error. For
    // a vault that includes a 400 or a single row refused with 413, because vault rows are not
    // parked.
    result.kind = Kind::Stop;
    switch (error.kind()) {
    case TargetError::Kind::Rejected: {
        const std::uint16_t status = error.status();
        if (status == 403) {
            result.kind = Kind::Refuse;
        } else if ((status == 413 || status == 422) && rows > 1) {
            // Halves what was actually sent: a batch the budget cut to 40
            // rows is retried with 20.
            result.kind = Kind::Shrink;
            // With more than one row the half is at least 1: three rows give 1. A limit of 0 would
            // read an empty batch and end the drain with rows still queued.
            result.batch_size = static_cast<std::int64_t>(rows / 2);
        } else if (!is_vault) {
            // Also reached by a lone row refused with 413 or 422, which cannot be split; parking
            // keeps it from holding up the queue behind it.
            result.kind = Kind::Park;
            result.status = status;
            result.message = error.detail();
        }
        break;
    }
    case TargetError::Kind::Server:
        if (names_vault_conflict(error.detail()) && is_vault) result.kind = Kind::Refuse;
        break;
    case TargetError::Kind::Offline:
    case TargetError::Kind::Auth: break;
    }
    return result;
}

// app, scope and target are held by reference across each suspension, so the caller must keep them
// alive until the cycle ends.
asio::awaitable<bool> cycle(lib::App& app, const std::string& scope, const CloudTarget& target, VaultScope vault) {
    VaultCycleServices& services = vault_cycle_services(app);
    bool progress = false;
    std::int64_t incoming_baseline = 0;

    if (vault == VaultScope::Yes) {
        // The vault pulls first: a push over records another device changed
        // would be refused or would overwrite them.
        asio::awaitable<bool> pulling = cloud_pull_task(app, scope, target);
        // The await stands on the left of || so that it runs in any case. With progress first, a
        // true value would short-circuit and skip the pull; the later steps keep the same order.
        progress = co_await std::move(pulling) || progress;
        std::int64_t staged = co_await count_incoming_or_zero(app, services);
        if (staged > 0) {
            co_await on_blocking_pool_quietly(app, "processing staged vault rows",
                                              [&] { services.process_vault_incoming(app); });
        }
        co_await on_blocking_pool_quietly(app, "moving deferred passkeys", [&] { services.move_deferred_passkeys(app); });
        // Counted after the processing and the passkey move, so rows that could not be applied are
        // part of the baseline and incoming_check does not report them unless more arrive.
        incoming_baseline = co_await count_incoming_or_zero(app, services);
    }

    asio::awaitable<PushPhase> pushing = push_phase(app, scope, target, vault, services);
    PushPhase phase = co_await std::move(pushing);
    progress = progress || phase.pushed;

    // Runs after a refused push too, so changes from other devices still come in while the local
    // rows wait.
    asio::awaitable<bool> pulling = cloud_pull_task(app, scope, target);
    progress = co_await std::move(pulling) || progress;

    if (vault == VaultScope::Yes) {
        asio::awaitable<bool> sweeping = sweep_step(app, target, services);
        progress = co_await std::move(sweeping) || progress;
        asio::awaitable<void> checking = incoming_check(app, scope, services, incoming_baseline);
        co_await std::move(checking);
    }
    // Thrown last, when the pull and the vault steps are done; the caller then gets the refusal in
    // place of the progress answer.
    if (phase.refused) throw *phase.refused;
    co_return progress;
}

}  // namespace zolvet::sync
