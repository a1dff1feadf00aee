#include "core/iso8601.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>

namespace zolvet {
namespace {

struct Case {
    std::int64_t ms;
    std::string_view text;
};
constexpr Case kInstants[] = {
    {0, "1970-01-01T00:00:00.000Z"},
    {-1, "1969-12-31T23:59:59.999Z"},
    {-1000, "1969-12-31T23:59:59.000Z"},
    {-1001, "1969-12-31T23:59:58.999Z"},
    {951782400000, "2000-02-29T00:00:00.000Z"},
    {951868799999, "2000-02-29T23:59:59.999Z"},
    {951868800000, "2000-03-01T00:00:00.000Z"},
    {4107542400000, "2100-03-01T00:00:00.000Z"},  // 2100 is not a leap year
    {1767225599123, "2025-12-31T23:59:59.123Z"},
    {-62135596800000, "0001-01-01T00:00:00.000Z"},
    {-62167219200000, "0000-01-01T00:00:00.000Z"},
    {-62167219200001, "-0001-12-31T23:59:59.999Z"},
    {253402300800000, "10000-01-01T00:00:00.000Z"},
};

TEST(FormatIso8601Ms, KnownInstants) {
    for (const auto& c : kInstants) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(format_iso8601_ms(c.ms), c.text);
    }
}

TEST(FormatIso8601Ms, ExtremesDoNotOverflow) {
    // Under UndefinedBehaviorSanitizer an overflow anywhere fails the run.
    EXPECT_TRUE(format_iso8601_ms(std::numeric_limits<std::int64_t>::max()).starts_with("292278994-"));
    EXPECT_TRUE(format_iso8601_ms(std::numeric_limits<std::int64_t>::min()).starts_with("-292275055-"));
}

}  // namespace
}  // namespace zolvet
