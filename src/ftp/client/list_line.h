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

// The current year in UTC.
int current_utc_year();

}  // namespace zolvet::ftp
