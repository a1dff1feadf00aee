/*
 * Checks the built-in table of tools and the functions that read it, look a tool up and describe
 * it to a client. The first tests walk the whole table and hold it to fixed counts, to rules
 * between fields and to the shape of its JSON schemas. The later ones cover lookup, definitions,
 * the refusal of broken table text and the form of scope names. Adding or removing a tool means
 * changing the counts here on purpose.
 */
#include "mcp/registry/registry.h"

#include <gtest/gtest.h>

#include <set>

#include "mcp/scope.h"
#include "support/test_support.h"

namespace zolvet::mcp {
namespace {

TEST(McpToolRegistry, TableHasTheFixedShape) {
    auto tools = tool_registry();
    ASSERT_EQ(tools.size(), 61u);
    EXPECT_EQ(tools.front().name, "scopes_list");
    EXPECT_FALSE(tools.front().surface.has_value());
    EXPECT_EQ(tools.back().name, "board_task_unlink_commit");
    std::set<std::string> names;
    int not_destructive = 0, without_output = 0;
    for (const auto& tool : tools) {
        // Inserting into the set reports whether the name was new, so a second tool of the same
        // name fails here.
        EXPECT_TRUE(names.insert(tool.name).second) << tool.name;
        if (!tool.destructive) ++not_destructive;
        if (!tool.output_schema) ++without_output;
        // A destructive tool must be marked as writing too; the reverse is not required.
        EXPECT_TRUE(!tool.destructive || tool.writes) << tool.name;
        // scopes_list is the one tool that belongs to no surface.
        EXPECT_EQ(tool.surface.has_value(), tool.name != "scopes_list") << tool.name;
        // 67 to 1,680 characters; the descriptions are ASCII apart from the dash.
        std::size_t chars = 0;
        // Counts characters in UTF-8 by skipping continuation bytes, those of the form 10xxxxxx.
        // The dash takes three bytes, of which only the first is counted.
        for (unsigned char c : tool.description) chars += (c & 0xC0) != 0x80;
        EXPECT_GE(chars, 67u) << tool.name;
        EXPECT_LE(chars, 1680u) << tool.name;
        // The flag must agree with the name in both directions. A new destructive tool has to end
        // in _delete or be added to this list, and a harmless one must not end that way.
        bool destructive_name = tool.name.ends_with("_delete") || tool.name == "memory_purge" ||
                                tool.name == "terminal_run_command" || tool.name == "terminal_put_file";
        EXPECT_EQ(tool.destructive, destructive_name) << tool.name;
    }
    // Of the 61 tools this leaves 12 destructive ones.
    EXPECT_EQ(not_destructive, 49);
    int scrubbed = 0, dashed = 0;
    for (const auto& tool : tools) {
        if (!tool.description.ends_with("and is not reachable over MCP.")) continue;
        ++scrubbed;
        if (tool.description.find("or tasks \u2014 the Zolvet Vault") != std::string::npos) ++dashed;
    }
    EXPECT_EQ(scrubbed, 22);
    EXPECT_EQ(dashed, 11);  // the eleven from appointment_create on write " - "
    EXPECT_EQ(find_tool("appointment_read")->description.find(" - the Zolvet Vault"), std::string::npos);
    EXPECT_EQ(without_output, 26);

    std::vector<std::string> surfaces;
    // The order matters as well, since the keys are compared as a list.
    for (McpSurface s : available_surfaces()) surfaces.emplace_back(surface_key(s));
    EXPECT_EQ(surfaces, (std::vector<std::string>{"documents", "memory", "boards", "calendar", "collections", "terminal",
                                                  "graph", "attachments"}));
}

TEST(McpToolRegistry, SchemasAreClosedObjects) {
    // Every object schema of the four tools with nested arguments is closed too.
    const std::set<std::string> nested_closed = {"request_create", "request_update", "collection_update",
                                                 "mock_example_create"};
    // Held in a std::function because the lambda calls itself by name. It descends only into
    // values that are objects, so schemas inside arrays such as oneOf are not visited. The path in
    // where names the spot that failed.
    std::function<void(const Json&, const std::string&)> check_nested = [&](const Json& schema, const std::string& where) {
        if (!schema.is_object()) return;
        // The default of null keeps a missing type from throwing. A map of properties may itself
        // hold one called type, but its value is an object and not the text "object", so the map
        // is not taken for a schema.
        if (schema.value("type", Json()) == "object" && schema.contains("properties")) {
            EXPECT_EQ(schema.value("additionalProperties", Json()), Json(false)) << where;
        }
        for (const auto& [key, value] : schema.items()) {
            if (value.is_object()) check_nested(value, where + "." + key);
        }
    };
    for (const auto& tool : tool_registry()) {
        Json input = parse_strict(tool.input_schema);
        EXPECT_EQ(input["type"], "object") << tool.name;
        EXPECT_TRUE(input["properties"].is_object()) << tool.name;
        EXPECT_TRUE(input["required"].is_array()) << tool.name;
        EXPECT_EQ(input["additionalProperties"], Json(false)) << tool.name;
        // A required name that is not among the properties could not be met, because additional
        // properties are refused.
        for (const auto& required : input["required"]) EXPECT_TRUE(input["properties"].contains(required)) << tool.name;
        if (nested_closed.contains(tool.name)) check_nested(input, tool.name);
        if (tool.output_schema) {
            // For output schemas only strict parsing is asked, not a particular shape.
            EXPECT_TRUE(try_parse_strict(*tool.output_schema).has_value()) << tool.name;
        }
    }
    // These tools take no arguments, so even an object with a single member does not fit their
    // schema.
    for (const char* name : {"scopes_list", "environments_list", "terminal_list_connections"}) {
        Json input = parse_strict(find_tool(name)->input_schema);
        EXPECT_TRUE(input["properties"].empty()) << name;
        EXPECT_EQ(input["additionalProperties"], Json(false)) << name;
    }
    Json put = parse_strict(find_tool("terminal_put_file")->input_schema);
    // oneOf asks for exactly one match, so the content comes either as text or as Base64, not both
    // and not neither.
    EXPECT_EQ(to_compact(put["oneOf"]), R"([{"required":["content"]},{"required":["contentBase64"]}])");
    Json create = parse_strict(find_tool("request_create")->input_schema);
    EXPECT_EQ(create["properties"]["headers"]["maxItems"], 100);
    EXPECT_EQ(create["properties"]["auth"]["properties"]["apikey"]["properties"]["in"]["enum"],
              Json::parse(R"(["header", "query"])"));
}

TEST(McpToolRegistry, LookupIsExactAndDefinitionsOmitMissingSchemas) {
    ASSERT_NE(find_tool("media_upload"), nullptr);
    // Names are compared as they stand: no change of case, no trimming, and a null pointer for an
    // unknown name.
    EXPECT_EQ(find_tool("Media_upload"), nullptr);
    EXPECT_EQ(find_tool("media_upload "), nullptr);
    EXPECT_EQ(find_tool(""), nullptr);

    Json with = build_tool_definition(*find_tool("scopes_list"));
    std::vector<std::string> keys;
    for (const auto& item : with.items()) keys.push_back(item.key());
    // The keys are compared in order. The tool's surface and its writing and destructive flags are
    // not part of what the definition gives out.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "title", "description", "inputSchema", "outputSchema"}));
    EXPECT_FALSE(build_tool_definition(*find_tool("boards_list")).contains("outputSchema"));

    // A copy is changed here, so the table shared by the other tests stays whole. An output schema
    // that does not parse is left out of the definition instead of making it fail.
    ToolDef broken = *find_tool("scopes_list");
    broken.output_schema = "{not json";
    EXPECT_FALSE(build_tool_definition(broken).contains("outputSchema"));
    EXPECT_EQ(find_tool("terminal_command_result")->title, "Collect a command result");
    EXPECT_TRUE(find_tool("appointment_create")->description.ends_with(
        "the Zolvet Vault exists for that and is not reachable over MCP."));
}

TEST(McpToolRegistry, TableParserRefusesBrokenEntries) {
    using zolvet::test::error_of;
    EXPECT_EQ(error_of([] { parse_tool_table("{}"); }), "the tool table must be an array");
    // The message names the tool, so a bad entry can be found in a long table.
    EXPECT_EQ(error_of([] {
                  parse_tool_table(R"([{"name":"x","title":"t","description":"d","surface":"nope","writes":false,)"
                                   R"("destructive":false,"inputSchema":{}}])");
              }),
              "tool x: unknown surface");
}

TEST(McpToolRegistry, ScopeNames) {
    const std::string id64(64, 'a');
    struct Case {
        std::string scope;
        bool valid;
    };
    // "personal" may stand alone or be followed by a slash and an id, while "team" needs a colon
    // and an id. An id has 1 to 64 characters: id64 passes, and one more "a" fails. Letters,
    // digits, "-" and "_" occur in the accepted ids; a dot, a second slash and a letter outside
    // ASCII are refused.
    const Case cases[] = {
        {"personal", true},           {"personal/ws-1_A", true}, {"team:" + id64, true},  {"team:" + id64 + "a", false},
        {"personal/", false},         {"team:", false},          {"Personal", false},     {"personal ", false},
        {"personal/a/b", false},      {"team:a.b", false},       {"team:\u00e9", false},   {"", false},
        {"team/abc", false},          {"personal/" + id64, true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_scope(c.scope), c.valid) << c.scope;
}

}  // namespace
}  // namespace zolvet::mcp
