// Every MCP request loads the settings afresh. This sets load_mcp_settings
// (account folder, read, strict parse, type checks) of a realistic file
// beside the floor: reading the same file and parsing it with the plain
// JSON reader. Both run in one program run so that the ratio is fair on a
// busy machine.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "core/atomic_file.h"
#include "core/emitter.h"
#include "core/json.h"
#include "core/runtime.h"
#include "lib/app.h"
#include "mcp/settings/settings.h"

namespace {

using namespace zolvet;

// 8 grants, 50 allow-list entries, 16 folders, a token.
mcp::McpSettings realistic_settings() {
    mcp::McpSettings s;
    s.enabled = true;
    s.token_hash = std::string(64, 'e');
    s.token_created_at = "2026-12-16T10:04:00.000Z";
    s.destructive = true;
    Json caps = Json::object();
    for (auto surface : mcp::kAllSurfaces) caps[std::string(mcp::surface_key(surface))] = Json::array({true, true});
    mcp::apply_settings_patch(s, mcp::SettingsPatch{.capabilities = caps});
    for (int i = 0; i < 50; ++i) {
        s.terminal.connections.push_back({"0191d3a4-5b6c-4d8e-9f00-1122334455" + std::to_string(10 + i),
                                          "Production server " + std::to_string(i), "2026-12-16T10:04:00.000Z"});
    }
    for (int i = 0; i < 16; ++i) s.attachment_folders.push_back("/home/user/Pictures/Screenshots/project-" + std::to_string(i));
    return s;
}

struct Fixture {
    std::filesystem::path root = std::filesystem::temp_directory_path() / "zolvet-mcp-settings-bench";
    NullEmitter emitter;
    Runtime runtime{RuntimeOptions{1, 1, 1}};
    lib::App app{runtime, emitter, lib::AppPaths{root / "data", root / "config", root / "cache"}};
    std::filesystem::path file;

    Fixture() {
        std::filesystem::remove_all(root);
        file = mcp::mcp_settings_path(app);
        mcp::write_mcp_settings_file(file, mcp::serialize_mcp_settings(realistic_settings()));
    }
    ~Fixture() {
        runtime.shutdown();
        std::filesystem::remove_all(root);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_ReadAndParse(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto parsed = nlohmann::ordered_json::parse(read_file(f.file));
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(BM_ReadAndParse)->MinTime(1.0);

void BM_LoadMcpSettings(benchmark::State& state) {
    auto& f = fixture();
    if (mcp::load_mcp_settings(f.app) != realistic_settings()) {
        state.SkipWithError("the file did not load back");
        return;
    }
    for (auto _ : state) {
        auto settings = mcp::load_mcp_settings(f.app);
        benchmark::DoNotOptimize(settings);
    }
}
BENCHMARK(BM_LoadMcpSettings)->MinTime(1.0);

// The two parts of the load, for when the ratio moves: where the file is,
// and the strict parse with the type checks.
void BM_SettingsPath(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto path = mcp::mcp_settings_path(f.app);
        benchmark::DoNotOptimize(path);
    }
}
BENCHMARK(BM_SettingsPath)->MinTime(1.0);

void BM_ParseSettingsText(benchmark::State& state) {
    std::string text = read_file(fixture().file);
    for (auto _ : state) {
        auto settings = mcp::parse_mcp_settings(text);
        benchmark::DoNotOptimize(settings);
    }
}
BENCHMARK(BM_ParseSettingsText)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
