/*
 * Pins the names under which secrets are stored, so that a change to the digest or its input shows
 * up against fixed constants.
 */
#include "vault/services/secure_storage.h"

#include <gtest/gtest.h>

#include "vault/vault_fixture.h"

namespace zolvet::vault::test {
namespace {

// Digests worked out independently (Python's hashlib) over label 0x00 parts 0x00.
TEST(SecretNames, DigestOverZeroTerminatedPartsEmptyPartsIncluded) {
    SecretRef ref{"_local", "ext", "k"};
    EXPECT_EQ(secret_group_prefix(ref), "__secret_b33df5f6_");
    EXPECT_EQ(secret_item_name(ref), "__secret_b33df5f6_420fdf3fad93daa8682f9da60c54830a");
    SecretRef empty{"_local", "", ""};
    EXPECT_EQ(secret_item_name(empty), "__secret_13e3273a_358d8c3274198ae53389ab2074e3f547");
    // Nine characters of `__secret_`, eight hex digits, an underscore and 32 hex digits: 9 + 8 + 1
    // + 32 = 50.
    EXPECT_EQ(secret_item_name(SecretRef{"acct-1", "ext", "k"}).size(), 50u);
    EXPECT_NE(secret_group_prefix(SecretRef{"acct-1", "ext", "k"}), secret_group_prefix(ref));
}

}  // namespace
}  // namespace zolvet::vault::test
