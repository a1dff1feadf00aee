/*
 * Checks how JSON text becomes a mock server dataset and how that dataset is then normalised.
 * Decoding accepts each struct as an object or as an array of its fields in declared order, fills
 * in defaults, and throws DecodeFailure with an exact message on bad input. Normalising is a
 * separate later step that rewrites methods and paths, so the decoding tests see these as they
 * were written. The small helpers at the top build the input and capture the failure text for the
 * tables.
 */
#include "mock/server/dataset_reader.h"

#include <gtest/gtest.h>

namespace zolvet::mock_server {
namespace {

// Throws DecodeFailure when the JSON is valid but does not fit the dataset; text that is not JSON
// at all already fails in Json::parse, with a different exception.
MockDataset read(std::string_view json) { return lib::ArgDecoder<MockDataset>::decode(Json::parse(json)); }

// Gives the decoder's message, or a marker that matches no expected message, so a dataset that is
// wrongly accepted fails the comparison instead of passing unnoticed. Other exception types are
// not caught here and fail the test by themselves.
std::string refusal(std::string_view json) {
    try {
        read(json);
    } catch (const lib::DecodeFailure& e) {
        return e.what();
    }
    return "<readable>";
}

// A dataset of one route whose one example has these members added.
std::string with_example(std::string_view members) {
    // The members go straight after "id":"e", so a non-empty argument must begin with a comma:
    // `,"status":1000` gives {"id":"e","status":1000}. Doubled braces are fmt's escape for literal
    // ones.
    return fmt::format(R"({{"routes":[{{"collectionId":"c","method":"GET","path":"/","examples":[{{"id":"e"{}}}]}}]}})",
                       members);
}

TEST(MockDatasetReader, DefaultsAndForms) {
    EXPECT_TRUE(read("{}").routes.empty());
    EXPECT_TRUE(read("{}").schemas.items.empty());
    // An empty array is the array form with its whole tail missing, so it reads like an empty
    // object.
    EXPECT_TRUE(read("[]").routes.empty());

    // Null is accepted for these three members and means "not set"; for members such as body,
    // headers or status it is refused, as the table in the next test shows.
    MockExample e = read(with_example(R"(,"unknownKey":1,"headers":[{"key":"a","value":"b","enabled":false}],
        "matchQuery":null,"enabled":null,"contentType":null)")).routes[0].examples[0];
    EXPECT_EQ(e.status, 200);
    EXPECT_EQ(e.body, "");
    EXPECT_FALSE(e.match_query);
    EXPECT_TRUE(e.is_enabled());
    ASSERT_EQ(e.headers.size(), 1u);  // a row's own flag is ignored: it applies
    EXPECT_EQ(e.headers[0].value, "b");
    // Status is bounded only by its 16-bit type, not by the range of HTTP codes, so 1000 is kept
    // here while 70000 is refused below.
    EXPECT_EQ(read(with_example(R"(,"status":1000)")).routes[0].examples[0].status, 1000);
    EXPECT_FALSE(read(with_example(R"(,"enabled":false)")).routes[0].examples[0].is_enabled());

    // Array forms in declared order; a missing tail takes the defaults.
    MockDataset arrays = read(R"([[["r1","c1","get","/a",[["e1","name",201,[["X","1"]],"body"]]]],
                                  [[["s1","array",[["n","integer"]]]]]])");
    // The outer array holds the routes and then the schemas. Within the example the positions are
    // id, name, status, headers and body; the list stops there, which leaves content_type unset.
    // Inserting or reordering a struct's fields therefore changes the meaning of array input.
    const MockRoute& route = arrays.routes.at(0);
    EXPECT_EQ(route.request_id, "r1");
    EXPECT_EQ(route.collection_id, "c1");
    EXPECT_EQ(route.method, "get");  // upper-cased only when installed
    const MockExample& ex = route.examples.at(0);
    EXPECT_EQ(ex.status, 201);
    EXPECT_EQ(ex.headers.at(0).key, "X");
    EXPECT_EQ(ex.body, "body");
    EXPECT_FALSE(ex.content_type);
    EXPECT_EQ(arrays.schemas.items.at(0).root_type, "array");
    EXPECT_EQ(arrays.schemas.items.at(0).nodes.at(0).type, "integer");
}

TEST(MockDatasetReader, RefusedDatasets) {
    struct Case {
        std::string json;
        std::string_view message;
    };
    // Whole messages are compared, so both the type found and the type expected are pinned. When
    // several required fields are missing, the first in declared order is named: an empty route
    // reports collectionId, not method or path. Numbers are checked against the field's width, so
    // 4294967296, one more than a u32 can hold, is an invalid value, while 200.5 is an invalid
    // type. An array that is too short reports the missing field, and one that is too long reports
    // its length.
    const Case cases[] = {
        {R"({"routes":null})", "invalid type: null, expected a sequence"},
        {R"({"routes":{}})", "invalid type: map, expected a sequence"},
        {R"({"schemas":null})", "invalid type: null, expected struct SchemasDataset"},
        {R"({"schemas":{"items":null}})", "invalid type: null, expected a sequence"},
        {R"({"routes":[{"collectionId":"c","method":"GET","path":"/"},{"method":"GET","path":"/"}]})",
         "missing field `collectionId`"},
        {R"({"routes":[{}]})", "missing field `collectionId`"},
        {R"({"routes":[{"collectionId":"c"}]})", "missing field `method`"},
        {R"({"routes":[{"collectionId":"c","method":"GET"}]})", "missing field `path`"},
        {R"({"routes":[["r","c","GET"]]})", "missing field `path`"},
        {R"({"routes":[["r","c","GET","/",[],"extra"]]})",
         "invalid length 6, expected struct MockRoute with at most 5 elements"},
        {R"({"routes":[{"collectionId":"c","method":"GET","path":"/","examples":null}]})",
         "invalid type: null, expected a sequence"},
        {R"({"routes":[{"collectionId":"c","method":"GET","path":"/","requestId":null}]})",
         "invalid type: null, expected a string"},
        {with_example(R"(,"status":70000)"), "invalid value: integer `70000`, expected u16"},
        {with_example(R"(,"status":-1)"), "invalid value: integer `-1`, expected u16"},
        {with_example(R"(,"status":200.5)"), "invalid type: floating point `200.5`, expected u16"},
        {with_example(R"(,"status":null)"), "invalid type: null, expected u16"},
        {with_example(R"(,"headers":null)"), "invalid type: null, expected a sequence"},
        {with_example(R"(,"body":null)"), "invalid type: null, expected a string"},
        {with_example(R"(,"enabled":"yes")"), "invalid type: string \"yes\", expected a boolean"},
        {with_example(R"(,"headers":[{"key":"a"}])"), "missing field `value`"},
        {with_example(R"(,"matchQuery":[{"key":"a","value":1}])"), "invalid type: integer `1`, expected a string"},
        {R"({"routes":[{"collectionId":"c","method":"GET","path":"/","examples":[{}]}]})", "missing field `id`"},
        {R"({"schemas":{"items":[{"id":"s","nodes":[{"enum":null}]}]}})", "invalid type: null, expected a sequence"},
        {R"({"schemas":{"items":[{"id":"s","nodes":[{"enum":["a",7]}]}]}})",
         "invalid type: integer `7`, expected a string"},
        {R"({"schemas":{"items":[{"id":"s","nodes":[{"children":null}]}]}})",
         "invalid type: null, expected a sequence"},
        {R"({"schemas":{"items":[{"id":"s","nodes":[{"minItems":-1}]}]}})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"schemas":{"items":[{"id":"s","nodes":[{"maxItems":4294967296}]}]}})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"schemas":{"items":[{"nodes":[]}]}})", "missing field `id`"},
        {R"({"schemas":{"items":[["s",null,[],"extra"]]}})",
         "invalid length 4, expected struct SchemaItem with at most 3 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(refusal(c.json), c.message);
    }
}

TEST(NormalizePath, Table) {
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    // Outer white space goes first, then trailing slashes, and a leading slash is added if there
    // is none. The order shows in "a /": the blank is not at the end when trimming happens, so it
    // survives as "/a ". Inner double slashes, letter case, percent escapes and the characters ?
    // and # are left as they are.
    const Case cases[] = {
        {"users", "/users"},   {"/users/", "/users"}, {"  /a/b//  ", "/a/b"}, {"", "/"},
        {"/", "/"},            {"///", "/"},          {"   ", "/"},          {"/a//b", "/a//b"},
        {"/Users", "/Users"},  {"\u3000/x\u3000", "/x"}, {"/a%20b?x#y", "/a%20b?x#y"}, {"a /", "/a "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(normalize_path(c.input), c.expected);
    }
}

TEST(NormalizeDataset, UpperCasesMethodsAndNormalisesPaths) {
    MockDataset d = normalize_dataset(read(R"({"routes":[["r","c","get","users/"],["r","c","Patch"," /a "],
        ["r","c","stra\u00dfe","/"]]})"));
    EXPECT_EQ(d.routes[0].method, "GET");
    EXPECT_EQ(d.routes[0].path, "/users");
    EXPECT_EQ(d.routes[1].method, "PATCH");
    EXPECT_EQ(d.routes[2].method, "STRASSE");  // the full mapping: ß becomes SS
}

}  // namespace
}  // namespace zolvet::mock_server
