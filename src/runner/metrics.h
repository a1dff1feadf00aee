// Memory and processor use of the program, its children and its web views.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "platform/process_table.h"

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::runner {

std::string process_category(std::string_view name);
bool is_selected_name(std::string_view lowered_name);

// round(x * 100) / 100, halves away from zero, in the value's own width.
double round2(double x);
float round2(float x);

// A float as the JSON number of its shortest f32 text (0.1f is 0.1, never
// 0.10000000149011612).
Json f32_json(float x);

struct MetricsInput {
    std::vector<platform::ProcessSample> processes;
    std::vector<float> cpu_percent;  // one per process
    std::uint32_t own_pid = 0;
    std::uint64_t uptime_sec = 0;
};
Json build_metrics_report(const MetricsInput& input);

void register_metrics_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::runner
