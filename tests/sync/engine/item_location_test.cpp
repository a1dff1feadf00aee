/*
 * Checks how the reply to an atomic move is reduced to one outcome: nothing for success, or a text
 * that names the reason or the row at fault.
 */
#include "sync/engine/item_location.h"

#include <gtest/gtest.h>

namespace zolvet::sync {
namespace {

// merged_fields stays unset unless a text is given, which keeps "no merge" apart from an empty
// object.
PushAckWire ack(std::string id, std::string status = "ok", std::optional<std::string> error = std::nullopt,
                std::optional<std::string> merged = std::nullopt) {
    PushAckWire a;
    a.entity_id = std::move(id);
    a.status = std::move(status);
    a.error = std::move(error);
    if (merged) a.merged_fields = JsonText::read(*merged);
    return a;
}

TEST(MoveClassification, DecidesInOrderAndFirstFailingRowWins) {
    std::vector<RecordRow> rows(2);
    rows[0].id = "a";
    rows[1].id = "b";
    struct Case {
        std::optional<bool> atomic_rejected;
        std::vector<PushAckWire> results;
        std::optional<std::string> outcome;
    };
    // Rows are judged in their own order, not that of the acks: a's refusal beats b's conflict
    // though b's ack comes first. For a rejected batch, atomic_batch_rejected is passed over in
    // favour of the ack that caused it, here quota.
    const Case cases[] = {
        {std::nullopt, {ack("a"), ack("b")}, "server_without_atomic"},
        {true, {ack("a", "rejected", "atomic_batch_rejected"), ack("b", "rejected", "quota")}, "refused:quota"},
        {true, {ack("a", "rejected", "atomic_batch_rejected"), ack("b", "rejected")}, "refused:rejected"},
        {false, {}, "missing_ack:a"},
        {false, {ack("b", "ok", std::nullopt, R"({"x":1})"), ack("a", "bad")}, "refused:rejected"},
        {false, {ack("a"), ack("b", "ok", std::nullopt, R"({"x":1})")}, "conflict:b"},
        {false, {ack("a", "ok", std::nullopt, "{}"), ack("b"), ack("b", "bad")}, std::nullopt},
    };
    for (const auto& c : cases) {
        PushResponse reply;
        reply.atomic_rejected = c.atomic_rejected;
        reply.results = c.results;
        EXPECT_EQ(classify_move_result(reply, rows), c.outcome) << c.outcome.value_or("ok");
    }
    // Only leading prefixes go, however many.
    EXPECT_EQ(strip_refused("refused:refused:quota: refused:x"), "quota: refused:x");
}

}  // namespace
}  // namespace zolvet::sync
