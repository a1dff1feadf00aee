/*
 * Gives each of n distinct keys its own slot out of exactly n. Keys are hashed with a seed and
 * grouped into buckets, and each bucket gets a displacement pair that sends its members to free
 * slots. If one bucket cannot be placed, the attempt is dropped and the next seed starts afresh.
 */
#include "generated/perfect_hash.h"

#include <algorithm>
#include <set>

#include "generated/asset_hash.h"

namespace zolvet::generated {
namespace {

constexpr std::size_t kKeysPerBucket = 5;

std::optional<PerfectHash> try_seed(const std::vector<std::string>& keys, std::uint64_t seed) {
    const std::size_t n = keys.size();
    // Rounded up: 11 keys give (11 + 4) / 5 = 3 buckets.
    const std::size_t bucket_count = std::max<std::size_t>(1, (n + kKeysPerBucket - 1) / kKeysPerBucket);
    std::vector<AssetHash> hashes;
    hashes.reserve(n);
    for (const auto& k : keys) hashes.push_back(asset_hash(k, seed));

    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].bucket % bucket_count].push_back(i);
    std::vector<std::size_t> by_size(bucket_count);
    for (std::size_t b = 0; b < bucket_count; ++b) by_size[b] = b;
    // Large buckets go first, while many slots are free, as they need several at once. The stable
    // sort keeps ties in index order, so the result is repeatable.
    std::stable_sort(by_size.begin(), by_size.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

    PerfectHash out;
    out.seed = seed;
    out.displacements.assign(bucket_count, {0, 0});
    constexpr std::size_t kFree = static_cast<std::size_t>(-1);
    out.order.assign(n, kFree);
    std::vector<std::uint32_t> slots;
    for (std::size_t b : by_size) {
        const auto& members = buckets[b];
        if (members.empty()) continue;
        bool placed = false;
        for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
            for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                slots.clear();
                bool fits = true;
                for (std::size_t i : members) {
                    std::uint32_t s = asset_slot(hashes[i], d1, d2, static_cast<std::uint32_t>(n));
                    // A slot may be taken by an earlier bucket or by another member in this same
                    // try. Nothing is written to order until the whole bucket fits.
                    if (out.order[s] != kFree || std::find(slots.begin(), slots.end(), s) != slots.end()) {
                        fits = false;
                        break;
                    }
                    slots.push_back(s);
                }
                if (!fits) continue;
                for (std::size_t j = 0; j < members.size(); ++j) out.order[slots[j]] = members[j];
                out.displacements[b] = {d1, d2};
                placed = true;
            }
        }
        if (!placed) return std::nullopt;
    }
    return out;
}

}  // namespace

std::optional<PerfectHash> build_perfect_hash(const std::vector<std::string>& keys) {
    // Equal keys hash alike under every seed, so the loop below would never end.
    if (std::set<std::string>(keys.begin(), keys.end()).size() != keys.size()) return std::nullopt;
    if (keys.empty()) return PerfectHash{};
    // A seed that fails leaves some bucket without a free displacement; the
    // next one almost always succeeds.
    for (std::uint64_t seed = 0x5a6f6c766574ULL;; ++seed) {
        if (auto ph = try_seed(keys, seed)) return ph;
    }
}

}  // namespace zolvet::generated
