/*
 * Checks how text meant for a file becomes the preview a person reads: cut at 20 lines or 2,000
 * characters, with CR dropped and deceptive characters made visible. The whole-text cases go
 * through build_file_preview, while preview_char and has_disguising_char are also tested directly,
 * since one maps a single character and the other only answers yes or no.
 */
#include "mcp/guard/approval/file_preview.h"

#include <gtest/gtest.h>

namespace zolvet::mcp::guard {
namespace {

TEST(FilePreview, KeepsTwentyLinesAndTwoThousandCharacters) {
    std::string lines;
    for (int i = 1; i <= 25; ++i) lines += "line " + std::to_string(i) + "\r\n";
    FilePreview many = build_file_preview("/etc/x", lines, "abc");
    EXPECT_TRUE(many.preview_truncated);
    EXPECT_EQ(std::count(many.preview.begin(), many.preview.end(), '\n'), 20);
    EXPECT_EQ(many.preview.find('\r'), std::string::npos);
    EXPECT_EQ(many.path, "/etc/x");
    EXPECT_EQ(many.sha256, "abc");
    // The size counts the full input with its CRs, not the shortened preview.
    EXPECT_EQ(many.bytes, lines.size());

    FilePreview twenty = build_file_preview("/p", "a\nb\n", "");
    EXPECT_EQ(twenty.preview, "a\nb\n");
    EXPECT_FALSE(twenty.preview_truncated);

    FilePreview wide = build_file_preview("/p", std::string(2500, 'w') + "\nnext\n", "");
    // The first line alone uses up the 2,000 characters, so not even its newline is kept.
    EXPECT_EQ(wide.preview, std::string(2000, 'w'));
    EXPECT_TRUE(wide.preview_truncated);

    // Exactly the budget on the last line is not a cut.
    FilePreview full = build_file_preview("/p", std::string(1999, 'f') + "\n", "");
    EXPECT_FALSE(full.preview_truncated);
    FilePreview over = build_file_preview("/p", std::string(1999, 'f') + "\nmore", "");
    EXPECT_TRUE(over.preview_truncated);
}

TEST(FilePreview, BinaryAndDisguisingCharacters) {
    // The byte 0xff cannot occur in UTF-8, so the content counts as binary.
    std::string binary(300, '\xff');
    FilePreview bin = build_file_preview("/b", binary, "d");
    EXPECT_EQ(bin.preview, "[binary file, 300 bytes, no preview]");
    EXPECT_FALSE(bin.preview_truncated);
    EXPECT_EQ(bin.bytes, 300u);

    // The literals are split because a hex escape would otherwise swallow the following c, d or f
    // as more digits. Each replaced character gives one U+FFFD, the tab stays, and a final newline
    // is added.
    FilePreview rlo = build_file_preview("/r", "ab\xe2\x80\xae" "cd\te\x01\x7f\xc2\x85" "f", "");
    EXPECT_EQ(rlo.preview, "ab\xef\xbf\xbd" "cd\te\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "f\n");
    EXPECT_EQ(preview_char('\t'), static_cast<char32_t>('\t'));
    for (char32_t kept : {U'a', U'\u00e9', U'\u05d0', U'\u0627', U'\u4e2d', U' '}) EXPECT_EQ(preview_char(kept), kept);
}

// All twelve Bidi_Control code points, and the characters a renderer draws
// as nothing or as a line break.
TEST(FilePreview, HiddenCharactersAreShownAsReplacement) {
    for (char32_t c : {U'\u061c', U'\u200e', U'\u200f', U'\u202a', U'\u202b', U'\u202c', U'\u202d', U'\u202e',
                       U'\u2066', U'\u2067', U'\u2068', U'\u2069', U'\u200b', U'\u200d', U'\u2060', U'\ufeff',
                       U'\u00ad', U'\u2028', U'\u2029', U'\U000e0041'}) {
        SCOPED_TRACE(static_cast<unsigned>(c));
        EXPECT_EQ(preview_char(c), 0xFFFDu);
    }
    EXPECT_EQ(build_file_preview("/p", "sleep \xd8\x9c" "10 20", "").preview, "sleep \xef\xbf\xbd" "10 20\n");
    EXPECT_TRUE(has_disguising_char("sleep \xd8\x9c" "10 20"));
    // Newlines and tabs are ordinary in scripts and must not raise the flag.
    EXPECT_FALSE(has_disguising_char("for f in *; do\n\techo \"$f\"\ndone"));
}

}  // namespace
}  // namespace zolvet::mcp::guard
