// Which surfaces and which agent programs have been used since the interface
// last collected the tally. Keys only, no counts; never stored, not tied to
// an account or a server run.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/poison.h"
#include "mcp/client_id.h"

namespace zolvet::mcp {

class UsageTally {
public:
    UsageTally() : keys_("usage tally lock poisoned") {}
    // A poisoned tally records nothing.
    void add(std::string surface_key, std::string client_key);
    // The keys in ascending byte order, the tally left empty; a poisoned
    // tally answers nothing and is not touched.
    std::vector<std::string> drain();
    void poison_for_test() { keys_.poison_for_test(); }

private:
    Poisonable<std::set<std::string>> keys_;
};

// The one tally of the program run.
UsageTally& process_usage_tally();

// "mcp.client.claude-code", "mcp.client.codex", "mcp.client.claude-desktop",
// "mcp.client.cursor", "mcp.client.gemini", "mcp.client.grok" or
// "mcp.client.other".
std::string_view usage_client_key(std::string_view name);

// For a tools/call of a known tool that has a surface: adds its surface key
// and the caller's client key. Anything else records nothing.
void record_tool_usage(UsageTally& tally, const RequestHeaders& headers, const Json& body, SessionClientTable* table);
inline void record_tool_usage(const RequestHeaders& headers, const Json& body, SessionClientTable* table) {
    record_tool_usage(process_usage_tally(), headers, body, table);
}

inline std::vector<std::string> drain_usage_tally() { return process_usage_tally().drain(); }

}  // namespace zolvet::mcp
