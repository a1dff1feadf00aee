/*
 * Checks the life of a run configuration: decoding from JSON, validation, port guesses from
 * package scripts, and encoding of the launch file. Decoding only settles types and shape; whether
 * the values make sense is left to validate_run_configuration, which returns a short code or
 * nothing. encode_launch_file applies those codes again and throws them as an Error together with
 * the configuration's name. The helper decode turns a refusal into nullopt, and config builds a
 * valid starting point for the tests to alter.
 */
#include <gtest/gtest.h>

#include "core/error.h"
#include "runner/config.h"

namespace zolvet::runner {
namespace {

// Only a DecodeFailure becomes nullopt; text that fails in some other way escapes and fails the
// test. why is written only on refusal and keeps its old content otherwise.
std::optional<RunConfiguration> decode(std::string_view text, std::string* why = nullptr) {
    try {
        return lib::ArgDecoder<RunConfiguration>::decode(parse_strict(text));
    } catch (const lib::DecodeFailure& e) {
        if (why) *why = e.what();
        return std::nullopt;
    }
}

TEST(RunConfigDecode, Forms) {
    struct Case {
        const char* text;
        bool readable;
    };
    // The array form needs the first two values and takes at most six. A port must be written as
    // an integer that fits 16 bits, so 3000.0 and 3e3 are refused although they equal 3000. null
    // is accepted for port and cwd but not for runtimeArgs. Unknown keys are ignored, and because
    // key case counts, "Name" leaves the required name missing.
    const Case cases[] = {
        {R"(["a","npm"])", true},
        {R"(["a","npm",["x"],3000,"web",{"B":"1","A":"2"}])", true},
        {R"(["a"])", false},
        {R"(["a","npm",[],null,null,{},7])", false},
        {R"({"name":"a","runtimeExecutable":"npm","port":3000.0})", false},
        {R"({"name":"a","runtimeExecutable":"npm","port":3e3})", false},
        {R"({"name":"a","runtimeExecutable":"npm","port":-1})", false},
        {R"({"name":"a","runtimeExecutable":"npm","port":65536})", false},
        {R"({"name":"a","runtimeExecutable":"npm","port":"3000"})", false},
        {R"({"name":"a","runtimeExecutable":"npm","port":null,"cwd":null,"other":1})", true},
        {R"({"name":"a","runtimeExecutable":"npm","runtimeArgs":null})", false},
        {R"({"name":"a","runtimeExecutable":"npm","env":{"A":1}})", false},
        {R"({"Name":"a","runtimeExecutable":"npm"})", false},
        {R"(null)", false},
        {R"("a")", false},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.text).has_value(), c.readable) << c.text;

    // Environment names come out sorted, so B, A in the input is written as A, B.
    auto full = decode(R"(["a","npm",["x"],3000,"web",{"B":"1","A":"2"}])");
    EXPECT_EQ(to_json(*full).dump(),
              R"({"name":"a","runtimeExecutable":"npm","runtimeArgs":["x"],"port":3000,"cwd":"web","env":{"A":"2","B":"1"}})");
    // Unset port, cwd and env are left out of the output, but runtimeArgs is written even when
    // empty.
    EXPECT_EQ(to_json(*decode(R"(["a","npm"])")).dump(), R"({"name":"a","runtimeExecutable":"npm","runtimeArgs":[]})");

    std::string why;
    decode("5", &why);
    EXPECT_EQ(why, "invalid type: integer `5`, expected struct RunConfiguration");
    decode(R"(["a"])", &why);
    EXPECT_EQ(why, "invalid length 1, expected struct RunConfiguration with 6 elements");
}

// The defaults must pass validation, as the "plain" case below confirms; otherwise the other cases
// would report the wrong code.
RunConfiguration config(std::string name = "a", std::string exe = "npm") {
    RunConfiguration c;
    c.name = std::move(name);
    c.runtimeExecutable = std::move(exe);
    return c;
}

TEST(RunConfigValidate, Codes) {
    using Edit = std::function<void(RunConfiguration&)>;
    struct Case {
        const char* what;
        Edit edit;
        std::optional<std::string> code;
    };
    const std::string e80(160, '\0');
    std::string name80, name81;
    // Each é takes two bytes, so name80 is 160 bytes long but 80 characters: the limit counts
    // characters, not bytes.
    for (int i = 0; i < 80; ++i) name80 += "\xC3\xA9";
    name81 = name80 + "e";
    // Each edit breaks one rule. Both slash kinds separate folders on this platform too, so a\..\b
    // is an escape, even though it would resolve to a folder inside. /no/such/npm passes because
    // existence is not checked. A line feed is refused in an argument but allowed in an
    // environment value. The reserved prefix matches in any case, and a-, not b-, is reported
    // because names are visited in sorted order. An overlong name is cut to 64 characters in the
    // code.
    const Case cases[] = {
        {"plain", [](RunConfiguration&) {}, std::nullopt},
        {"80 characters", [&](RunConfiguration& c) { c.name = name80; }, std::nullopt},
        {"81 characters", [&](RunConfiguration& c) { c.name = name81; }, "bad_name"},
        {"blank end", [](RunConfiguration& c) { c.name = "a "; }, "bad_name"},
        {"control", [](RunConfiguration& c) { c.name = "a\xC2\x85" "b"; }, "bad_name"},
        {"relative exe", [](RunConfiguration& c) { c.runtimeExecutable = "tools/run"; }, "relative_executable"},
        {"backslash exe", [](RunConfiguration& c) { c.runtimeExecutable = "\\bin\\x"; }, "relative_executable"},
        {"drive exe", [](RunConfiguration& c) { c.runtimeExecutable = "C:\\x\\npm.exe"; }, "relative_executable"},
        {"absolute exe", [](RunConfiguration& c) { c.runtimeExecutable = "/no/such/npm"; }, std::nullopt},
        {"network exe", [](RunConfiguration& c) { c.runtimeExecutable = "\\\\srv\\x"; }, "bad_executable"},
        {"double slash", [](RunConfiguration& c) { c.runtimeExecutable = "//srv/x"; }, "bad_executable"},
        {"blank exe", [](RunConfiguration& c) { c.runtimeExecutable = " \t"; }, "bad_executable"},
        {"65 args", [](RunConfiguration& c) { c.runtimeArgs.assign(65, "ok"); }, "too_many_args"},
        {"line feed arg", [](RunConfiguration& c) { c.runtimeArgs = {"a\nb"}; }, "bad_arg"},
        {"tab arg", [](RunConfiguration& c) { c.runtimeArgs = {"a\tb"}; }, std::nullopt},
        {"port 0", [](RunConfiguration& c) { c.port = 0; }, "bad_port"},
        {"cwd dot", [](RunConfiguration& c) { c.cwd = "."; }, std::nullopt},
        {"cwd up", [](RunConfiguration& c) { c.cwd = "a\\..\\b"; }, "cwd_escapes"},
        {"cwd up slash", [](RunConfiguration& c) { c.cwd = "a/.."; }, "cwd_escapes"},
        {"cwd absolute", [](RunConfiguration& c) { c.cwd = "/srv"; }, "absolute_cwd"},
        {"cwd drive", [](RunConfiguration& c) { c.cwd = "c:web"; }, "absolute_cwd"},
        {"cwd long", [](RunConfiguration& c) { c.cwd = std::string(1025, 'a'); }, "bad_cwd"},
        {"env first bad", [](RunConfiguration& c) { c.env = {{"b-", ""}, {"a-", ""}}; }, "bad_env_name:a-"},
        {"env reserved", [](RunConfiguration& c) { c.env = {{"zolvet_mcp_TOKEN", ""}}; }, "reserved_env:zolvet_mcp_TOKEN"},
        {"env NUL", [](RunConfiguration& c) { c.env = {{"A", std::string("x\0y", 3)}}; }, "bad_env_value:A"},
        {"env line feed", [](RunConfiguration& c) { c.env = {{"A", "x\ny"}}; }, std::nullopt},
        {"env long name", [](RunConfiguration& c) { c.env = {{std::string(129, 'A'), ""}}; },
         "bad_env_name:" + std::string(64, 'A')},
    };
    for (const auto& c : cases) {
        // Starts from a fresh valid value so that one case's edit cannot leak into the next.
        RunConfiguration value = config();
        c.edit(value);
        EXPECT_EQ(validate_run_configuration(value), c.code) << c.what;
    }
    RunConfiguration many = config();
    // These names also hold the hyphen that makes a name bad, so the expected code shows that the
    // count is checked before any name.
    for (int i = 0; i < 65; ++i) many.env["-" + std::to_string(i)] = "";
    EXPECT_EQ(validate_run_configuration(many), "too_many_env");
}

TEST(RunConfigDiscovery, FlagsAndWords) {
    EXPECT_EQ(port_from_flags("vite --port 4000"), 4000);
    // --portal must not be taken for --port, and a leading plus sign is accepted.
    EXPECT_EQ(port_from_flags("vite --portal 1 --port=+4001"), 4001);
    // A flag with an unusable value does not end the search: abc is passed over and the later -p 9
    // counts.
    EXPECT_EQ(port_from_flags("x --port abc -p 9"), 9);
    // 70000 does not fit 16 bits and is skipped, while 0 is returned as found. Callers must
    // therefore tell 0 apart from nullopt.
    EXPECT_EQ(port_from_flags("x -p=70000 -p=0"), 0);
    EXPECT_EQ(port_from_flags("x --port"), std::nullopt);
    EXPECT_TRUE(contains_word("a&&vite;b", "vite"));
    EXPECT_FALSE(contains_word("vitest", "vite"));
    // Shell signs such as && and ; bound a word, but a slash does not, so a path ending in the
    // name is no match.
    EXPECT_FALSE(contains_word("./vite", "vite"));
    struct Case {
        const char* name;
        const char* script;
        std::optional<std::uint16_t> port;
    };
    // Tool names match as whole words in any case: ASTRO counts, nextjs-tool does not. Vite gives
    // 4173 instead of 5173 when either the script's name or its text says preview. An explicit
    // port 0 leaves the port empty rather than falling back to the tool's default of 3000.
    const Case cases[] = {
        {"dev", "vite", 5173},         {"preview", "vite", 4173},       {"dev", "vite preview", 4173},
        {"dev", "start-storybook", 6006}, {"dev", "ASTRO dev", 4321},   {"dev", "ng serve", 4200},
        {"dev", "gatsby develop", 8000}, {"dev", "parcel x", 1234},     {"dev", "expo start", 8081},
        {"dev", "webpack serve", 8080}, {"dev", "webpack-dev-server", 8080}, {"dev", "next dev", 3000},
        {"dev", "next -p 0", std::nullopt}, {"dev", "nextjs-tool", std::nullopt}, {"dev", "remix;x", 3000},
    };
    for (const auto& c : cases) {
        auto s = suggest_from_script("npm", c.name, c.script);
        // A script without a known port still yields a suggestion; only its port is empty.
        ASSERT_TRUE(s) << c.script;
        EXPECT_EQ(s->port, c.port) << c.script;
    }
}

TEST(RunConfigEncode, LaunchFile) {
    EXPECT_EQ(encode_launch_file({}), "{\n  \"version\": \"0.0.1\",\n  \"configurations\": []\n}\n");
    try {
        // The first entry has a bad executable and the two also share a name; the entry's own
        // fault is the one reported, ahead of the duplicate.
        encode_launch_file({config("x", "a/b"), config("x")});
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.text(), "relative_executable (x)");
    }
    try {
        // Both entries are valid on their own here, so only the repeated name can be the reason.
        encode_launch_file({config("x"), config("x")});
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.text(), "duplicate_name (x)");
    }
}

}  // namespace
}  // namespace zolvet::runner
