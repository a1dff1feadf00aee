/*
 * Draws integers from one Mersenne Twister engine per thread, which reseeding resets in place.
 */
#include "mock/schema/random.h"

#include "core/uuid.h"

namespace zolvet::schema_mock {

std::mt19937_64& thread_engine() {
    thread_local std::mt19937_64 engine = [] {
        std::uint64_t seed = 0;
        random_bytes(&seed, sizeof seed);
        return std::mt19937_64(seed);
    }();
    return engine;
}

std::int64_t random_int(std::int64_t low, std::int64_t high) {
    // `low` must not exceed `high`, which the distribution requires; equal bounds give that one
    // value.
    std::uniform_int_distribution<std::int64_t> pick(low, high);
    return pick(thread_engine());
}

void seed_for_test(std::uint64_t seed) { thread_engine().seed(seed); }

}  // namespace zolvet::schema_mock
