// The canonical writer: its text reads back equal to the document, and
// writing that again gives the same bytes.
#include "core/json.h"
#include "core/json_canonical.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = zolvet::try_parse_strict(zolvet::fuzz::as_text(data, size));
    if (!parsed) return 0;
    const std::string canonical = zolvet::canonical_json(*parsed);
    auto again = zolvet::try_parse_strict(canonical);
    FUZZ_CHECK(again && zolvet::json_equal(*parsed, *again));
    FUZZ_CHECK(zolvet::canonical_json(*again) == canonical);
    return 0;
}
