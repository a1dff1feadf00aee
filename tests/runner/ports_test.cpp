/*
 * Covers how a run configuration is moved to another port and how its preview is addressed and
 * titled. The script text decides which port flag is appended to the arguments, while the PORT
 * variable and the port field are set in every case. The preview tests then check path validation
 * and title trimming.
 */
#include <gtest/gtest.h>

#include "core/error.h"
#include "runner/ports.h"
#include "runner/previews.h"

namespace zolvet::runner {
namespace {

TEST(RunPorts, ProgramNames) {
    EXPECT_EQ(normalize_program_name("C:\\tools\\NPM.CMD"), "npm");
    EXPECT_EQ(normalize_program_name("/opt/yarn.ps1"), "yarn");
    EXPECT_EQ(normalize_program_name("pnpm"), "pnpm");
    // One extension is stripped, not all of them.
    EXPECT_EQ(normalize_program_name("x.exe.exe"), "x.exe");
}

TEST(RunPorts, DevServerTable) {
    RunConfiguration npm{"a", "npm", {"run", "dev"}, std::nullopt, std::nullopt, {{"PORT", "1"}}};
    struct Case {
        std::optional<std::string> script;
        std::vector<std::string> args;
        const char* how;
    };
    // The bare "--" makes npm hand the flags after it to the script. In "storybook dev|vite" the
    // storybook match wins, and "vite.cmd" does not count as vite, so it relies on PORT alone.
    const Case cases[] = {
        {"vite", {"run", "dev", "--", "--port", "80", "--strictPort"}, "vite"},
        {"storybook dev|vite", {"run", "dev", "--", "-p", "80"}, "storybook"},
        {"node_modules/.bin/astro dev", {"run", "dev", "--", "--port", "80"}, "astro"},
        {"NEXT", {"run", "dev", "--", "-p", "80"}, "next"},
        {"craco start", {"run", "dev"}, "cra"},
        {"vite.cmd", {"run", "dev"}, "env"},
        {std::nullopt, {"run", "dev"}, "env"},
    };
    for (const auto& c : cases) {
        auto r = apply_port_override(npm, c.script, 80);
        EXPECT_EQ(r.how, c.how) << c.script.value_or("-");
        EXPECT_EQ(r.configuration.runtimeArgs, c.args) << c.script.value_or("-");
        EXPECT_EQ(r.configuration.env.at("PORT"), "80");
        EXPECT_EQ(r.configuration.port, 80);
    }
    EXPECT_THROW(apply_port_override(npm, "vite", 0), Error);
}

TEST(RunPreview, AddressAndTitle) {
    EXPECT_EQ(preview_url(5173, std::nullopt), "http://localhost:5173/");
    EXPECT_EQ(preview_url(1, std::string()), "http://localhost:1/");
    EXPECT_EQ(preview_url(1, std::string("/a?b=c#d")), "http://localhost:1/a?b=c#d");
    // Refused are a missing leading slash, a double slash, a blank, U+2028, DEL, a backslash and a
    // path of 2049 bytes.
    for (std::string bad : std::vector<std::string>{"a", "//", "/a b", "/\xE2\x80\xA8", "/\x7F", "/a\\", std::string(1, '/') + std::string(2048, 'a')}) {
        EXPECT_THROW(preview_url(1, bad), Error) << bad;
    }
    EXPECT_EQ(preview_title(std::nullopt, 80), "localhost:80");
    EXPECT_EQ(preview_title(std::string(" \xE3\x80\x80 "), 80), "localhost:80");
    EXPECT_EQ(preview_title(std::string(" My app "), 80), "My app \xE2\x80\x94 localhost:80");
    std::string long_title;
    // Each emoji takes four bytes, so keeping 120 of the 121 leaves 480 bytes: the limit counts
    // characters, not bytes.
    for (int i = 0; i < 121; ++i) long_title += "\xF0\x9F\x98\x80";
    EXPECT_EQ(preview_title(long_title, 1), long_title.substr(0, 480) + " \xE2\x80\x94 localhost:1");
}

}  // namespace
}  // namespace zolvet::runner
