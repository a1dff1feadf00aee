/*
 * Runs a table of candidate passphrases through the rule check and compares the one rule text that
 * comes back, then checks the form of the built-in blocklist behind one of those rules. Several
 * rows break two rules at once, so the table fixes the order of the checks as well as their
 * limits. The second test checks that the words used in the table's blocklist rows are really in
 * the list, so those rows cannot pass by accident of a missing entry.
 */
#include "vault/crypto/passphrase_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace zolvet::vault_core {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(PassphraseRules, FirstBrokenRuleWins) {
    struct Case {
        std::string name;
        std::string candidate;
        // nullopt stands for a call without an account email; in the rule column it means that the
        // candidate is accepted.
        std::optional<std::string_view> local_part;
        std::optional<std::string_view> rule;
    };
    const std::string base = "Plum-Tractor-Seven";  // passes everything
    // Rows with two faults show the order. A blank plus 1024 letters is 1025 bytes and reports the
    // cap, not the whitespace. Twelve zeros have one distinct character and report that before the
    // blocklist. The cap counts bytes but the floor counts characters: eleven emoji take 44 bytes
    // and are still too short, while twelve two-byte letters pass.
    const Case cases[] = {
        {"passes", base, std::nullopt, std::nullopt},
        {"1024 bytes", repeat("abcdefgh", 128), std::nullopt, std::nullopt},
        {"1025 bytes", repeat("a", 1025), std::nullopt, "over the byte cap"},
        {"1025 bytes with blank", " " + repeat("ab", 512), std::nullopt, "over the byte cap"},
        {"twelve two-byte letters", "\u00e9\u00e8\u00ea\u00eb\u00e0\u00e2\u00e4\u00f4\u00f6\u00fb\u00fc\u00e7", std::nullopt, std::nullopt},
        {"eleven four-byte characters", repeat("\U0001F600", 6) + repeat("\U0001F601", 5), std::nullopt, "under the character floor"},
        {"eleven ASCII", "abcdefghijk", std::nullopt, "under the character floor"},
        {"trailing no-break space", base + "\u00a0", std::nullopt, "leading or trailing whitespace"},
        {"leading ideographic space", "\u3000" + base, std::nullopt, "leading or trailing whitespace"},
        {"leading tab", "\t" + base, std::nullopt, "leading or trailing whitespace"},
        {"inner blanks", "plum tractor seven", std::nullopt, std::nullopt},
        {"four distinct letters", "abcdabcdabcd", std::nullopt, "too few distinct characters"},
        {"five distinct letters", "abcdeabcdeab", std::nullopt, std::nullopt},
        {"four letters in both cases", "wxyzWXYZwxyz", std::nullopt, std::nullopt},
        {"blocklisted, upper case", "ZXCVBNMASDFGHJKL", std::nullopt, "on the blocklist"},
        {"blocklisted digits", "000000000000", std::nullopt, "too few distinct characters"},
        {"blocklisted word and year", "According1987", std::nullopt, "on the blocklist"},
        {"word and year", "Manchester1987", std::nullopt, "on the blocklist"},
        {"word and digit run", "blueberry1234", std::nullopt, "on the blocklist"},
        {"common password and digit run", "password1234", std::nullopt, "on the blocklist"},
        {"word and digits, then a letter", "manchester1987x", std::nullopt, std::nullopt},
        {"digits, then a word", "1987manchester", std::nullopt, std::nullopt},
        {"entry with one more character", "1qaz2wsx3edc4rfv5tgb6yhn7ujmx", std::nullopt, std::nullopt},
        {"entry with one more character in front", "x1qaz2wsx3edc4rfv", std::nullopt, std::nullopt},
        {"blocklisted with trailing blank", "zxcvbnmasdfghjkl ", std::nullopt, "leading or trailing whitespace"},
        {"product name", "my ZOLVET vault 42", std::nullopt, "contains the product name"},
        {"product name in mixed case", "xxZoLvEt-yy-12", std::nullopt, "contains the product name"},
        {"email local part, other case", "Ana.Lovelace.1815", "ana.lovelace.1815", "equals the account email local part"},
        {"email local part, one byte differs", "Ana.Lovelace.1815", "ana.lovelace_1815", std::nullopt},
        {"email local part, longer", "Ana.Lovelace.18150", "ana.lovelace.1815", std::nullopt},
        {"empty local part", base, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(passphrase_rule_violation(c.candidate, c.local_part), c.rule);
    }
}

TEST(PassphraseBlocklist, BuiltInListHasItsForm) {
    const WordSet& list = passphrase_blocklist();
    EXPECT_GT(list.size(), 10000u);
    std::size_t long_entries = 0;
    for (std::string_view e : list) {
        // ASSERT ends the test at the first bad entry, so a damaged list does not print thousands
        // of failures.
        ASSERT_GE(e.size(), 5u) << e;
        ASSERT_LE(e.size(), 50u) << e;
        // Bytes from 0x80 up fail whether char is signed or not: as negative values they are below
        // the blank, as positive ones above the tilde.
        ASSERT_TRUE(std::none_of(e.begin(), e.end(), [](char c) {
            return c <= ' ' || c > '~' || (c >= 'A' && c <= 'Z');
        })) << e;
        // Twelve is the character floor, so a shorter entry can match only through the digit rule.
        if (e.size() >= 12) ++long_entries;
    }
    // Words and names are listed once; the digit rule covers them with a year or digits appended.
    EXPECT_GT(long_entries, 1000u);
    for (std::string_view family : {"000000000000", "zxcvbnmasdfghjkl", "according", "password", "manchester", "blueberry"}) {
        EXPECT_TRUE(list.contains(family)) << family;
    }
    // Both calls must return the same object, not a list built anew for each call.
    EXPECT_EQ(&list, &passphrase_blocklist());
}

}  // namespace
}  // namespace zolvet::vault_core
