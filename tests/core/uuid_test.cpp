#include "core/uuid.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>

#include "core/clock.h"

namespace zolvet {
namespace {

TEST(UuidV7, FormatVersionVariantAndTime) {
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    // Ids keep their order within the process: a time at or before the last
    // id's is stamped with that id's time. A time ahead of every id made so
    // far (in this round or an earlier one of --gtest_repeat) is stamped as
    // given, in the first 48 bits, most significant first.
    const std::int64_t at = now_ms() + 1000;
    std::string id = new_uuid_v7_at(at);
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%012llx", static_cast<unsigned long long>(at));
    EXPECT_EQ(id.substr(0, 8) + id.substr(9, 4), stamp);
}

TEST(UuidV7, LaterIdsSortAfterEarlierOnesWithinOneMillisecond) {
    std::vector<std::string> ids;
    for (int i = 0; i < 5000; ++i) ids.push_back(new_uuid_v7());
    for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]) << i;
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

TEST(UuidV4, FormatVersionVariantAndNoRepeats) {
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        std::string id = new_uuid_v4();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        EXPECT_TRUE(seen.insert(id).second) << id;
    }
}

}  // namespace
}  // namespace zolvet
