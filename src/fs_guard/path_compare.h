// Textual path comparison for the path guards. Linux file systems are
// case-sensitive, so components compare byte for byte: folding case would let
// a sibling that differs only in case pass as the guarded folder. Nothing
// here touches the disk.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zolvet::fs_guard {

// The components two paths are compared by: "/" for the root, then every
// name; repeated separators count once, "." is dropped, ".." is kept.
std::vector<std::string> comparison_components(std::string_view path);
inline std::vector<std::string> comparison_components(const std::filesystem::path& path) {
    return comparison_components(std::string_view(path.native()));
}

// True when `root` has at least one component and the first components of
// `path` equal all of them. A path is within itself; an empty root contains
// nothing.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root);

// Same component list (count and each component).
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether any component of `path` is "..".
bool has_parent_reference(std::string_view path);

// A path split as written: whether it starts at the root or at ".", and its
// names (empty ones and inner "." dropped, ".." kept).
struct LexicalPath {
    bool rooted = false;
    bool leading_current = false;  // a relative path written "./..."
    std::vector<std::string_view> names;

    static LexicalPath split(std::string_view path);
    // The path without its last name ("/" or "." when only those remain,
    // empty for a bare name).
    std::string parent_text() const;
};

}  // namespace zolvet::fs_guard
