// One line of an FTP LIST reply, in the Unix long-listing or the DOS shape.
// The line is the server's: anything else reads as nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zolvet::ftp {

enum class ListKind { File, Dir, Link };

struct ListLine {
    std::string name;
    std::string link_target;  // links only
    ListKind kind = ListKind::File;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;  // seconds since the epoch, UTC; may be negative
};

// `current_year` places dates written with a time of day instead of a year.
std::optional<ListLine> parse_list_line(std::string_view line, int current_year);

// The lines of a whole LIST reply, split in place: answers the next line of
// `rest` as a view into the same buffer (without its LF and one CR before
// it) and moves `rest` past it; empty lines are skipped; none once `rest`
// holds no more lines. A listing of many short lines thus costs no copy.
std::optional<std::string_view> next_listing_line(std::string_view& rest);

// The current year in UTC.
int current_utc_year();

}  // namespace zolvet::ftp
