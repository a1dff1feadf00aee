// What the approval card shows of a file an agent proposes to write: the
// first 20 lines, at most 2,000 characters, with characters that could
// disguise the text (bidirectional controls, control characters) replaced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zolvet::mcp::guard {

struct FilePreview {
    std::string path;  // as shown to the user
    std::string sha256;
    std::string preview;
    std::uint64_t bytes = 0;
    bool preview_truncated = false;
    std::optional<std::uint32_t> mode;  // the permission bits the write sets, when given


    bool operator==(const FilePreview&) const = default;
};

inline constexpr std::size_t kPreviewLines = 20;
inline constexpr std::size_t kPreviewChars = 2'000;

// U+FFFD for every bidirectional control (Unicode's Bidi_Control), every
// default-ignorable character (drawn as nothing), U+2028, U+2029 and every
// control character but the tab; `c` otherwise.
char32_t preview_char(char32_t c);

// Whether the text holds a character that could make it show other than
// what it is: one preview_char replaces, the line feed aside.
bool has_disguising_char(std::string_view text);

// The text as a card shows it: every character preview_char replaces
// (line feeds too) becomes U+FFFD, and bytes that are not UTF-8 too. For the
// one-line fields a card and its audit record show (a connection's name,
// host and user name), which come from the vault, not from the agent.
std::string shown_text(std::string_view text);

// The bits in octal, as chmod takes them: 420 is "644", 3583 is "6777".
std::string octal_mode(std::uint32_t mode);

FilePreview build_file_preview(std::string_view path, std::string_view content, std::string_view sha256);

}  // namespace zolvet::mcp::guard
