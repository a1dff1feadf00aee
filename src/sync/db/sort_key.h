// Fractional sort keys: base-62 strings over "0-9A-Za-z", compared bytewise,
// read as fractions (first character most significant). Pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zolvet::sync {

inline constexpr std::string_view kSortKeyAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// The key of a record stored without one, and key_between(none, none).
inline constexpr std::string_view kDefaultSortKey = "V";

// A key strictly between lower and upper (after lower / before upper when
// only one is given; "V" with neither). When lower is not below upper the
// answer is lower + "V".
std::string key_between(std::optional<std::string_view> lower, std::optional<std::string_view> upper);

// n keys of one width, strictly increasing, evenly spread.
std::vector<std::string> evenly_spaced_keys(std::size_t n);

struct SortItem {
    std::string id;
    std::optional<std::string> key;  // nullopt: no key yet
};

// New keys for the items whose current key breaks the wanted order (the
// list order), keeping a longest increasing run of existing keys. Answers
// (id, new key) pairs in list order; nothing for items that keep theirs.
std::vector<std::pair<std::string, std::string>> rekey_sort_order(const std::vector<SortItem>& items);

}  // namespace zolvet::sync
