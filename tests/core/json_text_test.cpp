/*
 * Checks that JSON can be read, kept and edited as text, so that numbers and escapes come out
 * spelled as they went in. The reader is given literal texts and its result compared with the same
 * text less the blanks between tokens; then it runs beside try_parse_strict, and the two must
 * accept and refuse the same texts. The later tests go on from a read text to trees, strings and
 * comparisons, and at last edit an object's members while the untouched ones keep their spelling
 * and place.
 */
#include "core/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace zolvet {
namespace {

using namespace std::string_view_literals;

TEST(JsonTextRead, DropsBlanksAndKeepsEveryToken) {
    struct Case {
        std::string_view text;
        std::string_view kept;
    };
    // The numbers are ones that a trip through a number type would change: 1e-400 underflows to 0
    // in a double, and 100000000000000000000 is above the 64-bit range. Blanks inside a string
    // stay, an escape stays an escape, and raw UTF-8 stays raw.
    const Case cases[] = {
        {" { \"limit\" : 100000000000000000000 ,\n\t\"r\": 1.0 } ", R"({"limit":100000000000000000000,"r":1.0})"},
        {"[ -0, 2.50E+3, -18446744073709551616, 1e-400, 0.1e1 ]", "[-0,2.50E+3,-18446744073709551616,1e-400,0.1e1]"},
        {R"( "caf\u00e9 \/ \" \ud83d\ude00" )", R"("caf\u00e9 \/ \" \ud83d\ude00")"},
        {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
        {"[ ]", "[]"},
        {"{ }", "{}"},
        {" null ", "null"},
        {"[true,false,{\"\":[{}]}]", "[true,false,{\"\":[{}]}]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(JsonText::read(c.text).text(), c.kept);
    }
}

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The text rules are the strict reader's, numbers aside: the two agree on
// what is JSON, and the errors never quote what was read.
TEST(JsonTextRead, AcceptsWhatTheStrictReaderAccepts) {
    // The two sv entries carry a NUL byte, at which a plain literal turned into a std::string
    // would end.
    const std::string texts[] = {
        "{\"a\":1,\"a\":2}", "{\"a\":1,\"\\u0061\":2}", "{\"x\":{\"a\":1,\"a\":1}}", "[1,2] x", "{\"a\":", "", "  ",
        "01", "1.", ".5", "-", "+1", "1e", "1e+", "--1", "-01", "tru", "nul", "True", "[1,]", "{,}", "{\"a\"1}",
        "[1 2]", "{\"a\":1,}", "\"\\x\"", "\"\\u12\"", "\"\\u12G4\"", "\"\\ud800\"", "\"\\udc00\"",
        "\"\\ud800\\u0041\"", "\"\\ud83d\\ude00\"", "\"a\tb\"", "\"a\\tb\"", "\"\xff\xfe\"", "\"\xc3\x28\"",
        "\"\xed\xa0\x80\"", "\"\xc0\xaf\"", "\"unterminated", "[\"a\"", "\"\\u0000\"", "{} \"x\"",
        std::string("{}\0"sv), std::string("\"a\0b\""sv), "[1,{\"k\":[null,true,false,-1.5e-3]}]",
        nested(128), nested(129), std::string(2000, '['),
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        bool strict = try_parse_strict(text).has_value();
        std::optional<std::string> error;
        try {
            (void)JsonText::read(text);
        } catch (const JsonParseError& e) {
            error = e.what();
        }
        EXPECT_EQ(!error, strict) << error.value_or("read");
        if (error) {
            // A message that echoed input such as the bytes ff fe or a raw tab would fail here.
            for (unsigned char c : *error) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << *error;
        }
    }
    // The second argument is the deepest nesting allowed, itself included: five levels pass at 5,
    // six do not.
    EXPECT_NO_THROW(JsonText::read(nested(5), 5));
    EXPECT_THROW(JsonText::read(nested(6), 5), JsonParseError);
}

TEST(JsonTextValue, TreeStringAndEquality) {
    JsonText big = JsonText::read("100000000000000000000");
    EXPECT_TRUE(big.to_json().is_number_float());
    EXPECT_EQ(json_string_value(JsonText::read(R"("caf\u00e9\n\ud83d\ude00")")), "caf\xc3\xa9\n\xf0\x9f\x98\x80");
    EXPECT_EQ(json_string_value(JsonText::read("1")), std::nullopt);
    EXPECT_EQ(JsonText::of(Json{{"a", "\xc3\xa9"}}).text(), "{\"a\":\"\xc3\xa9\"}");

    // Member order and the spelling of a string do not count, but the spelling of a number can: 1
    // and 1.0 differ.
    EXPECT_TRUE(json_text_equal(JsonText::read(R"({"a":1,"b":"\u00e9"})"), JsonText::of(Json{{"b", "\xc3\xa9"}, {"a", 1}})));
    EXPECT_FALSE(json_text_equal(JsonText::read("1"), JsonText::read("1.0")));
    EXPECT_TRUE(json_text_equal(big, JsonText::read("100000000000000000000")));
    // As doubles these two would be equal, since neighbours near 10^20 are 16384 apart.
    EXPECT_FALSE(json_text_equal(big, JsonText::read("100000000000000000001")));
}

TEST(JsonObjectTextEdits, KeepMembersTextAndOrder) {
    EXPECT_FALSE(JsonObjectText::of(JsonText::read("[1]")));
    auto object = JsonObjectText::of(JsonText::read(R"({"n":1.0,"sort\u005fkey":"a0","big":100000000000000000000})"));
    ASSERT_TRUE(object);
    EXPECT_EQ(object->size(), 3u);
    EXPECT_EQ(object->string_member("sort_key"), "a0");
    EXPECT_EQ(object->string_member("n"), std::nullopt);
    EXPECT_EQ(object->find("big")->text(), "100000000000000000000");
    EXPECT_TRUE(object->erase("sort_key"));
    EXPECT_FALSE(object->erase("sort_key"));
    // Setting a name that is present replaces its value in place, so "n" stays first; a new name
    // goes to the end, with its quote escaped in the text.
    object->set("n", JsonText::read("-0"));
    object->set("id\"", JsonText::of(Json("x")));
    object->set("sort_key", JsonText::read("2"));  // after its removal: appended
    EXPECT_EQ(object->text().text(), R"({"n":-0,"big":100000000000000000000,"id\"":"x","sort_key":2})");
    EXPECT_EQ(object->size(), 4u);
}

}  // namespace
}  // namespace zolvet
