// The hash of the embedded asset table's perfect-hash map. Shared by the
// build-time table compiler and the run-time lookup, so both always agree.
#pragma once

#include <cstdint>
#include <string_view>

namespace zolvet::generated {

// The three parts a key's hash is split into: `bucket` picks a displacement
// pair, `f1` and `f2` combine with it into the entry index.
struct AssetHash {
    std::uint32_t bucket;
    std::uint32_t f1;
    std::uint32_t f2;
};

// FNV-1a over the key's bytes, seeded, then the SplitMix64 finaliser so every
// output bit depends on every input byte.
constexpr AssetHash asset_hash(std::string_view key, std::uint64_t seed) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;
    for (char c : key) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 31;
    return AssetHash{static_cast<std::uint32_t>(h >> 42), static_cast<std::uint32_t>((h >> 21) & 0x1fffff),
                     static_cast<std::uint32_t>(h & 0x1fffff)};
}

// The entry index of a hash under its bucket's displacement pair.
constexpr std::uint32_t asset_slot(const AssetHash& h, std::uint32_t d1, std::uint32_t d2,
                                   std::uint32_t entry_count) noexcept {
    return static_cast<std::uint32_t>(
        (static_cast<std::uint64_t>(h.f1) + static_cast<std::uint64_t>(d1) * h.f2 + d2) % entry_count);
}

}  // namespace zolvet::generated
