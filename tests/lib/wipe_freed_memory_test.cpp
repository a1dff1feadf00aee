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

#include <malloc.h>
#include <sys/uio.h>
#include <unistd.h>

#include "lib/wipe_freed_memory.h"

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
// doubling when `step` is 0) and answers the bytes realloc had to copy out
// of the blocks it moved (a block remapped by mremap has moved no byte).
// Stops once that passes `give_up`, so a quadratic growth fails quickly
// instead of running for minutes. Checks the last byte of every step
// survived.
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
    // Other threads growing at the same time count into the same total.
    const std::size_t copied_before = zolvet::lib::realloc_copied_bytes_for_test();
    while (size < final_size && out.copied <= give_up) {
        const std::size_t next = step ? size + step : size * 2;
        auto* grown = static_cast<unsigned char*>(std::realloc(block, next));
        if (!grown) break;
        out.copied = zolvet::lib::realloc_copied_bytes_for_test() - copied_before;
        out.intact = out.intact && grown[size - 1] == pattern(size);
        block = grown;
        size = next;
        block[size - 1] = pattern(size);
    }
    std::free(block);
    return out;
}

// A large block handed back to glibc raises its mmap threshold (up to
// 32 MiB), so the multi-MiB blocks malloc hands out afterwards sit on the
// heap.
void free_a_large_block() {
    auto* large = static_cast<unsigned char*>(std::malloc(24u << 20));
    ASSERT_NE(large, nullptr);
    std::memset(large, 1, 24u << 20);
    std::free(large);
}

struct GrowthCase {
    std::string_view name;
    std::size_t step;  // 0: doubling
    bool after_large_free;
    int threads;
};
constexpr GrowthCase kGrowthCases[] = {
    {"1,000-byte steps", 1000, false, 1},
    {"1,000-byte steps after a large free", 1000, true, 1},
    {"64-byte steps after a large free", 64, true, 1},
    {"doubling after a large free", 0, true, 1},
    {"1,000-byte steps in two threads at once", 1000, true, 2},
};

// Runs one case's growth to `final_size` in each of its threads.
[[maybe_unused]] std::vector<Growth> run_growth(const GrowthCase& c, std::size_t final_size, std::size_t give_up) {
    if (c.after_large_free) free_a_large_block();
    std::vector<Growth> results(static_cast<std::size_t>(c.threads));
    {
        std::vector<std::jthread> threads;
        for (auto& result : results)
            threads.emplace_back([&result, &c, final_size, give_up] { result = grow(c.step, final_size, give_up); });
    }
    return results;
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
    for (const GrowthCase& c : kGrowthCases) {
        SCOPED_TRACE(c.name);
        const std::size_t bound = kBound * static_cast<std::size_t>(c.threads);
        for (const Growth& result : run_growth(c, kFinal, bound)) {
            EXPECT_LE(result.copied, bound);
            EXPECT_TRUE(result.intact);
        }
    }
#endif
}

// glibc grows a mapped block by mremap, which moves pages and copies none;
// once a growing block is large (past 128 KiB), growth further on copies
// nothing, whatever was freed before, so the copies do not grow with the
// final size at all.
TEST(WipeFreedMemory, ReallocGrowthPastTheMappedSizeCopiesNoMore) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's own realloc is in charge";
#else
    constexpr std::size_t kFinal = 24u << 20;
    // The copies below 128 KiB with room to grow (half again at each move),
    // for every thread that grows at the same time.
    constexpr std::size_t kBelowMapped = 1u << 20;
    for (const GrowthCase& c : kGrowthCases) {
        SCOPED_TRACE(c.name);
        for (const Growth& result : run_growth(c, kFinal, kBelowMapped)) {
            EXPECT_LE(result.copied, kBelowMapped);
            EXPECT_TRUE(result.intact);
        }
    }
#endif
}

// What is left of the secret in [start, start + size): the 8-byte words that
// still hold it. Reads through the kernel, so a range no longer mapped (a
// block unmapped or remapped elsewhere) reads as nothing left, and makes no
// allocation while it reads.
constexpr std::uint64_t kSecret = 0x5ec2e75ec2e75ec2ULL;
void write_secret(unsigned char* start, std::size_t size) {
    for (std::size_t i = 0; i + 8 <= size; i += 8) std::memcpy(start + i, &kSecret, 8);
}
std::size_t secret_words_left(std::uintptr_t start, std::size_t size) {
    constexpr std::size_t kPage = 4096;
    static std::uint64_t page[kPage / 8];
    std::size_t left = 0;
    for (std::uintptr_t at = start & ~std::uintptr_t{7}; at < start + size;) {
        const std::size_t piece = std::min<std::size_t>(kPage - at % kPage, start + size - at);
        iovec local{page, piece};
        iovec remote{reinterpret_cast<void*>(at), piece};
        const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        for (ssize_t i = 0; i + 8 <= got; i += 8) left += page[i / 8] == kSecret;
        at += piece;
    }
    return left;
}

// A freed block, the block a realloc moved away from, and the part a
// shrinking realloc gives back hold none of the secret they held, on the
// heap or in a mapping; so does every place a block grown step by step
// lived in.
TEST(WipeFreedMemory, FreedAndMovedFromBlocksKeepNoSecret) {
    struct Case {
        std::string_view name;
        std::size_t from, to;  // to == 0: freed, not reallocated
    };
    const Case cases[] = {
        {"small block freed", 48, 0},
        {"heap block freed", 8 << 10, 0},
        {"large block freed", 4 << 20, 0},
        {"small block moved", 200, 4000},
        {"heap block moved to a mapping", 64 << 10, 8 << 20},
        {"mapped block grown", 1 << 20, 16 << 20},
        {"heap block shrunk", 64 << 10, 1 << 10},
        {"mapped block shrunk", 4 << 20, 64 << 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* block = static_cast<unsigned char*>(std::malloc(c.from));
        ASSERT_NE(block, nullptr);
        const std::size_t usable = malloc_usable_size(block);
        write_secret(block, usable);
        const auto old_start = reinterpret_cast<std::uintptr_t>(block);
        if (c.to == 0) {
            std::free(block);
            EXPECT_EQ(secret_words_left(old_start, usable), 0u);
            continue;
        }
        auto* moved = static_cast<unsigned char*>(std::realloc(block, c.to));
        ASSERT_NE(moved, nullptr);
        const auto new_start = reinterpret_cast<std::uintptr_t>(moved);
        const std::size_t kept = std::min(c.from, c.to);
        // Only the block may still hold the secret, wherever it is now: the
        // old place when it moved, else the part it gave back, holds none.
        const std::size_t now_usable = malloc_usable_size(moved);
        std::size_t outside = 0;
        if (new_start != old_start) {
            outside = secret_words_left(old_start, usable);
        } else if (now_usable < usable) {
            outside = secret_words_left(old_start + now_usable, usable - now_usable);
        }
        EXPECT_EQ(outside, 0u);
        EXPECT_EQ(secret_words_left(new_start, kept), kept / 8);
        std::free(moved);
        EXPECT_EQ(secret_words_left(new_start, kept), 0u);
    }
}

TEST(WipeFreedMemory, BlockGrownStepByStepLeavesNoSecretWhereItLived) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's realloc moves the block at every step.
    constexpr std::size_t kGrownTo = 256u << 10;
#else
    // Past the size where a growing block is mapped.
    constexpr std::size_t kGrownTo = 2u << 20;
#endif
    struct Case {
        std::string_view name;
        std::size_t step;  // 0: doubling
    };
    const Case cases[] = {{"1,000-byte steps", 1000}, {"doubling", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Place {
            std::uintptr_t start;
            std::size_t size;
        };
        std::vector<Place> places;
        places.reserve(4096);
        std::size_t size = c.step ? c.step : 1024;
        auto* block = static_cast<unsigned char*>(std::malloc(size));
        ASSERT_NE(block, nullptr);
        write_secret(block, size);
        places.push_back({reinterpret_cast<std::uintptr_t>(block), size});
        while (size < kGrownTo) {
            const std::size_t next = c.step ? size + c.step : size * 2;
            auto* grown = static_cast<unsigned char*>(std::realloc(block, next));
            ASSERT_NE(grown, nullptr);
            if (grown != block) places.push_back({reinterpret_cast<std::uintptr_t>(grown), next});
            places.back().size = next;
            block = grown;
            write_secret(block + size / 8 * 8, next - size / 8 * 8);
            size = next;
        }
        std::free(block);
        std::size_t left = 0;
        for (const Place& place : places) left += secret_words_left(place.start, place.size);
        EXPECT_EQ(left, 0u);
    }
}

}  // namespace
