/*
 * Pins how JSON text becomes an HttpRequest and which message a bad record gives. parse_strict
 * reads the text, then ArgDecoder fills the record either from an object by key or from an array
 * by position.
 */
#include "net/http/records.h"

#include <gtest/gtest.h>

namespace zolvet::http {
namespace {

HttpRequest decode(std::string_view text) { return lib::ArgDecoder<HttpRequest>::decode(parse_strict(text)); }

// Only DecodeFailure is turned into text; any other exception escapes and fails the test.
std::string decode_error(std::string_view text) {
    try {
        decode(text);
    } catch (const lib::DecodeFailure& e) {
        return e.what();
    }
    return "decoded";
}

TEST(HttpRequestRecord, OptionalFieldsAndUnknownKeys) {
    // Keys in camel case are unknown and skipped, so timeout_ms ends up as 1500 and not 5. A null
    // leaves an optional field unset.
    HttpRequest r = decode(R"({"method":"GET","url":"http://h/","headers":{"A":"1"},"body":null,
        "timeoutMs":5,"followRedirects":false,"timeout_ms":1500,"tls":null})");
    EXPECT_EQ(r.headers.at("A"), "1");
    EXPECT_FALSE(r.body);
    EXPECT_FALSE(r.follow_redirects);
    EXPECT_EQ(r.timeout_ms, 1500u);
    EXPECT_FALSE(r.tls);
}

TEST(HttpRequestRecord, ArrayFormHoldsEveryFieldInOrder) {
    // All 13 positions are filled, with null for an unset field; "s" is the ninth and lands in
    // stream_id.
    HttpRequest r = decode(R"(["POST","http://h/",{},"b",null,null,null,null,"s",null,true,"2",10])");
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, "b");
    EXPECT_EQ(r.stream_id, "s");
    EXPECT_EQ(r.http_version, "2");
    EXPECT_EQ(r.max_response_bytes, 10u);
}

TEST(HttpRequestRecord, BadInputIsRefusedWithTheReadersWords) {
    struct Case {
        std::string_view json;
        std::string_view error;
    };
    // Numbers are not converted: 1500.0 is refused although it is whole, and 70000 is above the
    // u16 maximum of 65535. Nested records check their own required fields. An object may leave
    // out optional fields, but an array of three elements is refused for its length.
    const Case cases[] = {
        {R"({"method":"GET","url":"u"})", "missing field `headers`"},
        {R"({"method":"GET","url":"u","headers":{"a":1}})", "invalid type: integer `1`, expected a string"},
        {R"({"method":"GET","url":"u","headers":{},"timeout_ms":1500.0})", "invalid type: floating point `1500`, expected u64"},
        {R"({"method":"GET","url":"u","headers":{},"timeout_ms":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"method":"GET","url":"u","headers":{},"tls":{"client_certs":[],"verify_ssl":true}})",
         "missing field `ca_certs`"},
        {R"({"method":"GET","url":"u","headers":{},"proxy":{"enabled":true,"proxy_type":"http","host":"h","port":70000}})",
         "invalid value: integer `70000`, expected u16"},
        {R"({"method":"GET","url":"u","headers":{},"multipart":[{"text":"x"}]})", "missing field `name`"},
        {R"(["GET","u",{}])", "invalid length 3, expected struct HttpRequest with 13 elements"},
        {R"("GET")", R"(invalid type: string "GET", expected struct HttpRequest)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(decode_error(c.json), c.error);
    }
}

}  // namespace
}  // namespace zolvet::http
