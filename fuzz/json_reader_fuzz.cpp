// The strict JSON reader: a document it accepts writes out compactly and
// reads back equal; the lenient one reads as the library does. Each '~' of the input also stands for 16,384 letters,
// which makes the strings holding one long: those are read by a pass of
// their own, and the text must read as the JSON library reads it.
#include "core/json.h"
#include "core/json_lenient.h"
#include "fuzz/fuzz.h"

#include <string>

namespace {

// The lenient reader answers what the library's own lenient parse answers,
// or nothing (past its nesting bound).
void check_lenient(std::string_view text) {
    const std::optional<zolvet::Json> ours = zolvet::parse_lenient(text);
    const zolvet::Json library = zolvet::Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (ours) FUZZ_CHECK(!library.is_discarded() && library == *ours);
    if (library.is_discarded()) FUZZ_CHECK(!ours);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zolvet::fuzz::as_text(data, size);
    check_lenient(text);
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
    check_lenient(wide);
    auto strict = zolvet::try_parse_strict(wide);
    if (!strict) return 0;
    // The strict reader refuses more than the library does, never less.
    zolvet::Json library = zolvet::Json::parse(wide, nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(!library.is_discarded() && library == *strict);
    return 0;
}
