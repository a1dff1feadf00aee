#include "mcp/resources/resources.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json.h"

namespace zolvet::mcp {
namespace {

// The URI is split at raw slashes before its parts are decoded, so a scope containing a slash must
// arrive as "personal%2Fws1". Hex digits may be in either case, and needless escapes are accepted:
// "%64oc" becomes "doc".
TEST(ParseResourceUri, Accepted) {
    struct Case {
        std::string_view uri;
        ResourceRef expected;
    };
    const Case cases[] = {
        {"zolvet://documents/personal/abc", {ResourceKind::Documents, "personal", "abc"}},
        {"zolvet://documents/personal%2Fws1/abc", {ResourceKind::Documents, "personal/ws1", "abc"}},
        {"zolvet://documents/personal%2fws1/abc", {ResourceKind::Documents, "personal/ws1", "abc"}},
        {"zolvet://boards/team%3Aacme/b-1", {ResourceKind::Boards, "team:acme", "b-1"}},
        {"zolvet://boards/team:a/doc:1.2", {ResourceKind::Boards, "team:a", "doc:1.2"}},
        {"zolvet://boards/team%3Aa/%64oc", {ResourceKind::Boards, "team:a", "doc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(parse_resource_uri(c.uri), c.expected);
    }
}

TEST(ParseResourceUri, Refused) {
    // One character past the limit; the last check of this test accepts an id of exactly 200.
    const std::string long_id(201, 'a');
    // Escaping does not get a forbidden character into an id: "a%2Fb" and "a%20b" are refused
    // after decoding, just as a raw space is. An unescaped slash in the scope fails because it
    // adds a part.
    const std::string refused[] = {
        "Zolvet://documents/personal/abc",
        "zolvet://calendar/personal/abc",
        "zolvet://documents/personal/",
        "zolvet://documents/personal/ws1/abc",
        "zolvet://documents/personal/" + long_id,
        "zolvet://documents/personal/a%2Fb",
        "zolvet://documents/personal/a%20b",
        "zolvet://documents/personal/a b",
        "zolvet://documents/personal/abc%",
        "zolvet://documents/personal/abc%4",
        "zolvet://documents/personal/abc%zz",
        "zolvet://documents/Personal/abc",
        "zolvet://documents//abc",
        "zolvet:///personal/abc",
        "zolvet://documents/team%3A/abc",
        "zolvet://documents",
        "",
    };
    for (const auto& uri : refused) {
        SCOPED_TRACE(uri);
        EXPECT_EQ(parse_resource_uri(uri), std::nullopt);
    }
    EXPECT_TRUE(parse_resource_uri("zolvet://documents/personal/" + std::string(200, 'a')));
}

TEST(FormatResourceUri, RoundTripsToTheCanonicalForm) {
    EXPECT_EQ(format_resource_uri(ResourceKind::Boards, "team:acme", "b-1"), "zolvet://boards/team%3Aacme/b-1");
    EXPECT_EQ(format_resource_uri(ResourceKind::Documents, "personal/ws1", "doc:1.2"),
              "zolvet://documents/personal%2Fws1/doc%3A1.2");
    // The lower-case "%3a" comes back as "%3A", so formatting a parsed URI normalizes it. Compare
    // resources by this form, not by the text a client sent.
    auto ref = parse_resource_uri("zolvet://boards/team%3aacme/b-1");
    ASSERT_TRUE(ref);
    EXPECT_EQ(format_resource_uri(ref->kind, ref->scope, ref->id), "zolvet://boards/team%3Aacme/b-1");
}

TEST(PercentCoding, UpperCaseOutEitherCaseInUtf8Checked) {
    EXPECT_EQ(percent_encode("a-._~ /\u00e9"), "a-._~%20%2F%C3%A9");
    EXPECT_EQ(percent_decode("%c3%a9"), "\u00e9");
    EXPECT_EQ(percent_decode("%C3%A9"), "\u00e9");
    // C3 opens a two-byte sequence, so alone it is not valid UTF-8 and the decoded result is
    // refused.
    EXPECT_EQ(percent_decode("%C3"), std::nullopt);
    // A sign is not a hex digit, though some number parsers would accept "+f". A plus elsewhere
    // stays a plus and does not turn into a space.
    EXPECT_EQ(percent_decode("%+f"), std::nullopt);
    EXPECT_EQ(percent_decode("plain+text"), "plain+text");
}

TEST(ResourceAnnotations, AgentNotesDocumentsAndBoards) {
    EXPECT_EQ(to_compact(resource_annotations(ResourceKind::Documents, true, 951782400000)),
              R"({"audience":["assistant"],"priority":0.9,"lastModified":"2000-02-29T00:00:00.000Z"})");
    EXPECT_EQ(to_compact(resource_annotations(ResourceKind::Boards, false, std::nullopt)),
              R"({"audience":["user","assistant"],"priority":0.4})");
    // One millisecond before the epoch must round down to the previous second, giving
    // 23:59:59.999; plain division toward zero would get this wrong.
    EXPECT_EQ(to_compact(resource_annotations(ResourceKind::Documents, false, -1)),
              R"({"audience":["user","assistant"],"priority":0.5,"lastModified":"1969-12-31T23:59:59.999Z"})");
}

TEST(Cursor, EncodesDecimalPositions) {
    // The cursor encodes the decimal text of the position, not its binary value, and has no
    // padding: 0 is the one byte "0", giving "MA", and 50 is "50", giving "NTA".
    EXPECT_EQ(base64url_encode(0), "MA");
    EXPECT_EQ(base64url_encode(50), "NTA");
    EXPECT_EQ(base64url_encode(123), "MTIz");
    EXPECT_EQ(base64url_encode(18446744073709551615u), "MTg0NDY3NDQwNzM3MDk1NTE2MTU");
    for (std::uint64_t n : {0ull, 7ull, 50ull, 999ull, 1000ull, 18446744073709551615ull}) {
        EXPECT_EQ(base64url_decode(base64url_encode(n)), n);
    }
}

TEST(Cursor, DecodingRules) {
    EXPECT_EQ(base64url_decode(""), 0u);
    EXPECT_EQ(base64url_decode("MA"), 0u);
    // Two characters carry 12 bits and a byte needs 8, so "MA" and "MB" differ only in the four
    // spare bits and both mean "0".
    EXPECT_EQ(base64url_decode("MB"), 0u);  // leftover low bits are ignored
    // The text is "007"; leading zeros are allowed, so several cursors can stand for the same
    // position.
    EXPECT_EQ(base64url_decode("MDA3"), 7u);
    // A single character holds 6 bits, too few for a byte.
    EXPECT_EQ(base64url_decode("M"), std::nullopt);
    EXPECT_EQ(base64url_decode("MA=="), std::nullopt);
    EXPECT_EQ(base64url_decode("M+"), std::nullopt);
    EXPECT_EQ(base64url_decode("YQ"), std::nullopt);                          // "a"
    EXPECT_EQ(base64url_decode("MTg0NDY3NDQwNzM3MDk1NTE2MTY"), std::nullopt);  // 2^64
    EXPECT_EQ(base64url_decode("LTE"), std::nullopt);                          // "-1"
}

}  // namespace
}  // namespace zolvet::mcp
