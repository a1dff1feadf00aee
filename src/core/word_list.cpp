/*
 * Cuts text into lines as string views and collects them in hash sets without copying a byte. Two
 * readers share one line loop and differ in what they do to a line before inserting it. The
 * embedded word list goes through the stricter of the two, once, on the first call that asks for
 * the set.
 */
#include "core/word_list.h"

namespace zolvet::embedded {
extern const std::string_view bip39_english;
}

namespace zolvet {
namespace {

template <class F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // The CR goes only together with a line feed, so "a\r\nb\r" gives "a" and "b\r".
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        f(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

void split_word_list(std::string_view text, WordSet& out) {
    for_each_line(text, [&](std::string_view line) {
        if (!line.empty()) out.insert(line);
    });
}

void read_blocklist_lines(std::string_view text, WordSet& out) {
    for_each_line(text, [&](std::string_view line) {
        while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
        while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
        // Tested after trimming, so an indented "#" line is skipped too, while a "#" further on
        // stays part of the entry.
        if (line.empty() || line.front() == '#') return;
        out.insert(line);
    });
}

std::string_view bip39_english_text() { return embedded::bip39_english; }

const WordSet& recovery_word_set() {
    // A function-local static is built once, and concurrent first callers wait.
    static const WordSet words = [] {
        WordSet set;
        set.reserve(2048);
        split_word_list(embedded::bip39_english, set);
        return set;
    }();
    return words;
}

}  // namespace zolvet
