// Site keys of hosts: a host's registrable domain ("mail.example.co.uk" ->
// "example.co.uk"), found with the public suffix list built into the program.
// Hosts without one (addresses, single labels, public suffixes themselves,
// malformed or non-ASCII names) get none. No network, no files: the rules
// are compiled in and read once per process.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zolvet::public_suffix {

// A call keys at most this many hosts; the rest are ignored.
inline constexpr std::size_t kMaxSiteKeyHosts = 2000;

// The three rule sets of a list text. The views point into the text, which
// must outlive the rules (the built-in text lives as long as the program).
struct PublicSuffixRules {
    std::unordered_set<std::string_view> plain;      // "co.uk"
    std::unordered_set<std::string_view> wildcard;   // "*.kawasaki.jp", stored as "kawasaki.jp"
    std::unordered_set<std::string_view> exception;  // "!city.kawasaki.jp", stored as "city.kawasaki.jp"
};

// Reads a list text: one rule per line, blanks trimmed, empty lines and
// "//" comments skipped; "!" marks an exception, "*." a wildcard.
PublicSuffixRules parse_public_suffix_rules(std::string_view text);

// The built-in list's rules, built once on first use; threads that arrive
// while it is built wait for it.
const PublicSuffixRules& public_suffix_rules();

// The candidate key of one host before the final filter: the whole host for
// a name with ":", four numeric labels or a single label, otherwise the
// public suffix plus one label; none for an empty, too long or malformed
// host, or one that is itself a public suffix.
std::optional<std::string> site_key_for_host(std::string_view host, const PublicSuffixRules& rules);
std::optional<std::string> site_key_for_host(std::string_view host);

// The site key of one host: its candidate, unless that has no "." or is an
// IPv4 or IPv6 address.
std::optional<std::string> site_key(std::string_view host, const PublicSuffixRules& rules);
std::optional<std::string> site_key(std::string_view host);

// The site keys of the first kMaxSiteKeyHosts hosts, in order.
std::vector<std::optional<std::string>> site_keys_for_hosts(std::span<const std::string> hosts);

}  // namespace zolvet::public_suffix
