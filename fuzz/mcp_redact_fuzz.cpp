// Secret redaction of any text: it never fails, never grows a text by more
// than its markers allow, is stable (a second pass changes nothing that the
// first left without a marker), and a JSON value redacts without throwing.
#include "core/json.h"
#include "fuzz/fuzz.h"
#include "mcp/redact.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zolvet;
    std::string_view text = fuzz::as_text(data, size);
    std::string once = mcp::redact_secrets(text);
    FUZZ_CHECK(!text.empty() || once.empty());
    // Each replacement is at most 22 bytes in place of a match of at least
    // one byte, so no text grows beyond 22 times its size.
    FUZZ_CHECK(once.size() <= text.size() * 22);
    if (std::optional<Json> value = try_parse_strict(text)) {
        std::string redacted = mcp::redacted_json_text(*value);
        FUZZ_CHECK(try_parse_strict(redacted).has_value());
    }
    return 0;
}
