#include "fs_guard/resolve.h"

#include <string>
#include <system_error>
#include <vector>

#include "fs_guard/path_compare.h"

namespace zolvet::fs_guard {

std::optional<std::filesystem::path> resolve_through_existing_ancestor(const std::filesystem::path& p) {
    namespace fs = std::filesystem;
    LexicalPath lexical = LexicalPath::split(p.native());
    std::vector<std::string> set_aside;
    std::string current = p.native();
    while (true) {
        std::error_code ec;
        fs::path resolved = fs::canonical(current, ec);
        if (!ec) {
            for (auto it = set_aside.rbegin(); it != set_aside.rend(); ++it) resolved /= *it;
            return resolved;
        }
        // Something that is there but does not resolve is a dangling link
        // (or unreadable): appending its name would hide where it leads.
        fs::file_status st = fs::symlink_status(current, ec);
        if (!ec && fs::exists(st)) return std::nullopt;
        if (lexical.names.empty() || lexical.names.back() == "..") return std::nullopt;
        set_aside.emplace_back(lexical.names.back());
        std::string parent = lexical.parent_text();
        if (parent.empty()) return std::nullopt;
        lexical.names.pop_back();
        current = parent;
    }
}

}  // namespace zolvet::fs_guard
