#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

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

}  // namespace
