// Whether the memory at an address was advised for huge pages: the "hg"
// flag of the mapping holding it in /proc/self/smaps.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace zolvet::test {

// False where the kernel has no transparent huge pages: there is nothing to advise.
inline bool kernel_has_huge_pages() {
    struct stat st{};
    return ::stat("/sys/kernel/mm/transparent_hugepage", &st) == 0;
}

inline bool huge_pages_advised(const void* p) {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    std::ifstream smaps("/proc/self/smaps");
    std::string row;
    bool inside = false;
    while (std::getline(smaps, row)) {
        unsigned long begin = 0;
        unsigned long end = 0;
        char dash = 0;
        std::istringstream head(row);
        if (head >> std::hex >> begin >> dash >> end && dash == '-' && row.find(':') > row.find(' ')) {
            inside = begin <= at && at < end;
            continue;
        }
        if (inside && row.starts_with("VmFlags:")) return (row + " ").find(" hg ") != std::string::npos;
    }
    return false;
}

}  // namespace zolvet::test
