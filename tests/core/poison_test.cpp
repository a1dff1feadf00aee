#include "core/poison.h"

#include <gtest/gtest.h>

namespace zolvet {
namespace {

TEST(Poisonable, HolderThatThrowsPoisonsTheLockForGood) {
    Poisonable<int> value("sync db lock poisoned", 1);
    EXPECT_THROW(
        {
            auto guard = value.lock();
            *guard = 2;
            throw std::runtime_error("midway");
        },
        std::runtime_error);
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            value.lock();
            FAIL() << "lock succeeded after a holder threw";
        } catch (const Error& e) {
            EXPECT_EQ(e.text(), "sync db lock poisoned");
        }
    }
    EXPECT_EQ(*value.lock_ignoring_poison(), 2);
}

TEST(Poisonable, NormalReleaseAndCatchingInsideDoNotPoison) {
    Poisonable<int> value("x poisoned", 0);
    {
        auto guard = value.lock();
        try {
            throw std::runtime_error("handled");
        } catch (const std::exception&) {
        }
        *guard = 5;
    }
    EXPECT_FALSE(value.is_poisoned());
    EXPECT_EQ(*value.lock(), 5);
}

}  // namespace
}  // namespace zolvet
