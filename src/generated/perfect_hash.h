// Builds the displacement table of a perfect-hash map over a fixed key set
// (hash, displace and compress). Used by the build-time asset table compiler
// and by tests and benchmarks that build tables of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zolvet::generated {

struct PerfectHash {
    std::uint64_t seed = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> displacements;
    // order[slot] is the index into the caller's key list of the key stored
    // at that slot.
    std::vector<std::size_t> order;
};

// nullopt only for duplicate keys. Five keys per bucket on average.
std::optional<PerfectHash> build_perfect_hash(const std::vector<std::string>& keys);

}  // namespace zolvet::generated
