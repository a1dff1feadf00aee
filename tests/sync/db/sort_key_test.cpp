/*
 * Checks the string keys that order a list: a key between two neighbours, n evenly spread keys,
 * and the few changes that put an existing list in order. The keys compare as plain strings. The
 * tests also hold that generated keys do not end in '0', because no key of these digits fits
 * between a key and the same key with a '0' added.
 */
#include "sync/db/sort_key.h"

#include <gtest/gtest.h>

namespace zolvet::sync {
namespace {

using Opt = std::optional<std::string_view>;

TEST(SortKeyBetween, KnownCases) {
    struct Case {
        Opt lower, upper;
        std::string_view expected;
    };
    // With the digits 0-9, A-Z, a-z, V is number 31 of 62. From V to the open end the middle is
    // (31 + 62) / 2 = 46, which is k. Neighbouring digits leave no middle, so A and B give AV.
    // When the lower bound is not below the upper one, as in b and a, the result only follows the
    // lower.
    const Case cases[] = {
        {{}, {}, "V"},           {"V", {}, "k"},        {{}, "V", "F"},        {"A", "B", "AV"},
        {"V", "VV", "VF"},       {"z", {}, "zV"},       {"V", "V", "VV"},      {"b", "a", "bV"},
        {"V", "V0", "V0000000V"}, {{}, "0", "000000V"}, {"a-b", "b", "an"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lower.value_or("-")) + " .. " + std::string(c.upper.value_or("-")));
        EXPECT_EQ(key_between(c.lower, c.upper), c.expected);
    }
}

// Alternating the replaced side narrows the gap from both ends, so the keys have to grow longer to
// stay distinct.
TEST(SortKeyBetween, SplitsBetweenNeighboursRepeatedly) {
    std::string lo = "a", hi = "b";
    for (int i = 0; i < 200; ++i) {
        std::string mid = key_between(lo, hi);
        ASSERT_LT(lo, mid);
        ASSERT_LT(mid, hi);
        ASSERT_NE(mid.back(), '0');
        (i % 2 ? lo : hi) = mid;
    }
}

TEST(EvenlySpacedKeys, Widths) {
    // The expected keys fit a step of 62^width / (n + 1), rounded down, at the smallest width
    // whose step is at least 2. For n = 2 the step is 20, giving digits 20 and 40, K and e.
    EXPECT_TRUE(evenly_spaced_keys(0).empty());
    EXPECT_EQ(evenly_spaced_keys(1), (std::vector<std::string>{"V"}));
    EXPECT_EQ(evenly_spaced_keys(2), (std::vector<std::string>{"K", "e"}));
    EXPECT_EQ(evenly_spaced_keys(3), (std::vector<std::string>{"F", "U", "j"}));
    auto k30 = evenly_spaced_keys(30);
    EXPECT_EQ(k30.front(), "2");
    EXPECT_EQ(k30.back(), "y");
    // Here 62 / 32 is only 1, so two digits are used with step 3844 / 32 = 120. The first key is
    // 120 = 1 * 62 + 58, 1w; the last, 31 * 120 = 60 * 62, would be y0 and becomes y1.
    auto k31 = evenly_spaced_keys(31);
    EXPECT_EQ(k31.front(), "1w");
    EXPECT_EQ(k31[1], "3s");
    EXPECT_EQ(k31[29], "w4");
    EXPECT_EQ(k31.back(), "y1");
    // At 1921 keys the two-digit step is 3844 / 1922 = 2; one key more makes it 1 and forces a
    // third digit.
    EXPECT_EQ(evenly_spaced_keys(1921).front().size(), 2u);
    EXPECT_EQ(evenly_spaced_keys(1922).front().size(), 3u);
    for (std::size_t n : {1u, 30u, 31u, 1000u, 1922u, 5000u}) {
        auto keys = evenly_spaced_keys(n);
        ASSERT_EQ(keys.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(keys[i].size(), keys[0].size());
            ASSERT_NE(keys[i].back(), '0');
            if (i) {
                ASSERT_LT(keys[i - 1], keys[i]);
            }
        }
    }
}

std::vector<SortItem> items(std::initializer_list<std::optional<std::string>> keys) {
    std::vector<SortItem> out;
    int i = 0;
    for (const auto& k : keys) out.push_back({"i" + std::to_string(i++), k});
    return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(RekeySortOrder, KeepsALongestRun) {
    EXPECT_EQ(rekey_sort_order(items({"a", "b", "c"})), Pairs{});
    EXPECT_EQ(rekey_sort_order(items({"a", "c", "b"})), (Pairs{{"i1", "aV"}}));
    EXPECT_EQ(rekey_sort_order(items({std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt, std::nullopt})),
              (Pairs{{"i0", "V"}, {"i1", "k"}, {"i2", "s"}, {"i3", "w"}, {"i4", "y"}, {"i5", "z"}, {"i6", "zV"}}));
    // Equal keys are not in order, so one b must change: the second stays and the first moves
    // below it.
    EXPECT_EQ(rekey_sort_order(items({"b", "b", "c"})), (Pairs{{"i0", "I"}}));
    EXPECT_EQ(rekey_sort_order(items({"a", std::nullopt, std::nullopt, "b"})), (Pairs{{"i1", "aV"}, {"i2", "ak"}}));
}

TEST(RekeySortOrder, ResultIsStrictlyIncreasing) {
    std::vector<SortItem> list = items({"m", "c", std::nullopt, "x", "d", "d", std::nullopt, "a", "z", "e"});
    auto changes = rekey_sort_order(list);
    for (auto& [id, key] : changes) {
        for (auto& item : list) {
            if (item.id == id) item.key = key;
        }
    }
    // The dereference also relies on each item without a key having received one from the changes.
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(*list[i - 1].key, *list[i].key) << i;
}

}  // namespace
}  // namespace zolvet::sync
