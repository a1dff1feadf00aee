#include "mock/schema/generator.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>

#include "mock/schema/random.h"
#include "mock/server/dataset_reader.h"

namespace zolvet::schema_mock {
namespace {

SchemasDataset schemas(std::string_view items_json) {
    return lib::ArgDecoder<SchemasDataset>::decode(Json::parse(fmt::format(R"({{"items":{}}})", items_json)));
}

// The document generated for schema "s" of the given items.
Json generate(std::string_view items_json, std::string_view id = "s") {
    return Json::parse(schema_mock_body(id, schemas(items_json)));
}

// The value of member "v" of a schema with this one node named "v".
Json node_value(std::string_view node_json) {
    auto items = fmt::format(R"([{{"id":"s","nodes":[{}]}}])", node_json);
    return generate(items)["v"];
}

// Runs `check` over many seeds, so each random branch is exercised.
void for_seeds(const std::function<void()>& check) {
    for (std::uint64_t seed = 1; seed <= 200; ++seed) {
        seed_for_test(seed);
        check();
    }
}

bool is_uuid_v4(const std::string& s) {
    static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(s, form);
}

TEST(SchemaMockBody, UnknownIdAnswersAnEscapedErrorObject) {
    EXPECT_EQ(schema_mock_body("a\"b\n", schemas("[]")), R"({"error":"Schema not found: a\"b\n"})");
}

TEST(SchemaMockBody, RootShapes) {
    struct Case {
        std::string_view items;
        std::string_view expected;
    };
    const Case cases[] = {
        {R"([{"id":"s"}])", "{}"},
        {R"([{"id":"s","rootType":"array"}])", "[]"},
        {R"([{"id":"s","rootType":"object","nodes":[{"name":"a","value":"x"}]}])", R"({"a":"x"})"},
        // A repeated key keeps its first position and takes the last value;
        // absent and blank names are left out; names are trimmed.
        {R"([{"id":"s","nodes":[{"name":" a ","value":"1"},{"value":"skipped"},{"name":" \u00a0"},
            {"name":"b","value":"2"},{"name":"a","value":"3"}]}])",
         R"({"a":"3","b":"2"})"},
        // The first item with the id is generated; a ref reaches the last one.
        {R"([{"id":"s","nodes":[{"name":"r","type":"ref","refSchemaId":"t"}]},
            {"id":"t","nodes":[{"name":"v","value":"first"}]},
            {"id":"t","nodes":[{"name":"v","value":"last"}]},
            {"id":"s","nodes":[]}])",
         R"({"r":{"v":"last"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.items);
        EXPECT_EQ(schema_mock_body("s", schemas(c.items)), c.expected);
    }
}

TEST(SchemaMockBody, ArrayRootWithOneNodeHoldsBareValues) {
    Json one = generate(R"([{"id":"s","rootType":"array","nodes":[{"name":"n","type":"integer"}]}])");
    ASSERT_EQ(one.size(), 2u);
    EXPECT_TRUE(one[0].is_number_integer() && one[1].is_number_integer());
    Json two = generate(R"([{"id":"s","rootType":"array","nodes":[{"name":"a","value":"1"},{"name":"b"}]}])");
    ASSERT_EQ(two.size(), 2u);
    for (const Json& element : two) EXPECT_TRUE(element.contains("a") && element.contains("b"));
}

TEST(SchemaMockBody, ArrayCounts) {
    auto size_of = [](std::string_view bounds) {
        return node_value(fmt::format(R"({{"name":"v","type":"array"{},"children":[{{"type":"null"}}]}})", bounds))
            .size();
    };
    EXPECT_EQ(size_of(""), 2u);
    EXPECT_EQ(size_of(R"(,"minItems":0)"), 0u);
    EXPECT_EQ(size_of(R"(,"minItems":3,"maxItems":1)"), 3u);
    EXPECT_EQ(node_value(R"({"name":"v","type":"array","minItems":5})").size(), 0u);  // no children
    std::set<std::size_t> seen;
    for_seeds([&] { seen.insert(size_of(R"(,"minItems":1,"maxItems":3)")); });
    EXPECT_EQ(seen, (std::set<std::size_t>{1, 2, 3}));
    // Two children: each element is an object of both.
    Json objects = node_value(R"({"name":"v","type":"array","children":[{"name":"a","value":"1"},{"name":"b","value":"2"}]})");
    EXPECT_EQ(objects, Json::parse(R"([{"a":"1","b":"2"},{"a":"1","b":"2"}])"));
}

TEST(SchemaMockBody, HugeArraysAreCapped) {
    Json huge = node_value(R"({"name":"v","type":"array","minItems":4000000000,"children":[{"type":"null"}]})");
    EXPECT_EQ(huge.size(), kMaxArrayItems);
    // 1,000 x 1,000 x 1,000 would be a billion values: the document budget stops the growth.
    std::string nested = schema_mock_body("s", schemas(R"([{"id":"s","nodes":[{"name":"v","type":"array","minItems":4000000000,
        "children":[{"type":"array","minItems":4000000000,"children":[{"type":"array","minItems":4000000000,
        "children":[{"type":"integer","value":"1"}]}]}]}]}])"));
    Json doc = Json::parse(nested);
    std::size_t leaves = 0;
    for (const Json& a : doc["v"]) {
        for (const Json& b : a) leaves += b.size();
    }
    EXPECT_GT(leaves, 0u);
    EXPECT_LE(leaves, kMaxGeneratedValues);
}

// A few KB of schema can describe billions of values, by references that fan
// out or by arrays of wide texts: one document stops at its budget of values
// and bytes, and is still valid JSON.
TEST(SchemaMockBody, OneBudgetOfValuesAndBytesPerDocument) {
    std::string fan_out = "[";
    for (int depth = 0; depth < 8; ++depth) {
        fan_out += fmt::format(R"({}{{"id":"s{}","nodes":[)", depth ? "," : "", depth);
        for (int i = 0; i < 10; ++i) {
            fan_out += depth < 7 ? fmt::format(R"({}{{"name":"m{}","type":"ref","refSchemaId":"s{}"}})", i ? "," : "", i,
                                               depth + 1)
                                 : fmt::format(R"({}{{"name":"v{}","type":"integer","value":"7"}})", i ? "," : "", i);
        }
        fan_out += "]}";
    }
    fan_out += "]";
    std::string wide = fmt::format(R"([{{"id":"s","nodes":[{{"name":"rows","type":"array","minItems":1000,"children":[
        {{"type":"array","minItems":1000,"children":[{{"value":"{}"}}]}}]}}]}}])",
                                   std::string(5000, 'x'));
    std::function<std::size_t(const Json&)> count = [&](const Json& v) -> std::size_t {
        std::size_t n = 1;
        if (v.is_structured()) {
            for (const Json& child : v) n += count(child);
        }
        return n;
    };
    for (const std::string& items : {fan_out, wide}) {
        std::string body = schema_mock_body("s" + std::string(items == fan_out ? "0" : ""), schemas(items));
        EXPECT_LE(body.size(), kMaxGeneratedBytes + 64);
        Json doc = Json::parse(body);
        EXPECT_LE(count(doc), kMaxGeneratedValues + 1);  // the root is not counted
        EXPECT_GT(count(doc), 1000u);
    }
    // The fan-out stops in depth-first order: the first member is complete.
    Json first = Json::parse(schema_mock_body("s0", schemas(fan_out)));
    for (int depth = 0; depth < 7; ++depth) first = first["m0"];
    EXPECT_EQ(first, Json::parse(R"({"v0":7,"v1":7,"v2":7,"v3":7,"v4":7,"v5":7,"v6":7,"v7":7,"v8":7,"v9":7})"));
}

// A leaf whose long text comes out short (a template that does not make a
// number, a long enum entry read as a boolean, a long name whose default is
// one word, a fixed number too long for its type) would cost the text's
// length on every value, far beyond the bytes written: what the leaves read
// counts against the budget too.
TEST(SchemaMockBody, TextsTheLeavesReadCountAgainstTheBudget) {
    const std::string pad(400, 'x');
    const std::string leaves[] = {
        fmt::format(R"({{"type":"integer","value":"{{{{randomInt}}}}{}"}})", pad),
        fmt::format(R"({{"type":"boolean","enum":["{}"]}})", pad),
        fmt::format(R"({{"name":"{}","type":"string"}})", pad),
        // A fixed text, the same in every value, too long for its type: 0.
        fmt::format(R"({{"type":"integer","value":"{}"}})", std::string(400, '7')),
    };
    for (const std::string& leaf : leaves) {
        std::string body = schema_mock_body("s", schemas(fmt::format(
            R"([{{"id":"s","nodes":[{{"name":"rows","type":"array","minItems":1000,"children":[
                {{"type":"array","minItems":100,"children":[{}]}}]}}]}}])", leaf)));
        Json doc = Json::parse(body);
        std::size_t values = 0;
        for (const Json& row : doc["rows"]) values += row.size();
        // 16 MiB of 400-byte texts: about 42,000 of the 100,000 values.
        EXPECT_GT(values, 30000u) << leaf;
        EXPECT_LT(values, 50000u) << leaf;
    }
}

// The document is written as it is generated; it reads back to itself, so
// names and texts are escaped as the JSON writer escapes them.
TEST(SchemaMockBody, WrittenTextIsCompactJson) {
    std::string body = schema_mock_body("s", schemas(R"([{"id":"s","nodes":[
        {"name":"q\"\\\u0001\n\u007f\u00e9","value":"\"\\\b\f\n\r\t\u001f\u00e9\u2028"},
        {"name":"n","type":"number","value":"100"},{"name":"f","type":"number","value":"1e300"},
        {"name":"i","type":"integer","value":"-9223372036854775808"},{"name":"b","type":"boolean","value":"yes"},
        {"name":"z","type":"null"},{"name":"e","type":"array","minItems":0,"children":[{"type":"null"}]},
        {"name":"o","type":"object"}]}])"));
    EXPECT_EQ(Json::parse(body).dump(), body);
    EXPECT_EQ(Json::parse(body)["n"].dump(), "100.0");
}

TEST(SchemaMockBody, References) {
    // A schema referring to itself expands once more; inside, the same node is null.
    Json self = generate(R"([{"id":"s","nodes":[{"name":"x","value":"1"},{"name":"me","type":"ref","refSchemaId":"s"}]}])");
    EXPECT_EQ(self, Json::parse(R"({"x":"1","me":{"x":"1","me":null}})"));
    // Unknown and empty ids give null.
    EXPECT_EQ(generate(R"([{"id":"s","nodes":[{"name":"a","type":"ref","refSchemaId":"nope"},{"name":"b","type":"ref"},
        {"name":"c","type":"ref","refSchemaId":""}]}])"),
              Json::parse(R"({"a":null,"b":null,"c":null})"));
    // A chain s -> r1 -> ... -> r9: eight expansions nest, the ninth is null.
    std::string items = R"([{"id":"s","nodes":[{"name":"n","type":"ref","refSchemaId":"r1"}]})";
    for (int i = 1; i <= 9; ++i) {
        items += fmt::format(R"(,{{"id":"r{}","nodes":[{{"name":"n","type":"ref","refSchemaId":"r{}"}}]}})", i, i + 1);
    }
    items += R"(,{"id":"r10","nodes":[{"name":"end","value":"x"}]}])";
    Json chain = generate(items);
    int depth = 0;
    const Json* at = &chain;
    while ((*at)["n"].is_object()) at = &(*at)["n"], ++depth;
    EXPECT_EQ(depth, 8);
    EXPECT_TRUE((*at)["n"].is_null());
}

TEST(SchemaMockBody, EnumEntriesAreCoerced) {
    std::set<std::string> seen;
    for_seeds([&] {
        seen.insert(node_value(R"({"name":"v","type":"boolean","enum":["1","yes","no"]})").dump());
    });
    EXPECT_EQ(seen, (std::set<std::string>{"true", "false"}));
    EXPECT_EQ(node_value(R"({"name":"v","type":"integer","enum":["7"]})"), Json(7));
    EXPECT_EQ(node_value(R"({"name":"v","type":"string","enum":["7"]})"), Json("7"));
}

TEST(SchemaMockBody, ValuesWithPlaceholders) {
    for_seeds([] {
        Json n = node_value(R"({"name":"v","type":"integer","value":"  {{ randomInt }} "})");
        ASSERT_TRUE(n.is_number_integer());
        EXPECT_TRUE(n.get<int>() >= 0 && n.get<int>() <= 999);
        std::string prefixed = node_value(R"({"name":"v","value":"id-{{randomInt}}!"})").get<std::string>();
        EXPECT_TRUE(std::regex_match(prefixed, std::regex("id-[0-9]{1,3}!"))) << prefixed;
        // An unknown placeholder makes the node fall back to its default (a word).
        std::string fallback = node_value(R"({"name":"v","value":"{{nope}}"})").get<std::string>();
        EXPECT_EQ(fallback.find("{{"), std::string::npos);
    });
}

TEST(ExpandTemplates, NamesAndUnknownPlaceholders) {
    seed_for_test(7);
    EXPECT_EQ(expand_templates("a {{nope}} b"), "a {{nope}} b");
    EXPECT_EQ(expand_templates("{{$ randomInt}}"), "{{$ randomInt}}");  // the blank stays part of the name
    EXPECT_EQ(expand_templates("x {{ open"), "x {{ open");
    EXPECT_EQ(expand_templates("{{randomint}}"), "{{randomint}}");  // names are case-sensitive
    EXPECT_TRUE(std::regex_match(expand_templates("{{ $$randomInt }}"), std::regex("[0-9]{1,3}")));
    EXPECT_TRUE(is_uuid_v4(expand_templates("{{$guid}}")));
    EXPECT_TRUE(std::regex_match(expand_templates("{{randomFloat}}"), std::regex("[0-9]{1,4}\\.[0-9]{2}")));
    EXPECT_TRUE(std::regex_match(expand_templates("{{randomEmail}}"), std::regex("[a-z]+[0-9]{1,3}@example\\.com")));
    EXPECT_TRUE(std::regex_match(expand_templates("{{randomUsername}}"), std::regex("user_[0-9]{4,5}")));
    EXPECT_TRUE(std::regex_match(expand_templates("{{randomPhoneNumber}}"),
                                 std::regex("\\+1-[0-9]{3}-[0-9]{3}-[0-9]{4}")));
    EXPECT_TRUE(std::regex_match(expand_templates("{{randomFullName}}"), std::regex("[A-Z][a-z]+ [A-Z][a-z]+")));
    EXPECT_TRUE(std::regex_match(expand_templates("{{timestamp}}"), std::regex("[0-9]{10,}")));
}

TEST(CoerceToType, Table) {
    struct Case {
        std::string_view type;
        std::string_view text;
        std::string_view expected;  // compact JSON
    };
    const Case cases[] = {
        {"number", "letters", "0.0"},  {"number", "1e999", "0"},     {"number", "-inf", "0"},
        {"number", "NaN", "0"},        {"number", "12.50", "12.5"},  {"number", "100", "100.0"},
        {"number", "+.5", "0.5"},      {"number", " 1", "0.0"},      {"number", "1e", "0.0"},
        {"integer", "12.5", "0"},      {"integer", "+42", "42"},     {"integer", "-", "0"},
        {"integer", "", "0"},          {"integer", "9223372036854775807", "9223372036854775807"},
        {"integer", "-9223372036854775808", "-9223372036854775808"}, {"integer", "9223372036854775808", "0"},
        {"boolean", "YES", "true"},    {"boolean", "1", "true"},     {"boolean", "on", "false"},
        {"null", "x", "null"},         {"Integer", "5", "\"5\""},    {"string", "5", "\"5\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.type, c.text));
        EXPECT_EQ(coerce_to_type(c.type, c.text).dump(), c.expected);
    }
}

TEST(SchemaMockBody, DefaultsFollowTheName) {
    bool wide_id_draw = false;
    for_seeds([&] {
        Json doc = generate(R"([{"id":"s","nodes":[{"name":"userId"},{"name":"user_name"},{"name":"Email"},
            {"name":"width","type":"integer"},{"name":"count","type":"integer"},{"name":"Integer","type":"Integer"}]}])");
        EXPECT_TRUE(is_uuid_v4(doc["userId"].get<std::string>()));
        EXPECT_TRUE(std::regex_match(doc["user_name"].get<std::string>(), std::regex("[A-Z][a-z]+ [A-Z][a-z]+")));
        EXPECT_TRUE(std::regex_match(doc["Email"].get<std::string>(), std::regex("[a-z]+[0-9]+@example\\.com")));
        auto width = doc["width"].get<int>();
        EXPECT_TRUE(width >= 1 && width <= 9999);
        wide_id_draw = wide_id_draw || width > 998;
        auto count = doc["count"].get<int>();
        EXPECT_TRUE(count >= 0 && count <= 998);
        EXPECT_TRUE(doc["Integer"].is_string());  // "Integer" is not a known type word
    });
    EXPECT_TRUE(wide_id_draw);
}

TEST(RandomUuid, IsVersion4) {
    for_seeds([] { EXPECT_TRUE(is_uuid_v4(random_uuid())); });
}

}  // namespace
}  // namespace zolvet::schema_mock
