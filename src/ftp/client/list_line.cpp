/*
 * Turns the text of an FTP directory listing into entries with kind, size, time and name. A caller
 * peels lines off the text with next_listing_line and passes each to parse_list_line, which picks
 * the Unix or the DOS shape by the first character. Both parsers cut the leading columns with
 * fields, check them strictly, and take the name from the rest of the line so that blanks inside
 * it survive. A line that fits neither shape gives nullopt, not an exception. No state is kept
 * between lines; the year for dates that lack one comes in as an argument.
 */
#include "ftp/client/list_line.h"

#include <array>
#include <charconv>
#include <chrono>
#include <vector>

#include "core/clock.h"

namespace zolvet::ftp {
namespace {

// The month is range-checked before it indexes kDays. February has 29 there, and the last line
// takes that day back in common years: 29 February passes for 2000 and 2024 but not for 1900 or
// 2023.
bool valid_day(int year, unsigned month, unsigned day) {
    static constexpr std::array<unsigned, 12> kDays{31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return !(month == 2 && day == 29 && !leap);
}

// Reads the fields as UTC, with no zone shift, and gives seconds since the epoch. Callers run
// valid_day and their hour and minute checks first; nothing is checked here.
std::int64_t to_epoch(int year, unsigned month, unsigned day, unsigned hour, unsigned minute) {
    return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60;
}

template <class T>
std::optional<T> number(std::string_view text) {
    T value{};
    if (text.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed, so "12a" fails, as does a value too large for T. With the
    // unsigned types used here a minus sign fails too.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

struct Field {
    std::string_view text;
    std::size_t end;  // offset just past the field
};

// Splits off up to `count` blank-separated fields; the rest of the line
// starts after the blank that follows the last one.
std::vector<Field> fields(std::string_view line, std::size_t count) {
    std::vector<Field> out;
    std::size_t at = 0;
    while (out.size() < count) {
        while (at < line.size() && line[at] == ' ') ++at;
        // A short line yields fewer than `count` fields, so callers compare the size before they
        // index.
        if (at >= line.size()) break;
        std::size_t start = at;
        while (at < line.size() && line[at] != ' ') ++at;
        out.push_back({line.substr(start, at - start), at});
    }
    return out;
}

std::optional<unsigned> month_of(std::string_view text) {
    static constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                              "jul", "aug", "sep", "oct", "nov", "dec"};
    if (text.size() != 3) return std::nullopt;
    for (unsigned i = 0; i < kMonths.size(); ++i) {
        bool same = true;
        // Setting bit 0x20 lowers ASCII capitals, so "Jan" and "JAN" both match "jan".
        for (std::size_t j = 0; j < 3; ++j) same = same && (text[j] | 0x20) == kMonths[i][j];
        if (same) return i + 1;
    }
    return std::nullopt;
}

std::string_view name_after(std::string_view line, std::size_t end) {
    // One blank separates the date from the name; more blanks belong to a
    // name that starts with blanks only on servers that align columns, which
    // is the common case, so they are skipped.
    while (end < line.size() && line[end] == ' ') ++end;
    return line.substr(end);
}

std::optional<ListLine> parse_unix(std::string_view line, int current_year) {
    // Needs a non-empty line, which parse_list_line ensures.
    char type = line[0];
    ListKind kind = type == 'd' ? ListKind::Dir : type == 'l' ? ListKind::Link : ListKind::File;
    // Also drops lines that are no entries, such as "total 12".
    if (type != '-' && type != 'd' && type != 'l') return std::nullopt;
    // mode, links, owner, group, size, month, day, year-or-time; some
    // servers leave out the group, so that shape is tried too.
    for (std::size_t with_group : {1u, 0u}) {
        std::vector<Field> f = fields(line, 7 + with_group);
        if (f.size() != 7 + with_group || f[0].text.size() < 10) continue;
        std::size_t s = 3 + with_group;
        auto size = number<std::uint64_t>(f[s].text);
        auto month = month_of(f[s + 1].text);
        auto day = number<unsigned>(f[s + 2].text);
        if (!size || !month || !day || !number<std::uint64_t>(f[1].text)) continue;
        std::string_view when = f[s + 3].text;
        int year = current_year;
        unsigned hour = 0;
        unsigned minute = 0;
        // A colon means a time stands in place of the year, so current_year is kept: "14:05" sets
        // only hour and minute.
        if (auto colon = when.find(':'); colon != std::string_view::npos) {
            auto h = number<unsigned>(when.substr(0, colon));
            auto m = number<unsigned>(when.substr(colon + 1));
            if (!h || !m || *h > 23 || *m > 59) continue;
            hour = *h;
            minute = *m;
        } else {
            // Four digits, no sign: "-153" is not a year.
            auto y = number<unsigned>(when);
            if (!y || when.size() != 4 || *y == 0) continue;
            year = static_cast<int>(*y);
        }
        if (!valid_day(year, *month, *day)) continue;
        std::string_view name = name_after(line, f[s + 3].end);
        if (name.empty()) continue;
        ListLine out;
        out.kind = kind;
        out.size = *size;
        out.mtime = to_epoch(year, *month, *day, hour, minute);
        if (kind == ListKind::Link) {
            // Splits at the first arrow: "a -> b -> c" gives name "a" and target "b -> c". A link
            // without an arrow keeps its whole name and gets no target.
            if (auto arrow = name.find(" -> "); arrow != std::string_view::npos) {
                out.link_target = std::string(name.substr(arrow + 4));
                name = name.substr(0, arrow);
            }
        }
        out.name = std::string(name);
        return out;
    }
    return std::nullopt;
}

std::optional<ListLine> parse_dos(std::string_view line) {
    std::vector<Field> f = fields(line, 3);
    if (f.size() != 3) return std::nullopt;
    std::string_view date = f[0].text;
    std::string_view time = f[1].text;
    // The length is tested first, which makes the fixed offsets here and in the substr calls below
    // valid. The order is month-day-year.
    if (date.size() != 8 || date[2] != '-' || date[5] != '-') return std::nullopt;
    auto month = number<unsigned>(date.substr(0, 2));
    auto day = number<unsigned>(date.substr(3, 2));
    auto yy = number<unsigned>(date.substr(6, 2));
    if (!month || !day || !yy) return std::nullopt;
    // Two-digit years pivot at 70: "69" becomes 2069 and "70" becomes 1970.
    int year = static_cast<int>(*yy) + (*yy < 70 ? 2000 : 1900);
    if (!valid_day(year, *month, *day)) return std::nullopt;
    if (time.size() != 7 || time[2] != ':') return std::nullopt;
    auto hour = number<unsigned>(time.substr(0, 2));
    auto minute = number<unsigned>(time.substr(3, 2));
    char half = static_cast<char>(time[5] | 0x20);
    if (!hour || !minute || *hour < 1 || *hour > 12 || *minute > 59 || (time[6] | 0x20) != 'm') return std::nullopt;
    if (half != 'a' && half != 'p') return std::nullopt;
    // The remainder turns 12 into 0 before the afternoon half is added: 12 AM is 0, 12 PM is 12, 3
    // PM is 15.
    unsigned h24 = *hour % 12 + (half == 'p' ? 12 : 0);
    ListLine out;
    if (f[2].text == "<DIR>") {
        out.kind = ListKind::Dir;
    } else {
        // Sizes may be written with digit-group commas.
        std::string digits;
        for (char c : f[2].text) {
            if (c != ',') digits.push_back(c);
        }
        // "1,234" reaches this as 1234; a field of commas alone leaves an empty string, which
        // number refuses.
        auto size = number<std::uint64_t>(digits);
        if (!size) return std::nullopt;
        out.size = *size;
    }
    std::string_view name = name_after(line, f[2].end);
    if (name.empty()) return std::nullopt;
    out.name = std::string(name);
    out.mtime = to_epoch(year, *month, *day, h24, *minute);
    return out;
}

}  // namespace

// Advances `rest` past the line it returns and skips blank ones. The result is a view into the
// caller's buffer, valid only as long as that buffer is.
std::optional<std::string_view> next_listing_line(std::string_view& rest) {
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // Without the npos case, end + 1 would wrap to 0 for a last line with no newline, and
        // `rest` would never shrink.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) return line;
    }
    return std::nullopt;
}

std::optional<ListLine> parse_list_line(std::string_view line, int current_year) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty()) return std::nullopt;
    // A DOS line opens with its date, hence a digit; a Unix line opens with a type letter or '-'.
    if (line[0] >= '0' && line[0] <= '9') return parse_dos(line);
    return parse_unix(line, current_year);
}

int current_utc_year() {
    auto days = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    return static_cast<int>(std::chrono::year_month_day(days).year());
}

}  // namespace zolvet::ftp
