/*
 * Covers two ways to reach a running query: a registry whose entries end with the guard that
 * registering returns, and a stop signal that calls its present listeners.
 */
#include "db/common/query_registry.h"

#include <gtest/gtest.h>

namespace zolvet::db_common {
namespace {

TEST(RunningQueries, GuardRemovesItsEntryAndLaterRegistrationsReplace) {
    // An empty or absent query id gives no key, so such a query cannot be looked up.
    EXPECT_EQ(query_key("ext", std::string("q")), std::string("ext\x1Fq"));
    EXPECT_FALSE(query_key("ext", std::string()));
    EXPECT_FALSE(query_key("ext", std::nullopt));
    {
        auto first = register_running_query(*query_key("ext", "q"), "conn-a", 11);
        auto found = lookup_running_query("ext", "q");
        ASSERT_TRUE(found);
        EXPECT_EQ(found->conn_id, "conn-a");
        EXPECT_EQ(found->server_connection_id, 11);
        // Replaces the entry while the first guard still lives.
        auto second = register_running_query(*query_key("ext", "q"), "conn-b", -5);
        EXPECT_EQ(lookup_running_query("ext", "q")->server_connection_id, -5);
        EXPECT_FALSE(lookup_running_query("other", "q"));
        EXPECT_FALSE(lookup_running_query("ext", ""));
    }
    EXPECT_FALSE(lookup_running_query("ext", "q"));
}

TEST(StopSignals, FiringWakesOnlyPresentListeners) {
    StopSignal signal;
    int woken = 0;
    signal.fire();  // not remembered
    auto id = signal.listen([&] { ++woken; });
    signal.listen([&] { woken += 10; });
    signal.fire();
    EXPECT_EQ(woken, 11);
    signal.unlisten(id);
    signal.fire();
    // The first listener is gone, so this firing adds only 10 to 11.
    EXPECT_EQ(woken, 21);
}

}  // namespace
}  // namespace zolvet::db_common
