/*
 * Feeds hand-built process samples through the metrics helpers and the report builder, comparing
 * exact JSON text so that key order and number format count too. Samples and CPU figures sit in
 * two lists matched by index. The report rows combine the category, rounding and float-text rules
 * that the first two tests check alone.
 */
#include <gtest/gtest.h>

#include "runner/metrics.h"

namespace zolvet::runner {
namespace {

TEST(ProcessMetrics, Categories) {
    struct Case {
        const char* name;
        const char* category;
    };
    // WebKitGPUProcess and WebKitNetworkProcess must not fall into Browser as WebKitWebProcess
    // does, so the more specific match has to win.
    const Case cases[] = {
        {"WebKitGPUProcess", "GPU"},        {"gpu-webview", "GPU"},          {"utility", "Utility"},
        {"WebKitWebProcess", "Browser"},    {"msedgewebview2.exe", "Browser"}, {"WebKitNetworkProcess", "Network"},
        {"tabby", "Tab"},                   {"zolvet-host", "App"},          {"App.exe", "App"},
        {"node", "Other"},
    };
    for (const auto& c : cases) EXPECT_EQ(process_category(c.name), c.category) << c.name;
}

TEST(ProcessMetrics, RoundingAndFloatText) {
    EXPECT_EQ(round2(1'000'000 / 1'048'576.0), 0.95);
    EXPECT_EQ(round2(1'572'864 / 1'048'576.0), 1.5);
    // Halves round away from zero: -12.5 hundredths becomes -13.
    EXPECT_EQ(round2(-0.125), -0.13);
    // Widened to double, 0.1f would print as 0.10000000149011612.
    EXPECT_EQ(f32_json(0.1f).dump(), "0.1");
    EXPECT_EQ(f32_json(round2(12.345f)).dump(), "12.35");
    EXPECT_EQ(f32_json(0.0f).dump(), "0.0");
}

platform::ProcessSample proc(std::uint32_t pid, std::optional<std::uint32_t> parent, std::string name,
                             std::uint64_t bytes) {
    platform::ProcessSample s;
    s.pid = pid;
    s.parent = parent;
    s.name = std::move(name);
    s.memory_bytes = bytes;
    return s;
}

TEST(ProcessMetrics, SelectionSortAndTotals) {
    MetricsInput in;
    in.own_pid = 10;
    in.uptime_sec = 3;
    in.processes = {proc(1, std::nullopt, "node", 9'000'000), proc(11, 10, "node", 1'000'000),
                    proc(12, 1, "WebKitWebProcess", 1'572'864), proc(10, 1, "Zolvet", 1'000'000),
                    proc(13, 1, "bash", 1)};
    in.cpu_percent = {50.0f, 0.1f, 0.2f, 1.005f, 0.0f};
    // Pid 10 is the app itself, 11 its child, and 12 is taken by name despite its foreign parent;
    // 1 and 13 drop out.
    Json r = build_metrics_report(in);
    EXPECT_EQ(r["app"].dump(), R"({"pid":10,"cpu_percent":1.005,"memory_mb":0.95367431640625,"uptime_sec":3})");
    std::vector<std::uint32_t> order;
    for (const auto& p : r["processes"]) order.push_back(p["pid"]);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{12, 11, 10}));  // equal memory keeps snapshot order
    EXPECT_EQ(r["processes"][1].dump(),
              R"({"pid":11,"name":"node","category":"Other","memory_mb":0.95,"cpu_percent":0.1})");
    // Totals are summed before rounding: 3,572,864 bytes give 3.41, while the rounded rows would
    // add up to 3.40.
    EXPECT_EQ(r["cumulative"].dump(), R"({"total_memory_mb":3.41,"total_cpu_percent":1.31,"process_count":3})");

    MetricsInput none;
    none.own_pid = 99;
    none.processes = {proc(1, std::nullopt, "init", 5)};
    none.cpu_percent = {1.0f};
    // With its own pid absent from the snapshot, the app block falls back to zeros.
    EXPECT_EQ(build_metrics_report(none).dump(),
              R"({"app":{"pid":99,"cpu_percent":0.0,"memory_mb":0.0,"uptime_sec":0},)"
              R"("cumulative":{"total_memory_mb":0.0,"total_cpu_percent":0.0,"process_count":0},"processes":[]})");
}

}  // namespace
}  // namespace zolvet::runner
