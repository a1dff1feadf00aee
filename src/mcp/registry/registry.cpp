/*
 * Turns the embedded JSON tool table into ToolDef records once per process and answers every
 * lookup from that one vector. parse_tool_table checks the entries in order and throws at the
 * first bad one, so a caller gets the whole table or nothing. tool_registry holds the result,
 * find_tool and available_surfaces walk it, and build_tool_definition turns one record back into
 * JSON.
 */
#include "mcp/registry/registry.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/error.h"

namespace zolvet::embedded {
extern const std::string_view mcp_tools_json;
}

namespace zolvet::mcp {
namespace {

std::string required_text(const Json& entry, const char* key, std::string_view tool) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) throw Error(fmt::format("tool {}: {} must be a string", tool, key));
    return it->get<std::string>();
}

bool required_flag(const Json& entry, const char* key, std::string_view tool) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_boolean()) throw Error(fmt::format("tool {}: {} must be a boolean", tool, key));
    return it->get<bool>();
}

}  // namespace

std::vector<ToolDef> parse_tool_table(std::string_view text) {
    Json table = parse_strict(text);
    if (!table.is_array()) throw Error("the tool table must be an array");
    std::vector<ToolDef> tools;
    for (const auto& entry : table) {
        if (!entry.is_object()) throw Error("a tool entry must be an object");
        ToolDef tool;
        // The name is read first because every later message quotes it; an entry without one is
        // reported as "tool ?: name must be a string".
        tool.name = required_text(entry, "name", "?");
        tool.title = required_text(entry, "title", tool.name);
        tool.description = required_text(entry, "description", tool.name);
        // The key must be present even when its value is null. Null leaves tool.surface empty, so
        // a forgotten surface is an error and not mistaken for a tool without one.
        auto surface = entry.find("surface");
        if (surface == entry.end()) throw Error(fmt::format("tool {}: surface missing", tool.name));
        if (!surface->is_null()) {
            if (!surface->is_string()) throw Error(fmt::format("tool {}: surface must be a string or null", tool.name));
            tool.surface = surface_from_key(surface->get<std::string>());
            if (!tool.surface) throw Error(fmt::format("tool {}: unknown surface", tool.name));
        }
        // ToolDef defaults both flags to false, but the table must spell them out: omitting one
        // stops the parse instead of passing as false.
        tool.writes = required_flag(entry, "writes", tool.name);
        tool.destructive = required_flag(entry, "destructive", tool.name);
        auto input = entry.find("inputSchema");
        if (input == entry.end() || !input->is_object())
            throw Error(fmt::format("tool {}: inputSchema must be an object", tool.name));
        tool.input_schema = to_compact(*input);
        if (auto output = entry.find("outputSchema"); output != entry.end()) {
            if (!output->is_object()) throw Error(fmt::format("tool {}: outputSchema must be an object", tool.name));
            tool.output_schema = to_compact(*output);
        }
        tools.push_back(std::move(tool));
    }
    return tools;
}

std::span<const ToolDef> tool_registry() {
    // The embedded table is checked by the tests; a broken one fails every
    // start the same way, loudly.
    static const std::vector<ToolDef> tools = parse_tool_table(embedded::mcp_tools_json);
    return tools;
}

const ToolDef* find_tool(std::string_view name) {
    for (const auto& tool : tool_registry()) {
        if (tool.name == name) return &tool;
    }
    return nullptr;
}

Json build_tool_definition(const ToolDef& tool) {
    Json out = Json::object();
    out["name"] = tool.name;
    out["title"] = tool.title;
    out["description"] = tool.description;
    out["inputSchema"] = Json::parse(tool.input_schema);
    if (tool.output_schema) {
        if (auto schema = try_parse_strict(*tool.output_schema)) out["outputSchema"] = std::move(*schema);
    }
    return out;
}

std::vector<McpSurface> available_surfaces() {
    std::vector<McpSurface> out;
    for (const auto& tool : tool_registry()) {
        // The search through out drops repeats and keeps first-met order: surfaces A, none, B, A
        // give A, B.
        if (tool.surface && std::find(out.begin(), out.end(), *tool.surface) == out.end()) out.push_back(*tool.surface);
    }
    return out;
}

}  // namespace zolvet::mcp
