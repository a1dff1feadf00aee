/*
 * Reduces a host and a pattern to one plain form, then compares them label by label from the
 * right.
 */
#include "net/http/host_pattern.h"

#include <cctype>

namespace zolvet::http {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because std::tolower is undefined for negative char
    // values.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::string normalize_host(std::string_view host) {
    host = trim(host);
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    return lower_ascii(host);
}

bool host_matches_domain(std::string_view host, std::string_view pattern) {
    pattern = trim(pattern);
    while (pattern.starts_with("*.")) pattern.remove_prefix(2);
    while (!pattern.empty() && pattern.front() == '.') pattern.remove_prefix(1);
    while (!pattern.empty() && pattern.back() == '.') pattern.remove_suffix(1);
    // Without this an empty host would equal an empty pattern and match.
    if (pattern.empty()) return false;
    std::string p = lower_ascii(pattern);
    std::string h = normalize_host(host);
    if (h == p) return true;
    // "api.example.com" has 15 characters and "example.com" 11, so index 3 must be the dot;
    // "badexample.com" has 'd' there and fails. The size test keeps the index from wrapping.
    return h.size() > p.size() && h.ends_with(p) && h[h.size() - p.size() - 1] == '.';
}

}  // namespace zolvet::http
