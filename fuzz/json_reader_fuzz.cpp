// The strict JSON reader: a document it accepts writes out compactly and
// reads back equal. Each '~' of the input also stands for 16,384 letters,
// which makes the strings holding one long: those are read by a pass of
// their own, and the text must read as the JSON library reads it.
#include "core/json.h"
#include "fuzz/fuzz.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zolvet::fuzz::as_text(data, size);
    auto parsed = zolvet::try_parse_strict(text);
    if (parsed) {
        auto again = zolvet::try_parse_strict(zolvet::to_compact(*parsed));
        FUZZ_CHECK(again && zolvet::json_equal(*parsed, *again));
    }
    if (text.find('~') == std::string_view::npos) return 0;
    std::string wide;
    for (char c : text) {
        if (c == '~') wide.append(16'384, 'x');
        else wide.push_back(c);
    }
    auto strict = zolvet::try_parse_strict(wide);
    if (!strict) return 0;
    // The strict reader refuses more than the library does, never less.
    zolvet::Json library = zolvet::Json::parse(wide, nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(!library.is_discarded() && library == *strict);
    return 0;
}
