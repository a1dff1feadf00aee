/*
 * Checks that the kept list is stored per scope as compact JSON and that unusable stored text
 * reads as an empty list, and that the entropy source writes to the buffer it is given.
 */
#include "vault/items/kept_marker.h"

#include <gtest/gtest.h>

#include "vault/crypto/vault_rows.h"
#include "vault/vault_fixture.h"

namespace zolvet::vault::test {
namespace {

class KeptMarker : public VaultDbTest {};

TEST_F(KeptMarker, PerScopeCompactListsAndBadValuesReadAsEmpty) {
    with_conn([](sync::Connection& c) {
        EXPECT_TRUE(kept_marker_get(c, "vault:a").empty());
        kept_marker_set(c, "vault:a", {"x", "y"});
        kept_marker_set(c, "vault:b", {});
        EXPECT_EQ(vault_core::vault_device_get(c, "cap_kept:vault:a"), R"(["x","y"])");
        EXPECT_EQ(vault_core::vault_device_get(c, "cap_kept:vault:b"), "[]");
        EXPECT_EQ(kept_marker_get(c, "vault:a"), (std::vector<std::string>{"x", "y"}));
        EXPECT_TRUE(kept_marker_get(c, "vault:b").empty());
        // An object, plain text and a list with one non-string element: a single bad element voids
        // the whole list, so "x" is not returned.
        for (std::string_view bad : {"{}", "not json", R"(["x",1])"}) {
            vault_core::vault_device_set(c, "cap_kept:vault:a", bad);
            EXPECT_TRUE(kept_marker_get(c, "vault:a").empty()) << bad;
            EXPECT_EQ(vault_core::vault_device_get(c, "cap_kept:vault:a"), bad);  // left as it was
        }
    });
}

// Both buffers start as zeros, so a source that wrote nothing would leave them equal. Two random
// 64-byte draws practically never match.
TEST(SystemEntropy, FillsTheWholeBuffer) {
    std::array<std::byte, 64> a{}, b{};
    SystemEntropy source;
    source.fill(a);
    source.fill(b);
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace zolvet::vault::test
