// Shared helpers of the account database tests: a temporary data folder,
// error capture, and a plain look at files through the sqlite3 tool.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "core/atomic_file.h"
#include "core/error.h"
#include "support/test_support.h"

namespace zolvet::sync::test {

using zolvet::test::TempDir;
using zolvet::test::error_of;

inline void touch(const std::filesystem::path& p, std::string_view content = {}) {
    std::filesystem::create_directories(p.parent_path());
    write_file_atomically(p, content);
}

inline bool path_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

// Runs the plain (non-cipher) sqlite3 tool; answers its exit status and
// output (stdout and stderr together). Skips the test when the tool is absent.
struct ToolResult {
    int status;
    std::string output;
};
inline bool have_sqlite_tool() { return std::system("command -v sqlite3 >/dev/null 2>&1") == 0; }
inline ToolResult sqlite_tool(const std::filesystem::path& db, const std::string& sql) {
    std::string cmd = "sqlite3 '" + db.string() + "' \"" + sql + "\" 2>&1";
    ToolResult r{0, {}};
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {-1, "popen failed"};
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    r.status = ::pclose(p);
    return r;
}

}  // namespace zolvet::sync::test
