// zolvet-host: the core without a GUI, speaking JSON lines on stdin/stdout.
//
// For tests only, it reads once at start ZOLVET_RELEASE_HOSTS (comma-separated
// host names that replace every built-in release host) and
// ZOLVET_RELEASE_CA_FILE (a PEM file that update and bundle downloads trust
// beside the system's roots), and ZOLVET_BRIDGE_BASE_URL (where the MCP
// bridge's installer downloads from). The desktop program has no such path.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/app.h"
#include "lib/headless_host.h"
#include "updates/download.h"

namespace {

void release_settings_from_environment(zolvet::lib::App& app) {
    if (const char* base = std::getenv("ZOLVET_BRIDGE_BASE_URL")) zolvet::updates::use_bridge_base_url_for_test(app, base);
    const char* hosts = std::getenv("ZOLVET_RELEASE_HOSTS");
    const char* ca_file = std::getenv("ZOLVET_RELEASE_CA_FILE");
    if (!hosts && !ca_file) return;
    std::vector<std::string> names;
    if (hosts) {
        std::string_view rest = hosts;
        while (!rest.empty()) {
            std::size_t comma = rest.find(',');
            std::string_view name = rest.substr(0, comma);
            if (!name.empty()) names.emplace_back(name);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    std::string pem;
    if (ca_file) {
        std::ifstream in(ca_file, std::ios::binary);
        if (!in) std::fprintf(stderr, "zolvet-host: cannot read ZOLVET_RELEASE_CA_FILE %s\n", ca_file);
        std::stringstream text;
        text << in.rdbuf();
        pem = text.str();
    }
    zolvet::updates::use_release_settings_for_test(app, std::move(names), std::move(pem));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return zolvet::lib::run_headless_host(args, release_settings_from_environment);
}
