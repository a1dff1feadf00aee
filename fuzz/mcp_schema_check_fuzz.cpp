// The schema check of tool results: a schema text and a value text split at
// the first NUL byte. Any pair gives a conforming answer or one message that
// starts with the path, and the same answer twice.
#include "core/json.h"
#include "fuzz/fuzz.h"
#include "mcp/dispatch/schema_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zolvet::fuzz::as_text(data, size);
    const std::size_t split = text.find('\0');
    if (split == std::string_view::npos) return 0;
    auto schema = zolvet::try_parse_strict(text.substr(0, split));
    auto value = zolvet::try_parse_strict(text.substr(split + 1));
    if (!schema || !value) return 0;
    auto first = zolvet::mcp::validate_tool_arguments(*schema, *value, "$");
    if (first) FUZZ_CHECK(first->rfind("$", 0) == 0);
    FUZZ_CHECK(zolvet::mcp::validate_tool_arguments(*schema, *value, "$") == first);
    return 0;
}
