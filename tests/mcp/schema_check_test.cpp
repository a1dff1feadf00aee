/*
 * Checks tool arguments against the subset of JSON Schema that the server understands. Each table
 * row gives a schema, a value and the expected message, all as text; the test parses the first two
 * and compares the first violation found. The second test pins the type matching underneath,
 * including its leniency toward names it does not know.
 */
#include "mcp/dispatch/schema_check.h"

#include <gtest/gtest.h>

namespace zolvet::mcp {
namespace {

struct Case {
    const char* schema;
    const char* value;
    const char* expected;  // nullptr: conforms
};

// Integers are judged by how the number is written: 3 passes, while 3.0 and 1e3 do not. An unknown
// type name or a type that is neither string nor list restricts nothing, but a list with no
// matching entry refuses the value. A required entry that is not a string counts as the empty key.
// Missing keys are reported before unexpected ones, as the row with "b" present and "a" required
// shows.
constexpr Case kCases[] = {
    {R"({"type":"integer"})", "3", nullptr},
    {R"({"type":"integer"})", "3.0", "$ has the wrong type"},
    {R"({"type":"integer"})", "1e3", "$ has the wrong type"},
    {R"({"type":"integer"})", "18446744073709551615", nullptr},
    {R"({"type":"number"})", "3.5", nullptr},
    {R"({"type":["string","null"]})", "null", nullptr},
    {R"({"type":["string","null"]})", R"("x")", nullptr},
    {R"({"type":["string","null"]})", "1", "$ has the wrong type"},
    {R"({"type":[]})", "1", "$ has the wrong type"},
    {R"({"type":[1,true]})", "1", "$ has the wrong type"},
    {R"({"type":"Integer"})", R"("x")", nullptr},
    {R"({"type":7})", R"("x")", nullptr},
    {"true", R"({"a":1})", nullptr},
    {R"({"required":["query"]})", "{}", "$.query is missing"},
    {R"({"required":["query"]})", "[]", nullptr},
    {R"({"required":[5]})", R"({"":1})", nullptr},
    {R"({"required":[5]})", "{}", "$. is missing"},
    {R"({"properties":{"a":{"type":"string"}},"additionalProperties":false})", R"({"a":"x","b":1})",
     "$.b is not in the schema"},
    {R"({"properties":{"a":{"type":"string"}},"additionalProperties":false})", R"({"a":1})", "$.a has the wrong type"},
    {R"({"additionalProperties":false})", "{}", nullptr},
    {R"({"additionalProperties":false})", R"({"x":1})", "$.x is not in the schema"},
    {R"({"items":{"enum":[1,2]}})", "[1,3]", "$[1] is not one of the allowed values"},
    {R"({"enum":[1]})", "1.0", "$ is not one of the allowed values"},
    {R"({"enum":[{"a":[1,2]}]})", R"({"a":[1,2]})", nullptr},
    {R"({"enum":[]})", "1", "$ is not one of the allowed values"},
    {R"({"enum":"x"})", "1", nullptr},
    {R"({"properties":{"a":{"type":"string"}}})", "{}", nullptr},
    {R"({"required":["a"],"additionalProperties":false})", R"({"b":1})", "$.a is missing"},
    {R"({"properties":{"filters":{"items":{"properties":{"name":{"type":"string"}}}}}})",
     R"({"filters":[{},{"name":"x"},{"name":2}]})", "$.filters[2].name has the wrong type"},
};

TEST(McpSchemaCheck, FirstViolationWithItsPath) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.schema) + " / " + c.value);
        // "$" is the root of the reported path; keys add ".name" and array elements add "[2]",
        // which builds "$.filters[2].name".
        auto got = validate_tool_arguments(parse_strict(c.schema), parse_strict(c.value), "$");
        if (c.expected) {
            EXPECT_EQ(got, std::optional<std::string>(c.expected));
        } else {
            EXPECT_EQ(got, std::nullopt);
        }
    }
}

TEST(McpSchemaCheck, TypeNamesAreExact) {
    EXPECT_TRUE(schema_type_matches("boolean", Json(false)));
    EXPECT_FALSE(schema_type_matches("boolean", Json(0)));
    EXPECT_FALSE(schema_type_matches("object", Json::array()));
    // The capital letter makes this an unknown name, and an unknown name matches any value, even a
    // number.
    EXPECT_TRUE(schema_type_matches("String", Json(1)));
}

}  // namespace
}  // namespace zolvet::mcp
