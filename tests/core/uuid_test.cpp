#include "core/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace zolvet {
namespace {

TEST(UuidV7, FormatVersionVariantAndTime) {
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::string id = new_uuid_v7_at(0x0190'1234'5678);
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    EXPECT_EQ(id.substr(0, 13), "01901234-5678");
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
