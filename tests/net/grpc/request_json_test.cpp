/*
 * Checks how JSON text becomes protobuf bytes for demo.HelloRequest, and which error text comes
 * back when it cannot. Accepted input goes through encode_request_json and back through
 * decode_response_json, so the expected text is the decoder's normal form and not always the
 * input. Refused input is run under error_of, which turns the thrown error into a string that can
 * be compared.
 */
#include <gtest/gtest.h>

#include "messages_fixture.h"
#include "net/grpc/messages.h"
#include "support/test_support.h"

namespace zolvet::grpc_client {
namespace {

using test::demo_type;

TEST(EncodeRequestJson, AcceptedFormsRoundTrip) {
    struct Case {
        std::string_view json;
        std::string_view decoded;
    };
    const Case cases[] = {
        {"{}", "{}"},
        {"  {} x", "{}"},  // only the first value is read
        {R"({"name":"a","count":"7","mood":"HAPPY"})", R"({"name":"a","count":"7","mood":"HAPPY"})"},
        {R"({"count":7,"mood":2})", R"({"count":"7","mood":"SAD"})"},
        {R"({"tags":{"name":1,"zz":2}})", R"({"tags":{"name":1,"zz":2}})"},  // map keys are not field names
        {R"({"when":"2024-01-02T03:04:05Z","inner":{"note":"n"}})",
         R"({"when":"2024-01-02T03:04:05Z","inner":{"note":"n"}})"},
        {R"({"name":null})", "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Both directions use the same message type, so a break in either one fails the case. The
        // number 7 for count comes back as "7", and mood 2 as its name "SAD".
        std::string bytes = encode_request_json(demo_type("demo.HelloRequest"), c.json);
        EXPECT_EQ(decode_response_json(demo_type("demo.HelloRequest"), bytes), c.decoded);
    }
    // The round trip can't tell an empty message from one with default values written out, so the
    // bytes themselves are checked here.
    EXPECT_EQ(encode_request_json(demo_type("demo.HelloRequest"), "{}"), "");
}

TEST(EncodeRequestJson, RefusalsCarryThePosition) {
    struct Case {
        std::string json;
        std::string error;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"nope":1})", "unrecognized field name 'nope' at line 1 column 7"},
        {"{\n  \"inner\": {\"bad\": 1}}", "unrecognized field name 'bad' at line 2 column 17"},
        {R"({"name":"a",})", "trailing comma at line 1 column 13"},
        {R"({"name" "a"})", "expected `:` at line 1 column 9"},
        {R"({name:1})", "key must be a string at line 1 column 2"},
        {R"({"name":tru})", "expected ident at line 1 column 12"},
        {R"({"count":-})", "invalid number at line 1 column 11"},
        {std::string(129, '['), "recursion limit exceeded at line 1 column 129"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(zolvet::test::error_of([&] { encode_request_json(demo_type("demo.HelloRequest"), c.json); }),
                  c.error);
    }
}

TEST(EncodeRequestJson, TypeMismatchIsReportedByTheMappingWithThePosition) {
    std::string error =
        zolvet::test::error_of([] { encode_request_json(demo_type("demo.HelloRequest"), R"( {"count":"x"})"); });
    // Only the position is fixed, not the mapping's wording. Column 2 is the opening brace after
    // the leading space, so the error points at the start of the whole value and not at the bad
    // field.
    EXPECT_TRUE(error.ends_with(" at line 1 column 2")) << error;
    EXPECT_NE(error, "<no error>");
}

}  // namespace
}  // namespace zolvet::grpc_client
