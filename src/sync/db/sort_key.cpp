/*
 * Computes string keys that hold records in a wanted order while changing few of them. key_between
 * walks two keys digit by digit until a digit fits between them, and evenly_spaced_keys counts
 * upward in base 62 for a whole new list. rekey_sort_order picks the items that may keep their
 * keys and calls key_between for the others, passing each new key on as the next lower bound. No
 * state survives a call.
 */
#include "sync/db/sort_key.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_set>

namespace zolvet::sync {
namespace {

constexpr int kBase = 62;

// Digit values rise in the same order as the character codes, so comparing digits agrees with
// comparing keys bytewise.
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    if (c >= 'a' && c <= 'z') return c - 'a' + 36;
    return -1;
}

// Characters outside the alphabet are skipped: "a-b" reads as "ab".
std::vector<int> decode(std::string_view key) {
    std::vector<int> out;
    out.reserve(key.size());
    for (char c : key) {
        int d = digit_value(c);
        if (d >= 0) out.push_back(d);
    }
    return out;
}

std::string encode(const std::vector<int>& digits) {
    std::string out;
    out.reserve(digits.size());
    for (int d : digits) out += kSortKeyAlphabet[static_cast<std::size_t>(d)];
    return out;
}

}  // namespace

std::string key_between(std::optional<std::string_view> lower, std::optional<std::string_view> upper) {
    if (lower && upper && !(*lower < *upper)) return std::string(*lower) + std::string(kDefaultSortKey);

    std::vector<int> a = lower ? decode(*lower) : std::vector<int>{};
    std::vector<int> b = upper ? decode(*upper) : std::vector<int>{};
    std::size_t limit = a.size() + (upper ? b.size() : 0) + 4;
    bool bounded = upper.has_value();
    std::vector<int> out;
    for (std::size_t i = 0;; ++i) {
        // A lower key that has run out continues as zeros. Without an upper bound hi is 62, one
        // past the largest digit, so "z" alone gives "zV".
        int lo = i < a.size() ? a[i] : 0;
        int hi = !bounded ? kBase : (i < b.size() ? b[i] : 0);
        // At least one digit lies strictly between, so the midpoint ends the key. Between "A" and
        // "B" (10 and 11) none does: "A" is copied, the bound falls away, and the midpoint of 0
        // and 62 gives "AV".
        if (lo + 1 < hi) {
            out.push_back(lo + (hi - lo) / 2);
            break;
        }
        out.push_back(lo);
        // lo + 1 == hi: any continuation now stays below the upper bound.
        if (lo + 1 == hi) bounded = false;
        if (out.size() > limit) {
            out.push_back(31);
            break;
        }
    }
    return encode(out);
}

std::vector<std::string> evenly_spaced_keys(std::size_t n) {
    std::vector<std::string> keys;
    if (n == 0) return keys;
    std::size_t width = 1;
    std::uint64_t space = kBase;
    // Up to 30 keys fit in one character with a step of at least 2; 31 keys need 64 values, so the
    // width becomes 2.
    if (n >= 31) {
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        // 2n + 2 cannot overflow for any count that fits in memory, but saturate anyway.
        std::uint64_t need = n > (kMax - 2) / 2 ? kMax : 2 * static_cast<std::uint64_t>(n) + 2;
        while (space < need) {
            ++width;
            space = space > kMax / kBase ? kMax : space * kBase;
        }
    }
    // The step is at least 2, so adding 1 to a multiple of 62 below never reaches the next key.
    // For n = 3 it is 15, giving "F", "U" and "j".
    std::uint64_t step = space / (static_cast<std::uint64_t>(n) + 1);
    keys.reserve(n);
    for (std::size_t k = 1; k <= n; ++k) {
        std::uint64_t value = static_cast<std::uint64_t>(k) * step;
        if (value % kBase == 0) value += 1;  // the last digit is never "0"
        std::string key(width, '0');
        for (std::size_t pos = width; pos-- > 0;) {
            key[pos] = kSortKeyAlphabet[value % kBase];
            value /= kBase;
        }
        keys.push_back(std::move(key));
    }
    return keys;
}

std::vector<std::pair<std::string, std::string>> rekey_sort_order(const std::vector<SortItem>& items) {
    // Positions (in `items`) of the items that have a key, in list order.
    std::vector<std::size_t> keyed;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].key) keyed.push_back(i);
    }
    // Longest strictly increasing run of keys, by patience sorting.
    std::vector<std::size_t> tails;  // positions in `items`
    std::vector<std::optional<std::size_t>> predecessor(items.size());
    for (std::size_t pos : keyed) {
        const std::string& key = *items[pos].key;
        // tails[u] ends the run of length u + 1 with the smallest last key. An equal key lands on
        // the same slot instead of extending the run, so duplicates are never both kept.
        auto it = std::lower_bound(tails.begin(), tails.end(), key,
                                   [&](std::size_t tail, const std::string& k) { return *items[tail].key < k; });
        std::size_t u = static_cast<std::size_t>(it - tails.begin());
        // Recorded now because a later item may overwrite tails[u - 1].
        if (u > 0) predecessor[pos] = tails[u - 1];
        if (u == tails.size()) {
            tails.push_back(pos);
        } else {
            tails[u] = pos;
        }
    }
    std::unordered_set<std::size_t> kept;
    if (!tails.empty()) {
        std::optional<std::size_t> cur = tails.back();
        while (cur) {
            kept.insert(*cur);
            cur = predecessor[*cur];
        }
    }

    // For each position, the next kept position at or after it.
    std::vector<std::optional<std::size_t>> next_kept(items.size() + 1);
    // The extra last slot stays empty, so looking up i + 1 for the final item finds no upper
    // bound.
    for (std::size_t i = items.size(); i-- > 0;) next_kept[i] = kept.count(i) ? std::optional<std::size_t>(i) : next_kept[i + 1];

    std::vector<std::pair<std::string, std::string>> result;
    std::optional<std::string> previous;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (kept.count(i)) {
            previous = *items[i].key;
            continue;
        }
        std::optional<std::string_view> upper;
        if (auto nk = next_kept[i + 1]) upper = *items[*nk].key;
        std::optional<std::string_view> lower;
        if (previous) lower = *previous;
        std::string key = key_between(lower, upper);
        result.emplace_back(items[i].id, key);
        // The new key bounds the next item from below, so neighbours without keys still ascend.
        // For keys "B", "D", "C" the run keeps "B" and "C", and "D" becomes "BV".
        previous = std::move(key);
    }
    return result;
}

}  // namespace zolvet::sync
