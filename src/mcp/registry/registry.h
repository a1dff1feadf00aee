// The fixed table of the tools agents may be offered, kept as data in
// tools.json (embedded at build) and parsed once, on first use.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "mcp/settings/settings.h"

namespace zolvet::mcp {

struct ToolDef {
    std::optional<std::string> output_schema;  // JSON text; absent for tools without a result schema
    std::string name;
    std::string title;
    std::string description;
    std::string input_schema;            // JSON text, always an object schema
    std::optional<McpSurface> surface;   // none: granted by any of the first five surfaces
    bool writes = false;
    bool destructive = false;
};

// All tools, in table order.
std::span<const ToolDef> tool_registry();

// Exact, case-sensitive match.
const ToolDef* find_tool(std::string_view name);

// {name, title, description, inputSchema, outputSchema?}: an output schema
// that does not parse is left out rather than failing.
Json build_tool_definition(const ToolDef& tool);

// The surfaces the registry's tools use, in the order first met.
std::vector<McpSurface> available_surfaces();

// Parses a tools.json text; throws JsonParseError or Error naming the entry.
std::vector<ToolDef> parse_tool_table(std::string_view text);

}  // namespace zolvet::mcp
