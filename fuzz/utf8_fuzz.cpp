// UTF-8 repair: the result is always valid, valid input comes back as it
// was, and repairing twice changes nothing.
#include "core/utf8.h"
#include "core/utf8_check.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zolvet::fuzz::as_text(data, size);
    const std::string repaired = zolvet::utf8_lossy(text);
    FUZZ_CHECK(zolvet::is_valid_utf8(repaired));
    if (zolvet::is_valid_utf8(text)) FUZZ_CHECK(repaired == text);
    FUZZ_CHECK(zolvet::utf8_lossy(repaired) == repaired);
    // The moving form answers the same; the valid prefix is kept as it is.
    FUZZ_CHECK(zolvet::utf8_lossy_moved(std::string(text)) == repaired);
    const std::size_t valid = zolvet::utf8_valid_prefix(text);
    FUZZ_CHECK(zolvet::is_valid_utf8(text.substr(0, valid)));
    FUZZ_CHECK((valid == text.size()) == zolvet::is_valid_utf8(text));
    FUZZ_CHECK(repaired.compare(0, valid, text.substr(0, valid)) == 0);
    return 0;
}
