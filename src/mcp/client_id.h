// Which agent program sends a request: from the client information of the
// MCP request metadata, the client name remembered for the request's
// session, or the User-Agent header, in that order.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/poison.h"

namespace zolvet::mcp {

// The request's headers in request order, names lower-cased by the transport.
using RequestHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of the first header of that exact name.
std::optional<std::string_view> first_header(const RequestHeaders& headers, std::string_view name);

inline constexpr std::size_t kMaxSessionClients = 256;
inline constexpr std::size_t kMaxClientNameChars = 128;
inline constexpr std::string_view kMcpMetaPrefix = "io.modelcontextprotocol/";
inline constexpr std::string_view kMcpClientInfoKey = "io.modelcontextprotocol/clientInfo";

// Session id (as the "mcp-session-id" header carries it) -> client name, for
// one server run. A poisoned table remembers nothing and finds nothing.
class SessionClientTable {
public:
    SessionClientTable() : names_("session client table lock poisoned") {}
    // The name cut to 128 characters; a table of more than 255 sessions is
    // emptied first (a run cannot grow it without bound).
    void remember(std::string_view session_id, std::string_view name);
    std::optional<std::string> find(std::string_view session_id);
    std::size_t size();
    void poison_for_test() { names_.poison_for_test(); }

private:
    Poisonable<std::map<std::string, std::string, std::less<>>> names_;
};

// The first of "codex", "claude", "cursor", "grok", "gemini" found in the
// name with ASCII letters lower-cased.
std::optional<std::string_view> detect_mcp_client(std::string_view name);

// `clientInfo.name` of an initialize request's params, when it is a string.
std::optional<std::string> client_info_name(const Json& params);

inline void remember_session_client(SessionClientTable& table, std::string_view session_id, std::string_view name) {
    table.remember(session_id, name);
}
inline std::optional<std::string> session_client(SessionClientTable& table, std::string_view session_id) {
    return table.find(session_id);
}

// `params._meta["io.modelcontextprotocol/clientInfo"].name` when it is a string.
std::optional<std::string> meta_client_name(const Json& body);

// A label, or none. `table` may be null.
std::optional<std::string_view> identify_mcp_client(const RequestHeaders& headers, const Json& body,
                                                    SessionClientTable* table);

// Whether the body carries MCP request metadata: `params._meta` or a
// top-level `_meta` that is not an object or holds a key with the reserved
// prefix.
bool has_protocol_meta(const Json& body);

}  // namespace zolvet::mcp
