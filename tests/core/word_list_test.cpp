/*
 * Checks the set of recovery words, which is built on demand and shared, and two parsers that add
 * lines of text to a WordSet.
 */
#include "core/word_list.h"

#include <gtest/gtest.h>

#include <thread>

namespace zolvet {
namespace {

TEST(RecoveryWordSet, HoldsTheBip39EnglishList) {
    EXPECT_EQ(bip39_english_text().size(), 13116u);
    const WordSet& words = recovery_word_set();
    EXPECT_EQ(words.size(), 2048u);
    EXPECT_TRUE(words.count("abandon"));
    EXPECT_TRUE(words.count("zoo"));
    EXPECT_FALSE(words.count("Abandon"));
    EXPECT_FALSE(words.count("zoo "));
}

TEST(RecoveryWordSet, ConcurrentFirstUseBuildsOnce) {
    // Each thread writes only its own slot and is joined before the comparison, so no lock is
    // needed.
    const WordSet* seen[4] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = &recovery_word_set(); });
    for (auto& t : threads) t.join();
    for (auto* s : seen) EXPECT_EQ(s, seen[0]);
}

TEST(SplitWordList, DropsCrSkipsEmptyKeepsLastLine) {
    WordSet set;
    split_word_list("a\r\n\nb", set);
    EXPECT_EQ(set, (WordSet{"a", "b"}));
}

TEST(ReadBlocklistLines, TrimsAndSkipsComments) {
    WordSet set;
    // Trimming comes before the comment check, so the indented # line is dropped too.
    read_blocklist_lines("# comment\n  password1 \n\n   \n #indented comment\nqwerty\nqwerty\n", set);
    EXPECT_EQ(set, (WordSet{"password1", "qwerty"}));
}

}  // namespace
}  // namespace zolvet
