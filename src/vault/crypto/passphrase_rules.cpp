/*
 * Tests a candidate passphrase against a fixed sequence of rules and returns the text of the first
 * one broken. Length, edge and variety rules work on decoded code points, the blocklist and
 * product name rules on a lower-case copy, and the e-mail rule on the candidate itself. The
 * decoded copy is overwritten on every way out.
 */
#include "vault/crypto/passphrase_rules.h"

#include <algorithm>
#include <unordered_set>

#include "core/wiping_allocator.h"
#include "vault/crypto/labels.h"
#include "vault/crypto/unicode.h"

namespace zolvet::embedded {
extern const std::string_view passphrase_blocklist;
}

namespace zolvet::vault_core {
namespace {

constexpr std::size_t kByteCap = 1024;
constexpr std::size_t kCharacterFloor = 12;
constexpr std::size_t kDistinctFloor = 5;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The text without its trailing run of ASCII digits.
std::string_view without_trailing_digits(std::string_view text) {
    // Digits inside the word stay: "a1b22" becomes "a1b".
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] >= '0' && text[end - 1] <= '9') --end;
    return text.substr(0, end);
}

// An entry, or an entry followed by digits ("manchester1987",
// "password1234"): the list holds common words and names once instead of
// every word with every year and digit run.
bool blocklisted(std::string_view lower) {
    const WordSet& list = passphrase_blocklist();
    if (list.contains(lower)) return true;
    std::string_view stem = without_trailing_digits(lower);
    // A text made only of digits has an empty stem, so it is blocked only when it is an entry
    // itself.
    return stem.size() < lower.size() && !stem.empty() && list.contains(stem);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

}  // namespace

const WordSet& passphrase_blocklist() {
    static const WordSet set = [] {
        WordSet s;
        s.reserve(16384);
        read_blocklist_lines(embedded::passphrase_blocklist, s);
        return s;
    }();
    return set;
}

std::optional<std::string_view> passphrase_rule_violation(std::string_view candidate,
                                                          std::optional<std::string_view> email_local_part) {
    // Coming first, this bounds the memory and time the later steps spend on the candidate.
    if (candidate.size() > kByteCap) return "over the byte cap";

    std::u32string code_points;  // a passphrase: wiped below
    // A code point takes at least one byte, so this is enough room for all of them. Growing the
    // string later would free a buffer that still holds part of the passphrase, out of reach of
    // the wipe below.
    code_points.reserve(candidate.size());
    for (std::size_t pos = 0; pos < candidate.size();) code_points.push_back(next_code_point(candidate, pos));
    struct Wipe {
        std::u32string& s;
        ~Wipe() { OPENSSL_cleanse(s.data(), s.capacity() * sizeof(char32_t)); }
    } wipe{code_points};

    if (code_points.size() < kCharacterFloor) return "under the character floor";
    // This has to run before the sort, which loses track of which characters came first and last.
    if (is_white_space(code_points.front()) || is_white_space(code_points.back())) {
        return "leading or trailing whitespace";
    }
    std::sort(code_points.begin(), code_points.end());
    // After sorting, equal characters are neighbours, so unique yields the distinct count:
    // "aaaabbbbcccc" has 12 characters but only 3 distinct ones and is refused.
    if (std::unique(code_points.begin(), code_points.end()) - code_points.begin() < static_cast<std::ptrdiff_t>(kDistinctFloor)) {
        return "too few distinct characters";
    }
    SecretText lower = lower_each_code_point(candidate);
    if (blocklisted(as_view(lower))) return "on the blocklist";
    if (as_view(lower).find(kProductWord) != std::string_view::npos) return "contains the product name";
    if (email_local_part && !email_local_part->empty() && equals_ignoring_ascii_case(candidate, *email_local_part)) {
        return "equals the account email local part";
    }
    return std::nullopt;
}

}  // namespace zolvet::vault_core
