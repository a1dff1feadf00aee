/*
 * Judges a scope string by its prefix and passes what follows to one shared id check, so
 * "personal/" and "team:" alone are refused.
 */
#include "mcp/scope.h"

namespace zolvet::mcp {
namespace {

bool is_scope_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        // A further "/" fails here, so "personal/a/b" is no scope.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

bool is_valid_scope(std::string_view scope) {
    if (scope == "personal") return true;
    if (scope.starts_with("personal/")) return is_scope_id(scope.substr(9));
    if (scope.starts_with("team:")) return is_scope_id(scope.substr(5));
    return false;
}

}  // namespace zolvet::mcp
