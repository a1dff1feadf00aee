// zolvet-mcp-bridge: an AI agent's MCP server on stdin/stdout, relaying each
// line to Zolvet's local MCP endpoint.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mcp_bridge/bridge.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    int code = zolvet::mcp_bridge::run_bridge(args);
    // Relay threads may still be reading their streams: the process ends
    // here without waiting for them or tearing down what they use.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}
