/*
 * Checks how WsOptions is decoded from JSON and what limits its accessors then give. decode and
 * failure wrap the same decoder: the first returns the options, the second the text of the
 * DecodeFailure. The expected texts are compared whole, so a change of wording in the decoder
 * breaks these tests.
 */
#include "net/websocket/options.h"

#include <gtest/gtest.h>

#include <limits>

namespace zolvet::ws_client {
namespace {

WsOptions decode(const char* text) { return lib::ArgDecoder<WsOptions>::decode(Json::parse(text)); }

// Gives "decoded" when nothing is thrown, so a value that is wrongly accepted fails the
// comparison.
std::string failure(const char* text) {
    try {
        decode(text);
    } catch (const lib::DecodeFailure& e) {
        return e.what();
    }
    return "decoded";
}

TEST(WsOptions, DefaultsAndLimits) {
    constexpr std::uint64_t kMiB = 1'048'576;
    WsOptions none = decode("{}");
    EXPECT_TRUE(none.verifies_certificate());
    EXPECT_EQ(none.handshake_limit(), std::chrono::milliseconds(30'000));
    EXPECT_EQ(none.max_message_bytes(), 64 * kMiB);
    EXPECT_EQ(none.max_frame_bytes(), 16 * kMiB);

    WsOptions one = decode(R"({"verifyCertificate": false, "handshakeTimeoutMs": 100, "maxMessageSizeMb": 1})");
    EXPECT_FALSE(one.verifies_certificate());
    EXPECT_EQ(one.handshake_limit(), std::chrono::milliseconds(100));
    EXPECT_EQ(one.max_message_bytes(), kMiB);
    // A frame may not be larger than a message: the usual 16 MiB frame limit drops to 1 MiB along
    // with the message limit.
    EXPECT_EQ(one.max_frame_bytes(), kMiB);

    // This many megabytes times 1,048,576 overflows 64 bits, so the byte limit must stop at the
    // maximum instead of wrapping round to a small number.
    WsOptions huge = decode(R"({"maxMessageSizeMb": 18446744073709551615})");
    EXPECT_EQ(huge.max_message_bytes(), std::numeric_limits<std::uint64_t>::max());
}

TEST(WsOptions, ArrayFormTakesValuesInOrder) {
    WsOptions o = decode("[false, 7000]");
    EXPECT_FALSE(o.verifies_certificate());
    EXPECT_EQ(o.handshake_timeout_ms, 7000u);
    // A value missing from the end of the array is stored as 0; it is no error.
    EXPECT_EQ(o.max_message_size_mb, 0u);
    EXPECT_TRUE(decode("[]").verifies_certificate());
    // null counts as left out for the certificate switch, whereas the timeout refuses null in the
    // table below.
    EXPECT_TRUE(decode("[null, 0, 2]").verifies_certificate());
}

TEST(WsOptions, RefusedValues) {
    struct Case {
        const char* json;
        std::string_view error;
    };
    // Too many elements are refused, though the shorter arrays above decode.
    const Case cases[] = {
        {R"({"handshakeTimeoutMs": null})", "invalid type: null, expected u64"},
        {R"({"maxMessageSizeMb": 1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"verifyCertificate": "yes"})", "invalid type: string \"yes\", expected a boolean"},
        {"[true, 0, 0, 0]", "invalid length 4, expected struct WsOptions with 3 elements"},
        {"\"fast\"", "invalid type: string \"fast\", expected struct WsOptions"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(failure(c.json), c.error);
    }
}

}  // namespace
}  // namespace zolvet::ws_client
