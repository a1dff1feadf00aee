// The WHATWG URL parser: a parsed URL's href parses again to the same href.
#include "core/whatwg_url.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto url = zolvet::whatwg::parse_url(zolvet::fuzz::as_text(data, size));
    if (!url) return 0;
    const std::string href = url->href();
    auto again = zolvet::whatwg::parse_url(href);
    FUZZ_CHECK(again && again->href() == href);
    return 0;
}
