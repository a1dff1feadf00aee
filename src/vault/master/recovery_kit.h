// The recovery kit a set-up hands to the user: twelve words drawn from the
// BIP-39 English list (the recovery phrase is the words joined by single
// spaces), the handle of the parked key material, and an estimate of one
// key derivation. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"

namespace zolvet::vault {

inline constexpr std::size_t kRecoveryWordCount = 12;

struct RecoveryKit {
    std::string handle;
    std::vector<std::string> words;
    std::uint32_t kdf_ms = 0;
};

// {handle, words, kdfMs}
Json to_json(const RecoveryKit& kit);

// Twelve independent draws (u32 from the system's generator, modulo the list
// length); a word may repeat, no checksum. Throws "bip39 wordlist corrupt
// (<n> words)" unless the list holds 2048 words, or "OS RNG failed: ...".
std::vector<std::string> generate_recovery_words();

// The estimate of one derivation from the time a set-up took to build both
// wraps (four derivations): elapsed / 4 in whole milliseconds, at least 1.
std::uint32_t kdf_ms_from_elapsed(std::chrono::steady_clock::duration elapsed);

}  // namespace zolvet::vault
