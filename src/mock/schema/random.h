// The calling thread's random-number generator for mock data: every pick is
// uniform and unbiased. Each thread seeds its own engine from the system's
// generator on first use, so concurrent callers share nothing.
#pragma once

#include <cstdint>
#include <random>

namespace zolvet::schema_mock {

std::mt19937_64& thread_engine();

// An integer from `low` to `high`, both included.
std::int64_t random_int(std::int64_t low, std::int64_t high);

// Makes the calling thread's draws repeatable.
void seed_for_test(std::uint64_t seed);

}  // namespace zolvet::schema_mock
