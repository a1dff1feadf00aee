// An application over a temporary data folder, signed out: the MCP settings
// of the "_local" account live under <tmp>/data/users/_local/mcp.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/emitter.h"
#include "core/runtime.h"
#include "lib/app.h"
#include "support/test_support.h"

namespace zolvet::mcp::test {

struct McpApp {
    zolvet::test::TempDir dir;
    NullEmitter emitter;
    Runtime runtime{RuntimeOptions{1, 1, 1}};
    lib::App app{runtime, emitter, lib::AppPaths{dir.path() / "data", dir.path() / "config", dir.path() / "cache"}};
    ~McpApp() { runtime.shutdown(); }

    std::filesystem::path settings_file() const { return dir.path() / "data" / "users" / "_local" / "mcp" / "settings.json"; }
    void plant(const std::string& text) const {
        std::filesystem::create_directories(settings_file().parent_path());
        std::ofstream(settings_file(), std::ios::binary) << text;
    }
    std::string file_text() const {
        std::ifstream in(settings_file(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

}  // namespace zolvet::mcp::test
