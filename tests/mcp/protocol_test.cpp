/*
 * Pins down how a request's protocol revision, headers and body are checked, and what the
 * discovery answer and the embedded instructions contain. Most tests run a table of cases through
 * one function and name the failing input with a scoped trace. For whole requests, small builders
 * make a body and its matching headers, and a helper turns either outcome of the validation into
 * one line of text. Expected JSON is compared as compact text, so the order of members counts as
 * well as their values.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <openssl/sha.h>

#include "core/base64.h"
#include "core/hex.h"
#include "core/json.h"
#include "mcp/protocol/discover.h"
#include "mcp/protocol/validation.h"

namespace zolvet::mcp {
namespace {

// Wraps text in the form that decode_header_value undoes: the prefix =?base64?, the Base64 text,
// then ?= as the end mark.
std::string encoded(std::string_view text) { return "=?base64?" + encode_base64(text) + "?="; }

TEST(LegacyProtocolVersion, InitializeAndHeaderRevisions) {
    struct Case {
        std::string_view body;
        RequestHeaders headers;
        std::optional<std::string_view> expected;
    };
    // An empty optional means the body is not handled as a legacy request: a batch array, a
    // protocol version inside params._meta, or any _meta beside params, even the number 5. For
    // initialize the version in the body decides and the header is ignored; an unknown, mistyped
    // or absent one gives 2025-11-25. For other methods the header decides: without it the answer
    // is 2025-03-26, and an unknown or empty value gives 2025-11-25.
    const Case cases[] = {
        {R"([{"jsonrpc":"2.0","method":"ping","id":1}])", {}, std::nullopt},
        {R"({"method":"initialize","params":{"protocolVersion":"2024-11-05"}})", {}, "2025-11-25"},
        {R"({"method":"initialize","params":{"protocolVersion":"2025-06-18"}})", {}, "2025-06-18"},
        {R"({"method":"initialize","params":{"protocolVersion":7}})", {}, "2025-11-25"},
        {R"({"method":"initialize"})", {{"mcp-protocol-version", "2025-06-18"}}, "2025-11-25"},
        {R"({"method":"tools/list"})", {}, "2025-03-26"},
        {R"({"method":"tools/list"})", {{"mcp-protocol-version", "2025-06-18"}}, "2025-06-18"},
        {R"({"method":"tools/list"})", {{"mcp-protocol-version", "1999-01-01"}}, "2025-11-25"},
        {R"({"method":"tools/list"})", {{"mcp-protocol-version", ""}}, "2025-11-25"},
        {R"({"method":"tools/list"})", {{"mcp-protocol-version", encoded("2025-06-18")}}, "2025-06-18"},
        {R"({"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"x"}}})", {},
         std::nullopt},
        {R"({"method":"tools/list","params":{"_meta":{"progressToken":1}}})", {}, "2025-03-26"},
        {R"({"method":"tools/list","_meta":5})", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(legacy_protocol_version(Json::parse(c.body), c.headers), c.expected);
    }
}

TEST(DecodeHeaderValue, EncodedFormAndItsFailures) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Whitespace inside the Base64 text is skipped, and whatever fails to decode comes back as the
    // untouched input. In Q=Q= two padding signs leave one byte: Q is 010000 and the padding after
    // it counts as zero bits, which gives 01000000, or 0x40. The prefix is case-sensitive, and an
    // empty payload is returned as it came. The escaped question mark in that case only keeps two
    // of them from starting a trigraph.
    const Case cases[] = {
        {encoded("2025-06-18"), "2025-06-18"},
        {encoded("caf\u00e9"), "caf\u00e9"},
        {"=?base64?ZG9j dG9y?=", "doctor"},
        {"=?base64?Zm9v\r\n?=", "foo"},
        {"=?base64?Zm9?=", "=?base64?Zm9?="},          // length not a multiple of four
        {"=?base64?Zm9v!A==?=", "=?base64?Zm9v!A==?="},  // a character outside the alphabet
        {"=?base64?Z===?=", "=?base64?Z===?="},          // three padding characters
        {"=?base64?QQ==?=", "A"},
        {"=?base64?Q=Q=?=", std::string("\x40", 1)},     // padding counts wherever it stands
        {"=?base64?/w==?=", "=?base64?/w==?="},          // not UTF-8
        {"=?base64?\?=", "=?base64?\?="},
        {"plain", "plain"},
        {"=?BASE64?Zm9v?=", "=?BASE64?Zm9v?="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(decode_header_value(c.input), c.expected);
    }
}

// This is a bare object member without braces or comma, so that it can be set into a larger JSON
// text.
constexpr std::string_view kCaps = R"("io.modelcontextprotocol/clientCapabilities":{})";

// Builds the body by joining text, so nothing is escaped and the fragments must fit: extra_params
// and id each bring their own trailing comma. An empty id leaves the member out, which makes the
// request a notification.
std::string meta_body(std::string_view method, std::string_view revision, std::string_view extra_params = "",
                      std::string_view id = R"("id":1,)") {
    return std::string(R"({"jsonrpc":"2.0",)") + std::string(id) + R"("method":")" + std::string(method) +
           R"(","params":{)" + std::string(extra_params) + R"("_meta":{"io.modelcontextprotocol/protocolVersion":")" +
           std::string(revision) + R"(",)" + std::string(kCaps) + "}}}";
}

// The header names are in lower case, as the cases write them throughout. The default revision is
// the one that validation accepts.
RequestHeaders meta_headers(std::string_view method, std::string_view revision = "2026-07-28") {
    return {{"mcp-protocol-version", std::string(revision)}, {"mcp-method", std::string(method)}};
}

// Turns either outcome into one line: "ok", method, id and params for an accepted request, or the
// compact error body for a refused one. Each refusal is also checked for status 400 on the way.
std::string answer_for(std::string_view body, const RequestHeaders& headers) {
    Json parsed = Json::parse(body);
    auto outcome = mcp_validate_request(parsed, headers);
    if (auto* ok = std::get_if<ValidatedRequest>(&outcome)) {
        return "ok " + ok->method + " " + to_compact(ok->id) + " " + to_compact(ok->params) +
               (ok->is_notification ? " notification" : "");
    }
    // The id is taken from the parsed body, because a failed validation returns no request to read
    // it from. A body that is not an object, such as [1], is answered with a null id.
    Json id = parsed.is_object() && parsed.contains("id") ? parsed["id"] : Json(nullptr);
    ErrorReply reply = validation_error_response(id, std::get<ValidationError>(outcome));
    EXPECT_EQ(reply.status, 400);
    return to_compact(reply.body);
}

TEST(McpValidateRequest, StepsInOrder) {
    RequestHeaders call_headers = meta_headers("tools/call");
    // Calling a tool needs a third header with the tool's name; the cases without it, or with
    // another name, are refused.
    call_headers.emplace_back("mcp-name", "boards_list");
    struct Case {
        std::string body;
        RequestHeaders headers;
        std::string expected;
    };
    // The codes show the order of the checks. The JSON-RPC shape comes first (-32600), then the
    // _meta members (-32602), then headers against the body (-32020), and last the revision
    // (-32022). The case with revision 2025-11-25 and the wrong method header proves the last two:
    // it gets -32020, not -32022. A protocol version of the wrong type is reported as missing, and
    // headers in the encoded form are decoded before they are compared.
    const Case cases[] = {
        {R"([1])", {}, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
        {R"({"jsonrpc":2,"id":3,"method":"x"})", {},
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid request"}})"},
        {R"({"jsonrpc":"2.00","id":3,"method":"x"})", {},
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid request"}})"},
        {R"({"jsonrpc":"2.0","id":"a","method":"tools/list","_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}})",
         {},
         R"({"jsonrpc":"2.0","id":"a","error":{"code":-32602,"message":"Invalid params","data":{"missing":"io.modelcontextprotocol/protocolVersion","hint":"`_meta` is a member of `params` in revision 2026-07-28, not of the JSON-RPC object"}}})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
         meta_headers("tools/list"),
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params","data":{"missing":"io.modelcontextprotocol/clientCapabilities"}}})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":5}}})",
         meta_headers("tools/list"),
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params","data":{"missing":"io.modelcontextprotocol/protocolVersion"}}})"},
        {meta_body("tools/list", "2026-07-28"), meta_headers("tools/list"), R"(ok tools/list 1 {"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}})"},
        {meta_body("tools/list", "2026-07-28"), {{"mcp-method", "tools/list"}},
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32020,"message":"Header does not match request body"}})"},
        {meta_body("tools/list", "2026-07-28"), meta_headers("tools/call"),
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32020,"message":"Header does not match request body"}})"},
        {meta_body("tools/call", "2026-07-28", R"("name":"boards_list",)"), meta_headers("tools/call"),
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32020,"message":"Header does not match request body"}})"},
        {meta_body("tools/call", "2026-07-28", R"("name":"boards_list",)"),
         [] { auto h = meta_headers("tools/call"); h.emplace_back("mcp-name", "documents_tree"); return h; }(),
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32020,"message":"Header does not match request body"}})"},
        {meta_body("tools/call", "2026-07-28", R"("name":"boards_list",)"), call_headers,
         R"(ok tools/call 1 {"name":"boards_list","_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}})"},
        {meta_body("tools/list", "2025-11-25"), meta_headers("tools/list", "2025-11-25"),
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2026-07-28"],"requested":"2025-11-25"}}})"},
        {meta_body("tools/list", "2025-11-25"), meta_headers("tools/call", "2025-11-25"),
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32020,"message":"Header does not match request body"}})"},
        {meta_body("tools/list", "2026-07-28", "", ""), meta_headers("tools/list"),
         R"(ok tools/list null {"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}} notification)"},
        {meta_body("tools/list", "2026-07-28"), {{"mcp-protocol-version", encoded("2026-07-28")}, {"mcp-method", encoded("tools/list")}},
         R"(ok tools/list 1 {"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(answer_for(c.body, c.headers), c.expected);
    }
}

// An empty optional means that the method has no name to compare. An empty string means that it
// should have one but the params hold no usable text, as with the number 3 or an array.
TEST(ExpectedMcpName, ThreeMethodsOnly) {
    EXPECT_EQ(expected_mcp_name("tools/call", Json{{"name", "a"}}), "a");
    EXPECT_EQ(expected_mcp_name("prompts/get", Json{{"name", 3}}), "");
    EXPECT_EQ(expected_mcp_name("resources/read", Json{{"uri", "zolvet://x"}}), "zolvet://x");
    EXPECT_EQ(expected_mcp_name("resources/read", Json::array()), "");
    EXPECT_EQ(expected_mcp_name("tools/list", Json{{"name", "a"}}), std::nullopt);
}

TEST(DiscoverResult, MembersInOrderWithCacheFields) {
    Json result = mcp_discover_result("1.2.3");
    std::string keys;
    // Walking the object gives the members in the order they were added, so this also fails when
    // two members merely change places.
    for (auto it = result.begin(); it != result.end(); ++it) keys += it.key() + ",";
    EXPECT_EQ(keys, "resultType,supportedVersions,capabilities,instructions,_meta,ttlMs,cacheScope,");
    EXPECT_EQ(to_compact(result["capabilities"]), R"({"tools":{"listChanged":true},"resources":{"listChanged":true}})");
    EXPECT_EQ(to_compact(result["_meta"]), R"({"io.modelcontextprotocol/serverInfo":{"name":"Zolvet","version":"1.2.3"}})");
    EXPECT_EQ(result["ttlMs"], 60000);
    EXPECT_EQ(result["cacheScope"], "private");
    // The result must carry the same text that mcp_instructions returns, whose exact bytes are
    // checked in the next test.
    EXPECT_EQ(result["instructions"], std::string(mcp_instructions()));
}

TEST(Instructions, EmbeddedTextIsExact) {
    std::string_view text = mcp_instructions();
    // The size is checked apart from the digest, so a failure tells a change of length from a
    // change of content. Any edit of the text needs a new digest below, and usually a new size.
    EXPECT_EQ(text.size(), 11065u);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // The digest is raw bytes and may contain zeros, so its length is passed along instead of
    // being read up to a terminator.
    EXPECT_EQ(to_hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)),
              "8533150a758c81a8919e3d7ee7b89bab80b60df2dec1a3082e427f3e0edcc20a");
    EXPECT_FALSE(text.ends_with("\n"));
    EXPECT_TRUE(text.starts_with("Zolvet is the user's local API workspace."));
}

TEST(MarkResultCacheable, OverwritesInPlaceOrAppends) {
    // The old ttlMs of 5 becomes 60000 but keeps its place between a and b, while the absent
    // cacheScope goes to the end.
    Json result = Json::parse(R"({"a":1,"ttlMs":5,"b":2})");
    mark_result_cacheable(result);
    EXPECT_EQ(to_compact(result), R"({"a":1,"ttlMs":60000,"b":2,"cacheScope":"private"})");
    Json empty = Json::object();
    mark_result_cacheable(empty);
    EXPECT_EQ(to_compact(empty), R"({"ttlMs":60000,"cacheScope":"private"})");
}

}  // namespace
}  // namespace zolvet::mcp
