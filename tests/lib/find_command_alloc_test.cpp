// Matching a command name must not allocate: count every global allocation
// made while names are looked up.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "lib/command_table.h"

namespace {
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace zolvet::lib {
namespace {

TEST(FindCommand, AllocatesNothing) {
    const std::string_view names[] = {"workspace_db_save_snapshot", "ws_send", "vault_unlock ", "", "nope_nope_nope"};
    long before = g_allocations.load();
    std::size_t found = 0;
    for (int round = 0; round < 1000; ++round) {
        for (auto n : names) found += find_command(n).has_value();
    }
    EXPECT_EQ(g_allocations.load() - before, 0);
    EXPECT_EQ(found, 2000u);
}

}  // namespace
}  // namespace zolvet::lib
