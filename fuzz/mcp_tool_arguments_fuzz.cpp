// An agent's tool-call arguments against the input schema of one tool of
// the table (chosen by the first byte): an answer for every text, and every
// refusal one of the argument check's own details.
#include <array>
#include <string_view>

#include "core/json.h"
#include "fuzz/fuzz.h"
#include "mcp/dispatch/dispatch.h"
#include "mcp/registry/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zolvet::mcp;
    if (size == 0) return 0;
    auto tools = tool_registry();
    const ToolDef& tool = tools[data[0] % tools.size()];
    auto arguments = zolvet::try_parse_strict(zolvet::fuzz::as_text(data + 1, size - 1));
    if (!arguments) return 0;
    const zolvet::Json schema = zolvet::parse_strict(tool.input_schema);
    auto detail = check_call_arguments(schema, *arguments);
    if (!detail) {
        FUZZ_CHECK(arguments->is_object());
        return 0;
    }
    constexpr std::array<std::string_view, 4> kPrefixes = {"arguments must be an object", "missing required argument: ",
                                                           "unknown argument: ", "argument "};
    bool known = false;
    for (std::string_view prefix : kPrefixes) known = known || detail->rfind(prefix, 0) == 0;
    FUZZ_CHECK(known);
    return 0;
}
