/*
 * Checks how user-entered key and value pairs become gRPC request metadata: which keys are
 * normalized, merged or left out, and which input is refused with a message before a call is made.
 */
#include <gtest/gtest.h>

#include "net/grpc/messages.h"
#include "support/test_support.h"

namespace zolvet::grpc_client {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(BuildRequestMetadata, LowerCasesKeysAndKeepsTheLastValue) {
    // Both spellings of the key fall together after lower-casing, and the later value "2" replaces
    // "1". Dots, underscores, hyphens and digits are allowed in a key.
    EXPECT_EQ(build_request_metadata({{"X-Trace", "1"}, {"x-trace", "2"}, {"a.b_c-1", "v w"}}),
              (RequestMetadata{{"x-trace", "2"}, {"a.b_c-1", "v w"}}));
    EXPECT_TRUE(build_request_metadata({}).empty());
    // The client's own headers are never taken from the user.
    EXPECT_TRUE(build_request_metadata({{"Content-Type", "text/plain"}, {"te", "x"}}).empty());
    // Full Unicode lower-casing: KELVIN SIGN becomes "k".
    EXPECT_EQ(build_request_metadata({{"\xe2\x84\xaa" "ey", "v"}}), (RequestMetadata{{"key", "v"}}));
}

TEST(BuildRequestMetadata, RefusesWhatGrpcCoreWouldAbortOn) {
    struct Case {
        Pairs pairs;
        std::string error;
    };
    // Errors quote the key as typed, "Line" and not "line". The suffix -bin is reserved in gRPC
    // for binary values, so it is refused here as a key name. Values must be printable ASCII: a
    // line break, a tab and UTF-8 letters all fail. One bad pair fails the whole call, even after
    // a good one.
    const Case cases[] = {
        {{{"token-bin", "x"}}, "Invalid metadata key 'token-bin': invalid gRPC metadata key name"},
        {{{"a b", "x"}}, "Invalid metadata key 'a b': invalid gRPC metadata key name"},
        {{{"", "x"}}, "Invalid metadata key '': invalid gRPC metadata key name"},
        {{{"a!", "x"}}, "Invalid metadata key 'a!': invalid gRPC metadata key name"},
        {{{"ok", "1"}, {"Line", "a\nb"}}, "Invalid metadata value for 'Line': failed to parse metadata value"},
        {{{"t", "a\tb"}}, "Invalid metadata value for 't': failed to parse metadata value"},
        {{{"u", "gr\xc3\xbc\xc3\x9f"}}, "Invalid metadata value for 'u': failed to parse metadata value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(zolvet::test::error_of([&] { build_request_metadata(c.pairs); }), c.error);
    }
}

}  // namespace
}  // namespace zolvet::grpc_client
