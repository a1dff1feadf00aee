/*
 * Runs is_interface_uri over the interface's own address and near misses of it.
 */
#include <gtest/gtest.h>

#include "platform/linux/gtk_shell.h"

namespace zolvet::platform {
namespace {

// The bridge and the navigation lock rest on this test of a page address.
TEST(InterfaceOrigin, OnlyTheExactOriginCounts) {
    struct Case {
        const char* uri;
        bool ours;
    };
    // After the origin, the text may only end or go on with /, ? or #. A plain prefix test would
    // also accept localhostx or localhost:8080. The comparison is case-sensitive, so LOCALHOST is
    // refused too.
    const Case cases[] = {
        {"zolvet-app://localhost", true},
        {"zolvet-app://localhost/", true},
        {"zolvet-app://localhost/index.html?x=1#top", true},
        {"zolvet-app://localhost?x", true},
        {"zolvet-app://localhost#x", true},
        {"zolvet-app://localhost.evil.example/", false},
        {"zolvet-app://localhost:8080/", false},
        {"zolvet-app://localhostx/", false},
        {"zolvet-app://user@localhost/", false},
        {"zolvet-app://LOCALHOST/", false},
        {"http://localhost/", false},
        {"zolvet://localhost/", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(is_interface_uri(c.uri), c.ours);
    }
}

}  // namespace
}  // namespace zolvet::platform
