/*
 * Splits the count into a day number and a time of day, rounding down at each step so that
 * instants before 1970 keep a positive time.
 */
#include "core/iso8601.h"

#include <fmt/format.h>

#include "core/clock.h"

namespace zolvet {
namespace {

// Division truncates toward zero; -1 / 1000 gives 0, corrected here to -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

std::string format_iso8601_ms(std::int64_t ms) {
    const std::int64_t seconds = floor_div(ms, 1000);
    // Always 0 to 999: -1 gives 999, for 23:59:59.999 the day before.
    const std::int64_t millis = (ms % 1000 + 1000) % 1000;
    const std::int64_t days = floor_div(seconds, 86400);
    const std::int64_t second_of_day = seconds - days * 86400;
    const CivilDay date = civil_from_days(days);
    // The width would count the sign: -5 must read "-0005", not "-005".
    std::string year = date.year < 0 ? fmt::format("-{:04}", -date.year) : fmt::format("{:04}", date.year);
    return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, date.month, date.day, second_of_day / 3600,
                       second_of_day / 60 % 60, second_of_day % 60, millis);
}

}  // namespace zolvet
