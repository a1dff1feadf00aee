#include "vault/crypto/deletion.h"

#include <gtest/gtest.h>

#include "core/json_canonical.h"
#include "vault/crypto/aad.h"
#include "vault/crypto/rekey_epoch.h"
#include "vault/crypto/wire.h"

namespace zolvet::vault_core {
namespace {

const std::string kVault = "vault-deletions";

SecretBytes key_of(std::byte fill) { return SecretBytes(std::vector<std::byte>(32, fill)); }

HeldKeys held_of(std::initializer_list<std::pair<std::uint64_t, std::byte>> keys) {
    HeldKeys held;
    for (auto [epoch, fill] : keys) held.push_back({epoch, key_of(fill)});
    return held;
}

// A sealed deletion reads as a version no held key opens to a reader that
// does not know the form, and opens only as the deletion of its own item,
// under a key this device holds.
TEST(SealedDeletion, OpensOnlyAsTheDeletionOfItsItem) {
    const HeldKeys held = held_of({{2, std::byte{2}}, {1, std::byte{1}}});
    const std::string under_old = build_deletion_payload(key_of(std::byte{1}).view(), kVault, "x", 1767323045678);
    const Json sealed{{"deleted", true}, {"updatedAt", "2026-01-02T03:04:05.678Z"}};

    ItemPayload parsed = parse_item_payload(under_old);
    ASSERT_TRUE(parsed.fields);
    EXPECT_EQ(parsed.version, 1);
    EXPECT_FALSE(open_item_with_held_keys(held, kVault, "x", parsed.fields->n, parsed.fields->c, parsed.fields->mn,
                                          parsed.fields->mc));
    EXPECT_TRUE(is_deletion_payload(under_old));
    EXPECT_EQ(open_deletion_with_held_keys(held, kVault, "x", under_old), sealed);

    Json swapped = parse_strict(under_old);
    std::swap(swapped["c"], swapped["mc"]);
    std::swap(swapped["n"], swapped["mn"]);
    struct Case {
        std::string name;
        HeldKeys held;
        std::string item_id;
        std::string text;
    };
    Case cases[] = {
        {"another item's id", held_of({{2, std::byte{2}}, {1, std::byte{1}}}), "y", under_old},
        {"a key not held", held_of({{3, std::byte{3}}}), "x", under_old},
        {"parts swapped", held_of({{1, std::byte{1}}}), "x", compact_json(swapped)},
        {"parts missing", held_of({{1, std::byte{1}}}), "x", R"({"v":1,"deleted":true})"},
        {"not JSON", held_of({{1, std::byte{1}}}), "x", "{"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(open_deletion_with_held_keys(c.held, kVault, c.item_id, c.text)) << c.name;
    }
    // What an item or an older build's deletion carries is no sealed deletion.
    for (std::string text : {std::string(deleted_item_payload()), std::string(""), std::string(R"({"deleted":1})"),
                             std::string(R"([true])")}) {
        EXPECT_FALSE(is_deletion_payload(text)) << text;
    }
}

}  // namespace
}  // namespace zolvet::vault_core
