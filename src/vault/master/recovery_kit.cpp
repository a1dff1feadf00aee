/*
 * Draws the words of a recovery phrase from the BIP-39 list and turns a set-up's elapsed time into
 * an estimate per derivation. The list is split into lines on first use and kept for later calls.
 * generate_recovery_words checks its length before drawing, since the draw relies on it.
 */
#include "vault/master/recovery_kit.h"

#include <array>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "core/error.h"
#include "core/word_list.h"
#include "vault/crypto/wire.h"

namespace zolvet::vault {
namespace {

// The list in its order (the word set has none), built once.
const std::vector<std::string_view>& ordered_words() {
    static const std::vector<std::string_view> words = [] {
        std::vector<std::string_view> out;
        std::string_view text = bip39_english_text();
        while (!text.empty()) {
            // Without a final newline, find gives npos and substr takes the rest, so the last word
            // is still added before the loop ends.
            std::size_t end = text.find('\n');
            std::string_view line = text.substr(0, end);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (!line.empty()) out.push_back(line);
            if (end == std::string_view::npos) break;
            text.remove_prefix(end + 1);
        }
        return out;
    }();
    return words;
}

}  // namespace

Json to_json(const RecoveryKit& kit) {
    Json out = Json::object();
    out["handle"] = kit.handle;
    out["words"] = kit.words;
    out["kdfMs"] = kit.kdf_ms;
    return out;
}

std::vector<std::string> generate_recovery_words() {
    const auto& list = ordered_words();
    if (list.size() != 2048) throw Error(fmt::format("bip39 wordlist corrupt ({} words)", list.size()));
    std::array<std::uint32_t, kRecoveryWordCount> draws{};
    vault_core::fill_random(std::as_writable_bytes(std::span(draws)));
    std::vector<std::string> words;
    words.reserve(kRecoveryWordCount);
    // 2,048 divides 2^32, so the modulo favours no word; a draw of 5,000 picks index 904.
    for (std::uint32_t draw : draws) words.emplace_back(list[draw % list.size()]);
    draws.fill(0);
    return words;
}

std::uint32_t kdf_ms_from_elapsed(std::chrono::steady_clock::duration elapsed) {
    // 1,003 ms gives 250; 3 ms gives 0, which the next line raises to 1.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 4;
    if (ms < 1) return 1;
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    return ms > kMax ? kMax : static_cast<std::uint32_t>(ms);
}

}  // namespace zolvet::vault
