// One pass over the machine's processes: id, parent, name, resident memory
// and the processor time used so far, with the process's start time so that
// a reused id is not mistaken for the process it replaced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zolvet::platform {

struct ProcessSample {
    std::uint32_t pid = 0;
    std::optional<std::uint32_t> parent;
    std::string name;  // file name of the executable, else the kernel's short name
    std::uint64_t memory_bytes = 0;
    std::uint64_t start_ticks = 0;  // since boot, in clock ticks
    std::uint64_t cpu_ticks = 0;    // user + system time, in clock ticks
};

// Every process that could be read; one that ends meanwhile is left out.
std::vector<ProcessSample> read_process_table();

// Clock ticks per second of the tick figures above.
std::uint64_t clock_ticks_per_second();

// Seconds since boot (CLOCK_BOOTTIME), the scale of start_ticks.
double seconds_since_boot();

}  // namespace zolvet::platform
