#include "core/poison.h"

#include <gtest/gtest.h>

#include <stdexcept>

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

// A user's failure is not a fault: a holder that throws an Error (or a type
// made from it) leaves the lock usable; a fault thrown from inside a catch
// block of an Error, or after an Error was made and dropped, still poisons.
TEST(Poisonable, OnlyFaultsPoisonNotUserErrors) {
    struct Derived : Error {
        using Error::Error;
    };
    auto hold_and_throw = [](Poisonable<int>& value, auto&& thrower) {
        try {
            auto guard = value.lock();
            *guard += 1;
            thrower();
        } catch (...) {
        }
    };
    {
        Poisonable<int> value("p", 0);
        hold_and_throw(value, [] { throw Error("Title must not be empty"); });
        hold_and_throw(value, [] { throw Derived("derived"); });
        hold_and_throw(value, [] {
            Error named("copied when thrown");
            throw named;
        });
        EXPECT_FALSE(value.is_poisoned());
        EXPECT_EQ(*value.lock(), 3);
    }
    {
        Poisonable<int> value("p", 0);
        hold_and_throw(value, [] {
            try {
                throw Error("first");
            } catch (const Error&) {
                throw std::runtime_error("fault while handling it");
            }
        });
        EXPECT_TRUE(value.is_poisoned());
    }
    {
        Poisonable<int> value("p", 0);
        hold_and_throw(value, [] {
            { Error gone("made and dropped"); }
            throw std::out_of_range("fault");
        });
        EXPECT_TRUE(value.is_poisoned());
    }
}

}  // namespace
}  // namespace zolvet
