/*
 * Breaks path text into names and compares the lists name by name, so "/a/bc" does not count as
 * lying within "/a/b", as it would by plain text prefix. LexicalPath::split does the parsing for
 * the other functions. It keeps ".." without applying it, so a caller testing containment must
 * canonicalise the path or refuse ".." first.
 */
#include "fs_guard/path_compare.h"

namespace zolvet::fs_guard {

// The names are views into the argument: its text must outlive the result.
LexicalPath LexicalPath::split(std::string_view path) {
    LexicalPath out;
    out.rooted = !path.empty() && path.front() == '/';
    bool first = true;
    std::size_t i = 0;
    // The last name ends at path.size(), which moves i past the end and stops the loop. "/a//b/"
    // yields "a" and "b".
    while (i <= path.size()) {
        std::size_t slash = path.find('/', i);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view name = path.substr(i, slash - i);
        if (!name.empty()) {
            if (name == ".") {
                if (first && !out.rooted) out.leading_current = true;
            } else {
                out.names.push_back(name);
            }
            first = false;
        }
        i = slash + 1;
    }
    return out;
}

std::string LexicalPath::parent_text() const {
    std::string out;
    if (rooted) out = "/";
    else if (leading_current) out = ".";
    // Written as k + 1 so that an empty list does not underflow. "./a/b" gives "./a", "/a" gives
    // "/".
    for (std::size_t k = 0; k + 1 < names.size(); ++k) {
        if (!out.empty() && out.back() != '/') out.push_back('/');
        out.append(names[k]);
    }
    return out;
}

std::vector<std::string> comparison_components(std::string_view path) {
    LexicalPath lexical = LexicalPath::split(path);
    std::vector<std::string> out;
    out.reserve(lexical.names.size() + 1);
    if (lexical.rooted) out.emplace_back("/");
    for (auto name : lexical.names) out.emplace_back(name);
    return out;
}

bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto root_parts = comparison_components(root);
    if (root_parts.empty()) return false;
    auto path_parts = comparison_components(path);
    if (path_parts.size() < root_parts.size()) return false;
    for (std::size_t i = 0; i < root_parts.size(); ++i) {
        if (path_parts[i] != root_parts[i]) return false;
    }
    return true;
}

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
    return comparison_components(a) == comparison_components(b);
}

bool has_parent_reference(std::string_view path) {
    for (auto name : LexicalPath::split(path).names) {
        if (name == "..") return true;
    }
    return false;
}

}  // namespace zolvet::fs_guard
