/*
 * Checks the reading of FTP directory listings in two steps: next_listing_line cuts a received
 * buffer into lines, and parse_list_line turns one Unix or DOS style line into name, kind, size,
 * time and link target. Lines that fit neither shape give no value instead of an error, so a
 * summary line such as "total 48" can simply be passed over.
 */
#include "ftp/client/list_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace zolvet::ftp {
namespace {

// Lines with a time of day name no year, so the caller supplies it; a fixed one keeps the expected
// times independent of the clock.
constexpr int kYear = 2026;

struct Case {
    std::string_view line;
    std::string name;
    ListKind kind;
    std::uint64_t size;
    std::int64_t mtime;
    std::string target = {};
};

TEST(ListLine, AcceptedShapes) {
    // Times are seconds since 1970 in UTC, negative before it. In DOS lines year 21 is 2021 and 99
    // is 1999; 03:04PM is 15:04, and 12:00AM is midnight, so the last row has the same time as
    // "Dec 31 1999" above.
    const Case cases[] = {
        {"-rw-r--r--   1 owner group     1234 Mar 03  2021 file name.txt", "file name.txt", ListKind::File, 1234, 1614729600},
        // A time of day places the date in the current year (UTC).
        {"drwxr-xr-x 2 o g 4096 Jan 15 12:34 dir", "dir", ListKind::Dir, 4096, 1768480440},
        {"lrwxrwxrwx 1 o g 11 Feb 29 2024 link -> /target dir", "link", ListKind::Link, 11, 1709164800, "/target dir"},
        // Some servers leave out the group.
        {"-rw-r--r-- 1 owner 7 Dec 31 1999 nogroup", "nogroup", ListKind::File, 7, 946598400},
        {"-rw-r--r-- 1 o g 1 Jan 01 1960 old", "old", ListKind::File, 1, -315619200},
        // DOS lines: month-day-year, 12-hour clock, sizes with group commas.
        {"01-15-21  03:04PM       <DIR>          Some Dir", "Some Dir", ListKind::Dir, 0, 1610723040},
        {"12-31-99  12:00AM            1,234,567 a.bin", "a.bin", ListKind::File, 1234567, 946598400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto parsed = parse_list_line(c.line, kYear);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->name, c.name);
        EXPECT_EQ(parsed->kind, c.kind);
        EXPECT_EQ(parsed->size, c.size);
        EXPECT_EQ(parsed->mtime, c.mtime);
        EXPECT_EQ(parsed->link_target, c.target);
    }
}

// Dates are checked against the real calendar and not rolled over: Feb 29 passes for 2024 above
// but not for 2021. A line that stops before the name is refused as well.
TEST(ListLine, OtherLinesReadAsNothing) {
    for (std::string_view line : {
             "total 48",
             "",
             "crw-r--r-- 1 o g 1 Jan 01 2020 device",
             "-rw-r--r-- 1 o g 12x Jan 01 2020 badsize",
             "-rw-r--r-- 1 o g 1 Foo 01 2020 badmonth",
             "-rw-r--r-- 1 o g 1 Feb 30 2020 badday",
             "-rw-r--r-- 1 o g 1 Feb 29 2021 notleap",
             "-rw-r--r-- 1 o g 1 Jan 01 25:00 badtime",
             "-rw-r--r-- 1 o g 1 Jan 01 -153 signedyear",
             "-rw-r--r-- 1 o g 1 Jan 01 0000 yearzero",
             "-rw-r--r-- 1 o g 1 Jan 01 2020",
             "13-01-21  03:04PM 1 badmonth",
             "01-15-21  13:04PM 1 badhour",
             "01-15-21  03:04XM 1 badhalf",
             "01-15-21  03:04PM",
         }) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(parse_list_line(line, kYear).has_value());
    }
}

// Each call takes one line off the front of rest and skips empty ones. The lone CR that ends the
// last case has no LF and still gives no line.
TEST(ListingSplit, LinesAreViewsIntoTheOneBuffer) {
    struct Case {
        std::string_view listing;
        std::vector<std::string_view> lines;
    } cases[] = {
        {"", {}},
        {"\n\r\n\n", {}},
        {"a", {"a"}},
        {"a\r\nb\n\nc\r\n", {"a", "b", "c"}},
        // One CR before the LF is the line end; any other stays in the line.
        {"x\r\r\ny\rz\n\r", {"x\r", "y\rz"}},
    };
    for (const Case& c : cases) {
        std::string buffer(c.listing);
        // The lines in got point into buffer, so it must stay alive and unchanged until they are
        // compared.
        std::string_view rest = buffer;
        std::vector<std::string_view> got;
        while (std::optional<std::string_view> line = next_listing_line(rest)) {
            // Nothing is copied: every line lies inside the buffer.
            EXPECT_GE(line->data(), buffer.data());
            EXPECT_LE(line->data() + line->size(), buffer.data() + buffer.size());
            got.push_back(*line);
        }
        EXPECT_EQ(got, c.lines) << c.listing;
        EXPECT_TRUE(rest.empty());
    }
}

}  // namespace
}  // namespace zolvet::ftp
