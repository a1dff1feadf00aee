// Process-wide word sets, each built once on first use.
#pragma once

#include <string_view>
#include <unordered_set>

namespace zolvet {

// Exact, case-sensitive membership; the views point into built-in text.
using WordSet = std::unordered_set<std::string_view>;

// Inserts every non-empty line (a CR before the LF is dropped; no trimming).
void split_word_list(std::string_view text, WordSet& out);

// Inserts every line that is not empty after trimming and does not begin with
// "#", trimmed. The views point into `text`, which must outlive the set.
void read_blocklist_lines(std::string_view text, WordSet& out);

// The 2,048 words of the BIP-39 English list, built on first use.
const WordSet& recovery_word_set();

// The built-in BIP-39 English list: 13,116 bytes, one word per line.
std::string_view bip39_english_text();

}  // namespace zolvet
