/*
 * Checks how a refused change becomes a RejectedOp with a readable reason, and how a list of them
 * is turned into a JSON payload. The first test runs messages through rejection_message and looks
 * at the error text that comes out. The second feeds results of that function into the payload and
 * compares the compact text, so a renamed or reordered member fails it.
 */
#include "sync/engine/rejections.h"

#include <gtest/gtest.h>

namespace zolvet::sync {
namespace {

constexpr std::string_view kDefault = "The server refused this change without giving a reason.";

TEST(RejectionMessage, BlankMessagesGetTheDefaultText) {
    struct Case {
        std::optional<std::string_view> message;
        std::string_view expected;
    };
    // Text is replaced when white space is all it holds; otherwise it passes byte for byte, outer
    // spaces included.
    const Case cases[] = {
        {std::nullopt, kDefault},
        {"", kDefault},
        {"   ", kDefault},
        {"\n", kDefault},
        {"\xC2\xA0\xC2\xA0", kDefault},                       // no-break spaces
        {"\xE3\x80\x80\xE2\x80\xA8\x0B", kDefault},           // ideographic space, line separator, VT
        {"\xE2\x80\x8B", "\xE2\x80\x8B"},                     // zero-width space is not white space
        {" quota exceeded ", " quota exceeded "},             // kept untrimmed
        {"\xFF", "\xFF"},                                     // not UTF-8: not blank either
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message ? std::string(*c.message) : "(none)");
        RejectedOp op = rejection_message("r1", "extension_documents", c.message);
        EXPECT_EQ(op.entity_id, "r1");
        EXPECT_EQ(op.entity_type, "extension_documents");
        EXPECT_EQ(op.error, c.expected);
    }
}

TEST(RejectedOpsPayload, KeepsMemberOrder) {
    std::vector<RejectedOp> ops{rejection_message("a", "extension_documents", "no"),
                                rejection_message("b", "collections", std::nullopt)};
    EXPECT_EQ(to_compact(parse_rejected_ops("personal:u1", ops)),
              R"({"workspaceId":"personal:u1","rejected":[{"entityId":"a","entityType":"extension_documents","error":"no"},)"
              R"({"entityId":"b","entityType":"collections","error":"The server refused this change without giving a reason."}]})");
    // An empty list still gives an empty array, not null or a missing member.
    EXPECT_EQ(to_compact(rejected_ops_payload("w", {})), R"({"workspaceId":"w","rejected":[]})");
}

}  // namespace
}  // namespace zolvet::sync
