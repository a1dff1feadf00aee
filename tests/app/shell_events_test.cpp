/*
 * Checks three text helpers with fixed inputs: the preview label test, the autostart argument test
 * and the white-space trimmer. Each case stands alone and needs no running application.
 */
#include "lib/shell_events.h"

#include <gtest/gtest.h>

#include "app/window_commands.h"

namespace zolvet::lib {
namespace {

TEST(ShellEvents, PreviewLabels) {
    // At least one ASCII digit must follow the lower-case prefix, and nothing else; the
    // Arabic-Indic digit guards against a locale-aware or Unicode digit test.
    const std::pair<const char*, bool> cases[] = {
        {"preview-12", true}, {"preview-0", true},  {"preview-", false}, {"preview-1a", false},
        {"Preview-1", false}, {"main", false},      {"preview-١", false}, {"xpreview-1", false},
    };
    for (const auto& [label, preview] : cases) {
        // Names the input in a failure message, since all cases share one EXPECT line.
        SCOPED_TRACE(label);
        EXPECT_EQ(is_preview_label(label), preview);
    }
}

TEST(ShellEvents, AutostartArgumentMatchesExactlyAfterTheProgramPath) {
    using Args = std::vector<std::string>;
    EXPECT_TRUE(launched_with_autostart(Args{"/usr/bin/Zolvet", "--autostart"}));
    EXPECT_TRUE(launched_with_autostart(Args{"Zolvet", "zolvet://x", "--autostart"}));
    // The first argument is the program path, so the flag does not count there.
    EXPECT_FALSE(launched_with_autostart(Args{"--autostart"}));
    EXPECT_FALSE(launched_with_autostart(Args{"Zolvet", "--Autostart"}));
    EXPECT_FALSE(launched_with_autostart(Args{"Zolvet", "--autostart=1"}));
    EXPECT_FALSE(launched_with_autostart(Args{"Zolvet", " --autostart"}));
    // An empty list must give false rather than skip past a program path that is not there.
    EXPECT_FALSE(launched_with_autostart(Args{}));
}

TEST(WindowCommands, TrimsUnicodeWhiteSpaceOnly) {
    // Inner spaces stay, multi-byte spaces go as whole characters, and input made only of white
    // space becomes empty.
    const std::pair<const char*, const char*> cases[] = {
        {"  /a b  ", "/a b"},
        {"\t\n\v\f\r/a\r\n", "/a"},
        {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000/a\u0085", "/a"},
        {"\u200b/a\u200b", "\u200b/a\u200b"},  // zero-width space is not white space
        {"\u00e9/a\u00e9", "\u00e9/a\u00e9"},
        {"\u3000", ""},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(trim_unicode_whitespace(in), out);
    }
}

}  // namespace
}  // namespace zolvet::lib
