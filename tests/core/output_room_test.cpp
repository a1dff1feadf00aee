#include "core/output_room.h"

#include <gtest/gtest.h>

namespace zolvet {
namespace {

// No room from the high mark on and until the reader is back under the low
// one; each waiter runs once, when room comes back or the room opens.
TEST(OutputRoom, WaitersRunOnceWhenTheReaderCatchesUp) {
    OutputRoom room(100, 40);
    int early = 0;
    room.when_room([&] { ++early; });
    EXPECT_EQ(early, 1);  // room now: at once

    room.added(99);
    EXPECT_TRUE(room.has_room());
    room.added(1);
    EXPECT_FALSE(room.has_room());
    int woken = 0;
    room.when_room([&] { ++woken; });
    room.when_room([&] { ++woken; });
    room.taken(50);  // 50 left: above the low mark
    EXPECT_FALSE(room.has_room());
    EXPECT_EQ(woken, 0);
    room.taken(11);
    EXPECT_TRUE(room.has_room());
    EXPECT_EQ(woken, 2);
    room.taken(1000);  // more than was added is no underflow
    EXPECT_EQ(room.waiting_bytes(), 0u);
    EXPECT_EQ(woken, 2);
}

TEST(OutputRoom, OpeningReleasesEveryWaiterForGood) {
    OutputRoom room(10, 5);
    room.added(10);
    int woken = 0;
    room.when_room([&] { ++woken; });
    room.open();
    EXPECT_EQ(woken, 1);
    room.added(1000);
    EXPECT_TRUE(room.has_room());
    room.when_room([&] { ++woken; });
    EXPECT_EQ(woken, 2);
}

// A waiter may write at once (and so add bytes) without a deadlock.
TEST(OutputRoom, AWaiterMayAddAgain) {
    OutputRoom room(10, 5);
    room.added(10);
    room.when_room([&] { room.added(20); });
    room.taken(10);
    EXPECT_FALSE(room.has_room());
}

}  // namespace
}  // namespace zolvet
