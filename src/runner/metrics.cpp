/*
 * Reports the CPU and memory use of this program and the processes related to it. Each request
 * reads the process table, has one shared CpuSampler turn CPU ticks into percentages, and passes
 * both lists to build_metrics_report, which pairs them by index. The sampler remembers the
 * previous request, so sampling has to use the very table that is reported. The report builder
 * itself keeps no state and works from its input alone.
 */
#include "runner/metrics.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>

#include "core/utf8.h"
#include "lib/dispatcher.h"

namespace zolvet::runner {
namespace {

std::string lower(std::string_view name) {
    // Names are compared with ASCII case folding; other bytes pass through.
    std::string out(name);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The CPU figure of a process is the share of one CPU since this facility
// last sampled the same process (its id and start time), or since the
// process started when it is new to us.
class CpuSampler {
public:
    // Returns one figure per process, in input order. A process with 3.0 CPU seconds at time 100
    // and 4.0 at time 102 gets 1.0 / 2 * 100 = 50 percent; several busy threads can push it above
    // 100. A span or use that is not positive gives 0, which also avoids dividing by zero.
    std::vector<float> sample(const std::vector<platform::ProcessSample>& processes) {
        const double now = platform::seconds_since_boot();
        const double hz = static_cast<double>(platform::clock_ticks_per_second());
        std::lock_guard<std::mutex> lock(mu_);
        std::map<Key, Seen> next;
        std::vector<float> out;
        out.reserve(processes.size());
        for (const auto& p : processes) {
            Key key{p.pid, p.start_ticks};
            double cpu_seconds = static_cast<double>(p.cpu_ticks) / hz;
            double since = static_cast<double>(p.start_ticks) / hz;
            double used = cpu_seconds;
            if (auto it = seen_.find(key); it != seen_.end()) {
                since = it->second.at;
                used = cpu_seconds - it->second.cpu_seconds;
            }
            double span = now - since;
            float percent = span > 0 && used > 0 ? static_cast<float>(used / span * 100.0) : 0.0f;
            out.push_back(percent);
            next.emplace(key, Seen{now, cpu_seconds});
        }
        // Replacing the map instead of adding to it forgets processes that have ended, so it does
        // not grow over time.
        seen_ = std::move(next);
        return out;
    }

private:
    // The start time keeps a reused pid from being measured against the figures of the process
    // that had it before.
    struct Key {
        std::uint32_t pid;
        std::uint64_t start;
        bool operator<(const Key& o) const { return pid != o.pid ? pid < o.pid : start < o.start; }
    };
    struct Seen {
        double at;
        double cpu_seconds;
    };
    std::mutex mu_;
    std::map<Key, Seen> seen_;
};

// One instance serves all requests, so the interval measured runs from the last request of any
// caller.
CpuSampler& cpu_sampler() {
    static CpuSampler sampler;
    return sampler;
}

std::uint64_t uptime_since_first_report() {
    static const auto start = std::chrono::steady_clock::now();
    auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

constexpr double kMiB = 1'048'576.0;

}  // namespace

// The order of the tests decides: "zolvet-gpu" is GPU rather than App, and "WebKitNetworkProcess"
// passes the browser test and ends as Network.
std::string process_category(std::string_view name) {
    std::string n = lower(name);
    if (contains(n, "gpu")) return "GPU";
    if (contains(n, "utility")) return "Utility";
    if (contains(n, "renderer") || contains(n, "webview") || contains(n, "msedge") ||
        contains(n, "webkitwebprocess")) {
        return "Browser";
    }
    if (contains(n, "network")) return "Network";
    if (contains(n, "tab")) return "Tab";
    if (contains(n, "zolvet")) return "App";
    if (contains(n, "app.exe")) return "App";
    return "Other";
}

// Expects a name already in lower case, as build_metrics_report passes it.
bool is_selected_name(std::string_view n) {
    // The web view here is WebKitGTK, whose helper processes are named
    // WebKit*Process.
    return contains(n, "webview") || contains(n, "webkit") || contains(n, "msedge") || contains(n, "zolvet");
}

double round2(double x) { return std::round(x * 100.0) / 100.0; }
float round2(float x) { return std::round(x * 100.0f) / 100.0f; }

// Goes through the shortest decimal text of the float, so 0.1f is reported as 0.1; a direct
// conversion to double would show 0.10000000149011612.
Json f32_json(float x) {
    char text[64];
    auto [end, ec] = std::to_chars(text, text + sizeof text, x);
    double value = 0;
    std::from_chars(text, end, value);
    return value;
}

Json build_metrics_report(const MetricsInput& in) {
    Json app = Json::object();
    float own_cpu = 0.0f;
    double own_mb = 0.0;
    struct Entry {
        std::uint32_t pid;
        std::string name;
        std::string category;
        double memory_mb;
        float cpu;
    };
    std::vector<Entry> entries;
    double total_mb = 0.0;
    float total_cpu = 0.0f;
    for (std::size_t i = 0; i < in.processes.size(); ++i) {
        const auto& p = in.processes[i];
        float cpu = i < in.cpu_percent.size() ? in.cpu_percent[i] : 0.0f;
        double mb = static_cast<double>(p.memory_bytes) / kMiB;
        // The program's own figures are kept unrounded, and stay 0 if its pid is not in the table.
        if (p.pid == in.own_pid) {
            own_cpu = cpu;
            own_mb = mb;
        }
        std::string n = lower(p.name);
        // Direct children are taken whatever their name; deeper descendants have to match by name.
        bool selected = p.pid == in.own_pid || (p.parent && *p.parent == in.own_pid) || is_selected_name(n);
        if (!selected) continue;
        // Names are bytes a process sets for itself; the report is text.
        entries.push_back({p.pid, utf8_lossy(p.name), process_category(p.name), round2(mb), round2(cpu)});
        // Totals add the unrounded values and are rounded once at the end: three rows of 1.004
        // show as 1.0 each but total 3.01.
        total_mb += mb;
        total_cpu += cpu;
    }
    // Largest memory first; rows with equal rounded memory keep their table order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.memory_mb > b.memory_mb; });
    app["pid"] = in.own_pid;
    app["cpu_percent"] = f32_json(own_cpu);
    app["memory_mb"] = own_mb;
    app["uptime_sec"] = in.uptime_sec;
    Json processes = Json::array();
    for (const auto& e : entries) {
        Json row = Json::object();
        row["pid"] = e.pid;
        row["name"] = e.name;
        row["category"] = e.category;
        row["memory_mb"] = e.memory_mb;
        row["cpu_percent"] = f32_json(e.cpu);
        processes.push_back(std::move(row));
    }
    Json cumulative = Json::object();
    cumulative["total_memory_mb"] = round2(total_mb);
    cumulative["total_cpu_percent"] = f32_json(round2(total_cpu));
    cumulative["process_count"] = static_cast<std::uint64_t>(entries.size());
    Json out = Json::object();
    out["app"] = std::move(app);
    out["cumulative"] = std::move(cumulative);
    out["processes"] = std::move(processes);
    return out;
}

void register_metrics_commands(lib::CommandRegistry& commands) {
    commands.bind("get_process_metrics", [](lib::Invocation&) -> Json {
        MetricsInput in;
        in.uptime_sec = uptime_since_first_report();
        in.own_pid = static_cast<std::uint32_t>(::getpid());
        in.processes = platform::read_process_table();
        in.cpu_percent = cpu_sampler().sample(in.processes);
        return build_metrics_report(in);
    });
}

}  // namespace zolvet::runner
