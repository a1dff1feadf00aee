#include "core/public_suffix/public_suffix.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>

#include "core/white_space.h"

namespace zolvet::embedded {
extern const std::string_view public_suffix_list;
}

namespace zolvet::public_suffix {
namespace {

// Host names longer than this are not names (RFC 1035 without the root dot).
constexpr std::size_t kMaxHostBytes = 253;

bool is_host_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '[' ||
           c == ']' || c == '_';
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Four non-empty labels of digits only: a dotted address, or what looks like
// one ("256.1.1.1"), which is its own key rather than a name under a suffix.
bool four_numeric_labels(std::string_view host) {
    int labels = 0;
    for (std::size_t start = 0;;) {
        std::size_t dot = host.find('.', start);
        if (!all_digits(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
            return false;
        if (++labels > 4) return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return labels == 4;
}

bool is_ip_address(const std::string& candidate) {
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, candidate.c_str(), &v4) == 1 || inet_pton(AF_INET6, candidate.c_str(), &v6) == 1;
}

std::optional<std::string> final_filter(std::optional<std::string> candidate) {
    if (!candidate || candidate->find('.') == std::string::npos || is_ip_address(*candidate)) return std::nullopt;
    return candidate;
}

}  // namespace

PublicSuffixRules parse_public_suffix_rules(std::string_view text) {
    PublicSuffixRules rules;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = trim_white_space(text.substr(0, nl));
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (line.empty() || line.starts_with("//")) continue;
        if (line.starts_with('!')) {
            rules.exception.insert(line.substr(1));
        } else if (line.starts_with("*.")) {
            rules.wildcard.insert(line.substr(2));
        } else {
            rules.plain.insert(line);
        }
    }
    return rules;
}

const PublicSuffixRules& public_suffix_rules() {
    static std::once_flag once;
    static PublicSuffixRules rules;
    std::call_once(once, [] { rules = parse_public_suffix_rules(embedded::public_suffix_list); });
    return rules;
}

namespace {

// `get_rules` is called only for a host that needs the rules, so a call that
// keys only addresses and single labels never builds them.
template <class GetRules>
std::optional<std::string> candidate_key(std::string_view raw, GetRules&& get_rules) {
    std::string_view trimmed = trim_white_space(raw);
    while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
    if (trimmed.empty() || trimmed.size() > kMaxHostBytes) return std::nullopt;
    std::string host(trimmed);
    for (char& c : host) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!is_host_byte(c)) return std::nullopt;
    }
    if (host.find(':') != std::string::npos || four_numeric_labels(host) || host.find('.') == std::string::npos)
        return host;

    // Where each label starts; 253 bytes hold at most 254 (empty) labels.
    std::array<std::uint16_t, kMaxHostBytes + 1> starts{};
    std::size_t n = 0;
    starts[n++] = 0;
    for (std::size_t i = 0; i < host.size(); ++i) {
        if (host[i] == '.') starts[n++] = static_cast<std::uint16_t>(i + 1);
    }
    const PublicSuffixRules& rules = get_rules();
    const std::string_view view(host);
    // Labels in the public suffix: the longest matching suffix decides, and
    // at one length an exception beats a plain rule, which beats a wildcard.
    std::size_t suffix_labels = 1;
    for (std::size_t i = 0; i < n; ++i) {
        std::string_view suffix = view.substr(starts[i]);
        if (rules.exception.contains(suffix)) {
            suffix_labels = n - i - 1;
            break;
        }
        if (rules.plain.contains(suffix) || (i + 1 < n && rules.wildcard.contains(view.substr(starts[i + 1])))) {
            suffix_labels = n - i;
            break;
        }
    }
    if (suffix_labels >= n) return std::nullopt;  // the host is itself a public suffix
    return host.substr(starts[n - suffix_labels - 1]);
}

}  // namespace

std::optional<std::string> site_key_for_host(std::string_view host, const PublicSuffixRules& rules) {
    return candidate_key(host, [&]() -> const PublicSuffixRules& { return rules; });
}

std::optional<std::string> site_key_for_host(std::string_view host) {
    return candidate_key(host, &public_suffix_rules);
}

std::optional<std::string> site_key(std::string_view host, const PublicSuffixRules& rules) {
    return final_filter(site_key_for_host(host, rules));
}

std::optional<std::string> site_key(std::string_view host) { return final_filter(site_key_for_host(host)); }

std::vector<std::optional<std::string>> site_keys_for_hosts(std::span<const std::string> hosts) {
    hosts = hosts.first(std::min(hosts.size(), kMaxSiteKeyHosts));
    std::vector<std::optional<std::string>> keys;
    keys.reserve(hosts.size());
    for (const std::string& host : hosts) keys.push_back(site_key(host));
    return keys;
}

}  // namespace zolvet::public_suffix
