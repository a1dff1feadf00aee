#include "core/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace zolvet {
namespace {

constexpr std::uintptr_t kHugePage = 2 * 1024 * 1024;
// Below this, a buffer's faults are too few to matter, and advising a part
// of a heap arena would only split its mapping for nothing.
constexpr std::size_t kWorthIt = 4 * kHugePage;

}  // namespace

void prefer_huge_pages(void* p, std::size_t size) {
    if (size < kWorthIt) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
    if (last <= first) return;
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace zolvet
