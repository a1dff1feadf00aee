// One FTP LIST line, Unix or DOS shape: a parsed entry has a name that is
// part of the line and a date a calendar can hold.
#include "fuzz/fuzz.h"
#include "ftp/client/list_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view line = zolvet::fuzz::as_text(data, size);
    auto parsed = zolvet::ftp::parse_list_line(line, 2026);
    if (!parsed) return 0;
    FUZZ_CHECK(!parsed->name.empty());
    FUZZ_CHECK(line.find(parsed->name) != std::string_view::npos);
    // 0001-01-01T00:00:00Z up to, not including, the year 10000.
    FUZZ_CHECK(parsed->mtime >= -62135596800LL && parsed->mtime < 253402300800LL);
    return 0;
}
