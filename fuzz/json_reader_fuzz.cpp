// The strict JSON reader: a document it accepts writes out compactly and
// reads back equal.
#include "core/json.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = zolvet::try_parse_strict(zolvet::fuzz::as_text(data, size));
    if (!parsed) return 0;
    auto again = zolvet::try_parse_strict(zolvet::to_compact(*parsed));
    FUZZ_CHECK(again && zolvet::json_equal(*parsed, *again));
    return 0;
}
