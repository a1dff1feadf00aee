#include "core/json.h"
#include "core/json_lenient.h"
#include "core/utf8.h"
#include "core/utf8_check.h"

#include <gtest/gtest.h>

namespace zolvet {
namespace {

TEST(JsonEqual, IgnoresMemberOrderButNotNumberKind) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
        {R"({"n":1})", R"({"n":1.0})", false},
        {R"(1)", R"(1)", true},
        {R"(-1)", R"(18446744073709551615)", false},
        {R"(5)", R"(5)", true},
        {R"([1,2])", R"([2,1])", false},
        {R"({"a":null})", R"({})", false},
        {R"({"a":{"x":1,"y":2}})", R"({"a":{"y":2,"x":1}})", true},
        {R"("1")", R"(1)", false},
        {R"(0.5)", R"(0.5)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(json_equal(parse_strict(c.a), parse_strict(c.b)), c.equal);
    }
    // A signed and an unsigned integer of the same value are one number.
    EXPECT_TRUE(json_equal(Json(std::int64_t{7}), Json(std::uint64_t{7})));
}

TEST(JsonStrict, RefusesWhatTheLenientParserAccepts) {
    const char* bad[] = {
        R"({"a":1,"a":2})",            // duplicate key
        R"({"x":{"a":1,"a":1}})",      // duplicate key nested
        R"(123456789012345678901234)", // integer beyond 64 bits
        R"([1,2] x)",                  // trailing garbage
        R"({"a":)",                    // truncated
        "",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parse_strict(text), JsonParseError);
    }
    // The library's lexer stops at a NUL byte; what follows must not pass.
    using namespace std::string_view_literals;
    EXPECT_THROW(parse_strict("{}\0garbage"sv), JsonParseError);
    EXPECT_THROW(parse_strict("[1]\0"sv), JsonParseError);
}

// The library's message quotes the bytes it read last; the text goes on into
// errors sent as JSON, so it is always UTF-8.
TEST(JsonStrict, ErrorTextIsUtf8WhateverTheInput) {
    for (std::string_view text : {std::string_view("{\"x\":\"\xff\xfe\"}"), std::string_view("[\xc3\x28]"),
                                  std::string_view("\xe2\x82")}) {
        try {
            (void)parse_strict(text);
            ADD_FAILURE() << "parsed";
        } catch (const JsonParseError& e) {
            EXPECT_TRUE(is_valid_utf8(e.what())) << e.what();
        }
    }
}

// Long strings are read by a pass of their own; a text reads as the
// library reads it whole, for every kind of string and fault around them.
TEST(JsonStrict, LongStringsReadAsTheLibraryReadsThem) {
    auto text_of = [](std::size_t n, char fill = 'Q') {
        std::string s(n, fill);
        for (std::size_t i = 0; i < n; i += 7) s[i] = "ABab+/9"[i % 7];
        return s;
    };
    const std::string L = text_of(20'000);
    const std::string escaped = text_of(9'000) + R"(\n\"\\\/\b\f\r\t\u00e9\ud83d\ude00)" + "\xc3\xa9\xe2\x82\xac" +
                                text_of(9'000) + R"(\\)";
    const std::string bad_utf8 = text_of(17'000) + "\xff" + text_of(10);
    const std::string control = text_of(17'000) + "\x01" + text_of(10);
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"one long value", R"({"data":")" + L + R"("})"},
        {"a frame", R"(["1","5","tunnel:x","req_chunk",{"rid":"r1","seq":3,"data_b64":")" + L + R"("}])"},
        {"escapes and UTF-8", R"({"a":")" + escaped + R"(","b":"x"})"},
        {"long key", R"({")" + L + R"(":1,"b":")" + L + R"("})"},
        {"nested, several", R"([1,{"a":["x",")" + L + R"(",{"k":")" + L + R"("}]},"tail \"q\"",")" + L + R"("])"},
        {"just under the length", R"(["a",")" + text_of(16'383) + R"(","b"])"},
        {"just at the length", R"(["a",")" + text_of(16'384) + R"(","b"])"},
        {"blanks around", "  [ \"" + L + "\" ,\n\"" + L + "\" ]  "},
        {"the whole text a string", "\"" + L + "\""},
        {"control character", R"({"a":")" + control + R"("})"},
        {"invalid UTF-8", R"({"a":")" + bad_utf8 + R"("})"},
        {"bad escape", R"({"a":")" + L + R"(\q"})"},
        {"lone surrogate", R"({"a":")" + L + R"(\ud800x"})"},
        {"short \\u", R"({"a":")" + L + R"(\u12"})"},
        {"unterminated", R"({"a":")" + L},
        {"last quote escaped", R"({"a":")" + L + R"(\"})"},
        {"garbage after", R"({"a":")" + L + R"("} x)"},
        {"missing comma", R"([")" + L + R"(" "b"])"},
        {"bad short string after", R"([")" + L + R"(","\x"])"},
        {"bad token before", R"([tru,")" + L + R"("])"},
        {"quote in a number", R"([1")" + L + R"("])"},
        {"wide integer", R"([")" + L + R"(",123456789012345678901234])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Json> library;
        std::string library_error;
        try {
            library = Json::parse(c.text);
        } catch (const nlohmann::json::exception& e) {
            library_error = utf8_lossy(e.what());
        }
        const bool wide = std::string_view(c.name) == "wide integer";
        if (library && !wide) {
            EXPECT_EQ(parse_strict(c.text), *library);
            EXPECT_EQ(parse_request_json(c.text).value, *library);
            continue;
        }
        try {
            parse_strict(c.text);
            ADD_FAILURE() << "read";
        } catch (const JsonParseError& e) {
            EXPECT_EQ(e.what(), library ? "integer out of range: 123456789012345678901234" : library_error);
        }
        if (!library) {
            try {
                parse_request_json(c.text);
                ADD_FAILURE() << "read";
            } catch (const JsonParseError& e) {
                EXPECT_EQ(e.what(), request_reader_text(library_error));
            }
        }
    }

    // A number past a double's range is quoted by the library: the sender's
    // text stays out of the reader's words.
    EXPECT_EQ(request_reader_text("[json.exception.out_of_range.406] number overflow parsing '" +
                                  std::string(400, '5') + "'"),
              "number overflow");

    // Rules of the strict reader past the library's: a long key given twice,
    // and nesting.
    const std::string twice = R"({")" + L + R"(":1,")" + L + R"(":2})";
    try {
        parse_strict(twice);
        ADD_FAILURE() << "read";
    } catch (const JsonParseError& e) {
        EXPECT_EQ(e.what(), "duplicate key \"" + L + "\"");
    }
    EXPECT_EQ(parse_request_json(twice).duplicate, L);
    // A long string of escapes holds room for its value, not for its text.
    std::string escapes = "[\"";
    for (int i = 0; i < 100'000; ++i) escapes += "\\u0041";
    escapes += "\"]";
    const Json ascii = parse_strict(escapes);
    EXPECT_EQ(ascii[0], std::string(100'000, 'A'));
    EXPECT_LE(ascii[0].get_ref<const std::string&>().capacity(), 200'000u);
    const std::string deep = std::string(10, '[') + "\"" + L + "\"" + std::string(10, ']');
    EXPECT_THROW(parse_strict(deep, {.max_depth = 9}), JsonParseError);
    EXPECT_EQ(parse_strict(deep, {.max_depth = 10}), Json::parse(deep));
    EXPECT_THROW(parse_strict("[\"" + L + "\"]" + std::string(1, '\0') + "x"), JsonParseError);
}

// The lenient reader answers what the library's own parser answers, long
// strings or not: repeated members, nesting past the strict limit, wide
// integers, NUL bytes, and texts that are not JSON.
TEST(JsonLenient, ReadsAsTheLibraryReads) {
    const std::string L(20'000, 'L');
    const std::string escaped = std::string(16'380, 'e') + R"(\u00e9\ud83d\ude00\n)";
    const std::string deep = std::string(300, '[') + "\"" + L + "\"" + std::string(300, ']');
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"long value", R"({"data":")" + L + R"("})"},
        {"long key twice keeps its place and last value",
         R"({")" + L + R"(":1,"b":")" + L + R"(",")" + L + R"(":{"x":[1]}})"},
        {"container replaced by a repeat", R"({"a":[1,")" + L + R"("],"a":3,"c":{"a":1,"a":[2]}})"},
        {"deeper than the strict limit", deep},
        {"wide integer", R"([")" + L + R"(",123456789012345678901234,-1,18446744073709551615])"},
        {"escapes at the length", R"([")" + escaped + R"(",")" + escaped + R"("])"},
        {"BOM and blanks", "\xef\xbb\xbf \n[\"" + L + "\"] \t"},
        {"short text", R"({"a":1,"a":2})"},
        {"bad escape", R"([")" + L + R"(\q"])"},
        {"invalid UTF-8 key", "{\"" + L + "\xc3(\":1}"},
        {"unterminated", "[\"" + L},
        {"garbage after", "[\"" + L + "\"] x"},
        {"NUL after the value", "[\"" + L + "\"]" + std::string(1, '\0') + "x"},
        {"NUL in a string", "[\"" + L + std::string(1, '\0') + "\"]"},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json library = Json::parse(c.text, nullptr, /*allow_exceptions=*/false);
        const std::optional<Json> ours = parse_lenient(c.text);
        if (library.is_discarded()) {
            EXPECT_FALSE(ours);
            continue;
        }
        ASSERT_TRUE(ours);
        EXPECT_EQ(ours->dump(), library.dump());
        EXPECT_EQ(*ours, library);
    }
}

// A member given again replaces the earlier value in its place, in a
// narrow object and in a wide one, as the library's reader does.
TEST(JsonRequest, RepeatedMembersReplaceInPlace) {
    std::string wide = "{";
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 3000; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(round * 10'000 + i) + ",";
    }
    wide.back() = '}';
    const std::string texts[] = {R"({"a":1,"b":[1],"a":{"x":2},"c":3,"b":4,"a":[5]})", wide,
                                 R"([{"a":1,"a":2},{"a":3,"b":{"a":4,"a":5},"a":6}])"};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        const Json library = Json::parse(text);
        const RequestJson request = parse_request_json(text);
        EXPECT_EQ(request.value, library);
        EXPECT_EQ(request.value.dump(), library.dump());
        EXPECT_EQ(request.duplicate, text == wide ? "k0" : "a");
        EXPECT_EQ(parse_lenient(text), library);
    }
    EXPECT_EQ(parse_request_json(wide).value["k2999"], 12'999);
}

// A document nested past the bound is refused, not handed on to writers
// that would go down it by recursion (a million levels ended the process).
TEST(JsonLenient, NestingPastTheBoundIsRefused) {
    auto nested = [](std::size_t levels, std::string_view inside = "1") {
        return std::string(levels, '[') + std::string(inside) + std::string(levels, ']');
    };
    const std::string nul(1, '\0');
    EXPECT_EQ(parse_lenient(nested(kLenientMaxDepth)), Json::parse(nested(kLenientMaxDepth)));
    EXPECT_EQ(parse_lenient(nested(kLenientMaxDepth, "\"" + std::string(20'000, 'L') + "\"")),
              Json::parse(nested(kLenientMaxDepth, "\"" + std::string(20'000, 'L') + "\"")));
    EXPECT_EQ(parse_lenient(nested(kLenientMaxDepth) + nul), Json::parse(nested(kLenientMaxDepth)));
    for (const std::string& text : {nested(kLenientMaxDepth + 1), nested(1'000'000),
                                    nested(1'000'000) + nul + "x", std::string(1'000'000, '{')}) {
        EXPECT_FALSE(parse_lenient(text));
    }
}

TEST(JsonStrict, DepthLimit) {
    std::string deep(10, '[');
    deep += std::string(10, ']');
    EXPECT_NO_THROW(parse_strict(deep, {.max_depth = 10}));
    EXPECT_THROW(parse_strict(deep, {.max_depth = 9}), JsonParseError);
}

TEST(JsonStrict, KeepsOrderAndKinds) {
    Json v = parse_strict(R"({"z":1,"a":1.0,"m":18446744073709551615,"s":"é"})");
    EXPECT_EQ(to_compact(v), R"({"z":1,"a":1.0,"m":18446744073709551615,"s":"é"})");
    EXPECT_TRUE(v["z"].is_number_integer());
    EXPECT_TRUE(v["a"].is_number_float());
}

}  // namespace
}  // namespace zolvet

namespace zolvet {
namespace {

std::string library_compact(const Json& v) { return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict); }

// The compact writer copies plain runs itself; its text must stay exactly the
// library's, escapes, UTF-8 and word boundaries included.
TEST(JsonCompact, WritesExactlyWhatTheLibraryWrites) {
    std::string every_ascii;
    for (int c = 0; c < 128; ++c) every_ascii.push_back(static_cast<char>(c));
    std::vector<Json> values = {
        Json::object(), Json::array(), nullptr, true, -12, 18446744073709551615ULL, 0.1, 1e300,
        every_ascii, "\x1b]133;A\x07\x1b[0m plain text long enough to span words",
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD", std::string(4096, 'a') + "\"" + std::string(7, 'b'),
        Json::parse(R"({"z":[1,{"k\n":"v\\"}],"a":{},"e":[],"s":"\u0001"})"),
    };
    for (std::size_t shift = 0; shift < 9; ++shift) values.push_back(std::string(shift, 'x') + "\t\"\\\x7f\xC3\xA9");
    for (const auto& v : values) {
        SCOPED_TRACE(library_compact(v));
        EXPECT_EQ(to_compact(v), library_compact(v));
    }
}

TEST(JsonCompact, MalformedUtf8FailsLikeTheLibrary) {
    for (const char* bad : {"\xC3", "ok\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "12345678\xFF"}) {
        EXPECT_THROW(to_compact(Json{{"k", bad}}), Json::type_error) << bad;
    }
}

}  // namespace
}  // namespace zolvet
