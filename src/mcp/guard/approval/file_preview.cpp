/*
 * Replaces characters that could mislead a reader with U+FFFD and builds the text an approval card
 * shows. The disguise check, the one-line fields and the file preview share one character filter,
 * so a change to it reaches all three. The preview walks the whole content once, copying until a
 * line or character limit is met and from then on only counting lines.
 */
#include "mcp/guard/approval/file_preview.h"

#include <unicode/uchar.h>

#include "core/utf8.h"
#include "core/utf8_check.h"

namespace zolvet::mcp::guard {

char32_t preview_char(char32_t c) {
    const auto code = static_cast<UChar32>(c);
    // ICU's tables, so the set follows the Unicode version a renderer uses:
    // every Bidi_Control (U+061C included), every character a renderer may
    // draw as nothing (U+200B, U+FEFF, the tag characters ...), and the
    // line and paragraph separators that break a line the card shows whole.
    bool bidi = u_hasBinaryProperty(code, UCHAR_BIDI_CONTROL) != 0;
    bool invisible = u_hasBinaryProperty(code, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) != 0 || c == 0x2028 || c == 0x2029;
    bool control = (c <= 0x1F && c != 0x09) || (c >= 0x7F && c <= 0x9F);
    return bidi || invisible || control ? char32_t{0xFFFD} : c;
}

// A carriage return counts, so text with CRLF line ends answers true; a tab, or a U+FFFD already
// in the text, does not.
bool has_disguising_char(std::string_view text) {
    bool found = false;
    for_each_code_point(text, [&](char32_t c, std::string_view) {
        if (c != '\n' && preview_char(c) != c) found = true;
    });
    return found;
}

std::string shown_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for_each_code_point(text, [&](char32_t c, std::string_view) {
        append_utf8(out, c == '\t' ? char32_t{0xFFFD} : preview_char(c));
    });
    return out;
}

std::string octal_mode(std::uint32_t mode) {
    std::string digits;
    // The test comes last so that 0 gives "0" and not an empty text.
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + (mode & 7u)));
        mode >>= 3;
    } while (mode != 0);
    return digits;
}

FilePreview build_file_preview(std::string_view path, std::string_view content, std::string_view sha256) {
    FilePreview out{std::string(path), std::string(sha256), {}, content.size(), false};
    if (!is_valid_utf8(content)) {
        out.preview = "[binary file, " + std::to_string(content.size()) + " bytes, no preview]";
        return out;
    }
    std::size_t budget = kPreviewChars;
    std::size_t lines_taken = 0;
    std::size_t line_count = 0;
    bool cut = false;
    bool budget_ran_out = false;
    std::string_view rest = content;
    while (!rest.empty()) {
        std::size_t newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
        // Otherwise each line of a CRLF file would end in U+FFFD.
        if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        ++line_count;
        if (cut || lines_taken >= kPreviewLines) continue;  // only counted from here on
        // Reached only when a further line exists, so a file that ends just as the budget does is
        // not marked truncated.
        if (budget == 0) {
            budget_ran_out = true;
            continue;
        }
        std::size_t taken = 0;
        bool longer = false;
        for_each_code_point(line, [&](char32_t c, std::string_view) {
            if (taken == budget) {
                longer = true;
                return;
            }
            if (longer) return;
            append_utf8(out.preview, preview_char(c));
            ++taken;
        });
        ++lines_taken;
        if (longer) {
            cut = true;
            continue;
        }
        out.preview.push_back('\n');
        // The line feed costs one character too. After a line of exactly 2,000, taken + 1 is
        // 2,001, and a plain subtraction would wrap round to a huge size_t.
        budget = taken + 1 >= budget ? 0 : budget - taken - 1;
    }
    out.preview_truncated = line_count > kPreviewLines || cut || budget_ran_out;
    return out;
}

}  // namespace zolvet::mcp::guard
