#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

namespace {

unsigned char pattern(std::size_t i) { return static_cast<unsigned char>(i * 31 + 7); }

// The program's free wipes a block: a realloc that let go of the old block
// before copying it out would hand back zeros.
TEST(WipeFreedMemory, ReallocKeepsEveryByteItMoves) {
    struct Case {
        std::size_t from, to;
    };
    const Case cases[] = {{16, 4096},        {4096, 16},   {100, 100},          {24, 1 << 20},
                          {1 << 20, 8 << 20}, {8 << 20, 64}, {3 << 20, 2 << 20}, {1, 2}};
    for (const auto [from, to] : cases) {
        auto* block = static_cast<unsigned char*>(std::malloc(from));
        ASSERT_NE(block, nullptr);
        for (std::size_t i = 0; i < from; ++i) block[i] = pattern(i);
        block = static_cast<unsigned char*>(std::realloc(block, to));
        ASSERT_NE(block, nullptr);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < std::min(from, to); ++i) wrong += block[i] != pattern(i);
        EXPECT_EQ(wrong, 0u) << from << " -> " << to;
        std::free(block);
    }
}

TEST(WipeFreedMemory, ReallocarrayKeepsTheBlockOnAnOverflowingProduct) {
    auto* block = static_cast<unsigned char*>(std::malloc(64));
    ASSERT_NE(block, nullptr);
    for (std::size_t i = 0; i < 64; ++i) block[i] = pattern(i);
#if !defined(__SANITIZE_ADDRESS__)  // AddressSanitizer's own reallocarray stops the program there
    errno = 0;
    EXPECT_EQ(reallocarray(block, SIZE_MAX / 2, 4), nullptr);
    EXPECT_EQ(errno, ENOMEM);
#endif
    block = static_cast<unsigned char*>(reallocarray(block, 32, 4));
    ASSERT_NE(block, nullptr);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < 64; ++i) wrong += block[i] != pattern(i);
    EXPECT_EQ(wrong, 0u);
    std::free(block);
}

// Grows one block from `step` to `final_size` in steps of `step` bytes (or
// doubling when `step` is 0) and answers the bytes realloc had to carry
// over when it moved the block. Stops once that passes `give_up`, so a
// quadratic growth fails quickly instead of running for minutes. Checks the
// last byte of every step survived.
struct Growth {
    std::size_t copied = 0;
    bool intact = true;
};
Growth grow(std::size_t step, std::size_t final_size, std::size_t give_up) {
    Growth out;
    std::size_t size = step ? step : 1024;
    auto* block = static_cast<unsigned char*>(std::malloc(size));
    if (!block) return {SIZE_MAX, false};
    block[size - 1] = pattern(size);
    while (size < final_size && out.copied <= give_up) {
        const std::size_t next = step ? size + step : size * 2;
        auto* grown = static_cast<unsigned char*>(std::realloc(block, next));
        if (!grown) break;
        if (grown != block) out.copied += size;
        out.intact = out.intact && grown[size - 1] == pattern(size);
        block = grown;
        size = next;
        block[size - 1] = pattern(size);
    }
    std::free(block);
    return out;
}

// A large block handed back to glibc raises its mmap threshold (up to
// 32 MiB), so the multi-MiB blocks grown afterwards sit on the heap.
void free_a_large_block() {
    auto* large = static_cast<unsigned char*>(std::malloc(24u << 20));
    ASSERT_NE(large, nullptr);
    std::memset(large, 1, 24u << 20);
    std::free(large);
}

// A buffer grown in small steps (a mail header unfolded 1,000 bytes at a
// time) must not be copied whole on every step: the copies stay linear in
// its final size, like glibc's own growth.
TEST(WipeFreedMemory, ReallocGrowthCopiesLinearInTheFinalSize) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's own realloc is in charge";
#else
    constexpr std::size_t kFinal = 6u << 20;
    constexpr std::size_t kBound = 4 * kFinal;
    struct Case {
        std::string_view name;
        std::size_t step;  // 0: doubling
        bool after_large_free;
        int threads;
    };
    const Case cases[] = {
        {"1,000-byte steps", 1000, false, 1},
        {"1,000-byte steps after a large free", 1000, true, 1},
        {"64-byte steps after a large free", 64, true, 1},
        {"doubling after a large free", 0, true, 1},
        {"1,000-byte steps in two threads at once", 1000, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.after_large_free) free_a_large_block();
        std::vector<Growth> results(static_cast<std::size_t>(c.threads));
        {
            std::vector<std::jthread> threads;
            for (auto& result : results)
                threads.emplace_back([&result, &c] { result = grow(c.step, kFinal, kBound); });
        }
        for (const Growth& result : results) {
            EXPECT_LE(result.copied, kBound);
            EXPECT_TRUE(result.intact);
        }
    }
#endif
}

}  // namespace
