#include "core/call_request.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zolvet {
namespace {

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(CallRequest, EveryFaultIsAnsweredUnderTheCallsId) {
    const std::string surrogate = "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
    struct Case {
        std::string line;
        Json id;
        std::optional<std::string> fault;
    };
    const Case cases[] = {
        {R"({"id":1,"cmd":"c","args":{"s":"\ud800"}})", 1, "invalid args `s` for command `c`: " + surrogate},
        {R"({"args":{"s":"\ud800"},"cmd":"c","id":2})", 2, "invalid args `s` for command `c`: " + surrogate},
        {R"({"id":3,"cmd":"c","args":{"r":{"s":"x\ud800"}}})", 3, std::nullopt},  // text checked below
        {R"({"id":4,"cmd":"c","args":{"a":1,"a":2}})", 4, "invalid args `a` for command `c`: duplicate field `a`"},
        {R"({"id":5,"cmd":"c","args":{"record":{"id":"x","id":"y"}}})", 5,
         "invalid args `record` for command `c`: duplicate field `id`"},
        {R"({"id":6,"cmd":5})", 6, "invalid call: `cmd` is not a string"},
        {R"({"id":7,"id":8,"cmd":"c"})", 7, "invalid call: duplicate field `id`"},
        {R"({"id":9,"cmd":"c","args":{"deep":)" + nested_arrays(127) + "}}", 9,
         "invalid args `deep` for command `c`: nesting deeper than 128 levels"},
        {R"({"id":10,"cmd":"c","args":{"deep":)" + nested_arrays(126) + "}}", 10, std::nullopt},
        {R"({"id":11,"cmd":"c","args":[1,}})", 11, std::nullopt},  // text checked below
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::optional<CallRequest> call = read_call_request(c.line);
        ASSERT_TRUE(call.has_value());
        EXPECT_TRUE(json_equal(call->id, c.id));
        if (c.id == 3 || c.id == 11) {
            ASSERT_TRUE(call->fault.has_value());
            EXPECT_EQ(call->fault->find("last read"), std::string::npos) << *call->fault;  // nothing read is repeated
            EXPECT_EQ(call->fault->find("x\\ud800"), std::string::npos) << *call->fault;
        } else {
            EXPECT_EQ(call->fault, c.fault);
        }
    }
}

TEST(CallRequest, ReadsValuesAsJavaScriptWroteThem) {
    std::optional<CallRequest> call = read_call_request(
        R"( {"id": 12, "cmd": "c", "args": {"big": 18446744073709552000, "n": -3, "s": "a\"b\\\/\u00e9\ud83d\ude00\n", "list": [1, {"k": null}]}} )");
    ASSERT_TRUE(call.has_value());
    EXPECT_FALSE(call->fault.has_value());
    EXPECT_EQ(call->name, "c");
    EXPECT_TRUE(call->args["big"].is_number_float());
    EXPECT_EQ(call->args["big"].get<double>(), 18446744073709552000.0);
    EXPECT_TRUE(json_equal(call->args["n"], -3));
    EXPECT_EQ(call->args["s"], "a\"b\\/\u00e9\U0001F600\n");
    EXPECT_TRUE(json_equal(call->args["list"], parse_strict(R"([1,{"k":null}])")));
}

// Each token alone, and inside long plain text at every offset within a
// block of the reader's wide checks, so a special byte is met wherever it falls.
std::vector<std::string> with_padding(std::string_view token) {
    std::vector<std::string> tokens{std::string(token)};
    const std::string_view inner = token.substr(1, token.size() - 2);
    for (std::size_t before : {1, 15, 16, 17, 63, 64, 65, 16383, 16384, 16385}) {
        tokens.push_back("\"" + std::string(before, 'A') + std::string(inner) + std::string(70, 'z') + "\"");
    }
    return tokens;
}

TEST(CallRequest, StringArgumentsDecodeLikeTheLibrary) {
    for (std::string_view base : {R"("")", R"("plain")", R"("\\\"\/\b\f\n\r\t")", R"("\u0000\u001f\u00E9")",
                                  R"("\ud83d\ude00 and \uD834\uDD1E")", "\"caf\xc3\xa9 \xe2\x82\xac\"",
                                  "\"\x7f~ \xf0\x9f\x98\x80\\\\\""}) {
        for (const std::string& token : with_padding(base)) {
            SCOPED_TRACE(token.substr(0, 80));
            std::optional<CallRequest> call = read_call_request("{\"args\":{\"s\":" + token + "}}");
            ASSERT_TRUE(call.has_value());
            EXPECT_EQ(call->args["s"], parse_strict(token));
        }
    }
    for (std::string_view base : {R"("\udc00")", R"("\ud800x")", R"("\ud800\u0041")", R"("\x")", R"("\u12")",
                                  "\"tab\there\"", "\"\xff\"", "\"\xc3\"", "\"\xed\xa0\x80\"", "\"\xc0\xaf\""}) {
        for (const std::string& token : with_padding(base)) {
            SCOPED_TRACE(token.substr(0, 80));
            std::optional<CallRequest> call = read_call_request("{\"cmd\":\"c\",\"args\":{\"s\":" + token + "}}");
            ASSERT_TRUE(call.has_value());
            ASSERT_TRUE(call->fault.has_value());
            EXPECT_TRUE(call->fault->starts_with("invalid args `s` for command `c`: invalid string: ")) << *call->fault;
        }
    }
}

// The arguments are split in the same pass as the call: whatever their
// shape, the call reads as it would with each level split on its own.
TEST(CallRequest, ArgumentsSplitWithTheCallKeepTheirMeaning) {
    struct Case {
        std::string line;
        std::optional<std::string> fault;
        Json args;
    };
    const Case cases[] = {
        {R"({"id":1,"cmd":"c","args":{"a":"x","args":{"b":[1,"}"]}}})", std::nullopt,
         parse_strict(R"({"a":"x","args":{"b":[1,"}"]}})")},
        {R"({ "args" : { "s" : "q\"{" , "n" : 2 } , "cmd":"c","id":2 })", std::nullopt,
         parse_strict(R"({"s":"q\"{","n":2})")},
        {R"({"id":3,"cmd":"c","args":{}})", std::nullopt, Json::object()},
        {R"({"id":4,"cmd":"c","args":{"a":1]}})", std::nullopt, Json()},  // no object: no id
        {R"({"id":5,"cmd":"c","args":{"a" 1}})", "invalid args for command `c`: ", Json()},
        {R"({"id":6,"cmd":"c","args":{"a":1},"args":{"a":2}})", "invalid call: duplicate field `args`", Json()},
        {R"({"id":7,"cmd":"c","args":["x",{"a":1}]})", std::nullopt, parse_strict(R"(["x",{"a":1}])")},
        {R"({"id":8,"cmd":"c","args":{"a":1,"a":{"b":2}}})", "invalid args `a` for command `c`: duplicate field `a`",
         Json()},
        {R"({"id":9,"cmd":"c","args":{"a":{"b":1]}}})", std::nullopt, Json()},  // no object: no id
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::optional<CallRequest> call = read_call_request(c.line);
        if (c.args.is_null() && !c.fault) {
            EXPECT_FALSE(call.has_value());
            continue;
        }
        ASSERT_TRUE(call.has_value());
        if (c.fault) {
            ASSERT_TRUE(call->fault.has_value());
            EXPECT_TRUE(call->fault->starts_with(*c.fault)) << *call->fault;
        } else {
            EXPECT_FALSE(call->fault.has_value()) << *call->fault;
            EXPECT_TRUE(json_equal(call->args, c.args)) << call->args.dump();
        }
    }
}

// A long string argument is decoded by the pass that finds its end (a very
// long one with helpers making its memory present): it reads as a short one
// does, whatever follows it and wherever in it a quote, an escape or a fault
// falls (around 64 KiB in, where the search hands over to the decoding, too).
TEST(CallRequest, LongStringArgumentsReadLikeShortOnes) {
    auto text = [](std::size_t before, std::string_view inner) {
        return "\"" + std::string(before, 'A') + std::string(inner) + std::string(70, 'z') + "\"";
    };
    const std::string escapes = R"(\\\"\/\u00e9\ud83d\ude00\n)";
    std::vector<std::string> good;
    for (std::size_t before : {65534, 65535, 65536, 65537, 200000, 9 << 20}) good.push_back(R"({"s":)" + text(before, escapes) + "}");
    good.push_back(R"({"s":)" + text(100000, "") + R"(,"n":2,"t":"short","r":{"k":[1,"}"]},"u":)" +
                   text(80000, escapes) + "}");
    good.push_back(R"({"s":)" + text(100000, R"(\\)") + "}");  // ends in an escaped backslash
    good.push_back(R"({"s":)" + text(70000, escapes) + R"(,"u":)" + text(300000, "") + "}");  // far more after it
    std::string numbers;
    for (int k = 0; k < 100000; ++k) numbers += "1,";
    good.push_back(R"({"s":)" + text(100000, "") + R"(,"n":[)" + numbers + "1]}");  // no quote after it
    for (const std::string& args : good) {
        SCOPED_TRACE(args.substr(0, 40));
        const Json expected = parse_strict(args);
        for (const std::string& line : {R"({"id":1,"cmd":"c","args":)" + args + "}",
                                        R"({ "args" : )" + args + R"( , "cmd":"c","window":)" + text(70000, "") + "}"}) {
            std::optional<CallRequest> call = read_call_request(line);
            ASSERT_TRUE(call.has_value());
            EXPECT_FALSE(call->fault.has_value()) << *call->fault;
            EXPECT_TRUE(json_equal(call->args, expected));
            for (const auto& [key, value] : call->args.items()) {
                // A long string's room was sized before its end was known: it keeps no more than twice its size.
                if (value.is_string()) EXPECT_LE(value.get_ref<const std::string&>().capacity(), 2 * value.get_ref<const std::string&>().size() + 15) << key;
            }
        }
    }
    const std::string bad = text(100000, R"(\x)");
    struct Case {
        std::string args;
        std::optional<std::string> fault;  // none: the line is not one object
    };
    const Case cases[] = {
        {R"({"s":)" + bad + "}", "invalid args `s` for command `c`: invalid string: forbidden character after backslash"},
        {R"({"s":)" + text(9 << 20, R"(\x)") + "}", "invalid args `s` for command `c`: invalid string: forbidden"},
        {R"({"s":)" + text(100000, "\t") + "}", "invalid args `s` for command `c`: invalid string: control"},
        {R"({"s":)" + text(100000, "\xff") + "}", "invalid args `s` for command `c`: invalid string: ill-formed"},
        {R"({"s":)" + bad + R"(,"t":)" + text(70000, "") + "}", "invalid args `s` for command `c`: invalid string: "},
        {R"({"t":1,"t":)" + bad + "}", "invalid args `t` for command `c`: duplicate field `t`"},
        {R"({"t":)" + bad + R"(,"t":1})", "invalid args `t` for command `c`: invalid string: "},
        {R"({"s":")" + std::string(100000, 'A') + "}", std::nullopt},
        {R"({"s":")" + std::string(100000, 'A') + R"(\"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.substr(0, 40));
        std::optional<CallRequest> call = read_call_request(R"({"id":1,"cmd":"c","args":)" + c.args + "}");
        if (!c.fault) {
            EXPECT_FALSE(call.has_value());
            continue;
        }
        ASSERT_TRUE(call.has_value());
        ASSERT_TRUE(call->fault.has_value());
        EXPECT_TRUE(call->fault->starts_with(*c.fault)) << *call->fault;
        EXPECT_TRUE(json_equal(call->id, 1));
    }
}

TEST(CallRequest, MembersThatDoNotReadMakeNoCall) {
    // The split finds where each value ends; every value must still read.
    const std::string deep_id = R"({"id":)" + nested_arrays(200) + R"(,"cmd":"c","args":{}})";
    for (std::string_view text : {
             std::string_view(R"({"id":2,"cmd":"c","args":{},"zz":nul})"),
             std::string_view("{\"id\":2,\"cmd\":\"c\",\"args\":{},\"zz\":\"\xff\"}"),
             std::string_view(R"({"id":2,"cmd":"c","args":{},"zz":1x})"),
             std::string_view(R"({"id":2,"cmd":"c","args":{},"zz":[1,}})"),
             std::string_view(R"({"id":2,"cmd":"c","args":{},"zz":{"a":1,}})"),
             std::string_view(R"({"id":5x,"cmd":"c","args":{}})"),
             std::string_view(R"({"id":2,"cmd":"c","cmd":nul})"),
             std::string_view(R"({"id":2,"id":tru,"cmd":"c"})"),
             std::string_view(deep_id),
         }) {
        EXPECT_FALSE(read_call_request(text).has_value()) << text;
    }
    // Members no command reads still read when they are JSON.
    std::optional<CallRequest> call = read_call_request(R"({"id":2,"cmd":"c","window":"w","zz":[1,{"a":null}]})");
    ASSERT_TRUE(call.has_value());
    EXPECT_FALSE(call->fault.has_value());
}

TEST(CallRequest, WideArgumentsKeepTheirOrderAndFindRepeats) {
    constexpr int kMembers = 40'000;
    std::string line = R"({"id":1,"cmd":"c","args":{)";
    for (int i = 0; i < kMembers; ++i) line += fmt::format(R"({}"m{}":{})", i ? "," : "", i, i);
    std::optional<CallRequest> call = read_call_request(line + "}}");
    ASSERT_TRUE(call.has_value());
    ASSERT_FALSE(call->fault.has_value());
    ASSERT_EQ(call->args.size(), static_cast<std::size_t>(kMembers));
    int expected = 0;
    for (const auto& [key, value] : call->args.items()) {
        ASSERT_EQ(key, fmt::format("m{}", expected));
        ASSERT_EQ(value.get<int>(), expected);
        ++expected;
    }
    call = read_call_request(line + R"(,"m17":0}})");
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->fault, "invalid args `m17` for command `c`: duplicate field `m17`");
    // The call's own members too.
    std::string members = R"({"id":1,"cmd":"c")";
    for (int i = 0; i < kMembers; ++i) members += fmt::format(R"(,"x{}":0)", i);
    call = read_call_request(members + R"(,"x5":0})");
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->fault, "invalid call: duplicate field `x5`");
}

TEST(CallRequest, TextsThatAreNoObjectHaveNoId) {
    for (std::string_view text : {"", "{not json", "[1]", "5", R"({"id":1}x)", R"({"id":1,})", R"({"id" 1})",
                                  R"({"id":1,"args":{"a":"unterminated}})"}) {
        EXPECT_FALSE(read_call_request(text).has_value()) << text;
    }
    std::optional<CallRequest> empty = read_call_request(" {} ");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->id.is_null());
    EXPECT_EQ(empty->name, "");
    EXPECT_TRUE(json_equal(empty->args, Json::object()));
}

}  // namespace
}  // namespace zolvet
