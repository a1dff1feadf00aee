// The four terminal tools of the MCP server: terminal_list_connections,
// terminal_run_command, terminal_put_file and terminal_command_result. None
// runs anything: the proposing tools check their arguments, the allow-list
// and the connection, and hand a proposal to the approval broker; the
// collecting tool answers a proposal's state. Called on the MCP request
// handlers' threads, several at once; blocking (settings and vault reads).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "mcp/guard/approval/broker.h"
#include "mcp/settings/allowlist.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::mcp::guard {

inline constexpr std::size_t kMaxCommandChars = 16'384;
inline constexpr std::size_t kMaxPutFileBytes = 262'144;
inline constexpr std::chrono::seconds kPutFileTimeout{120};

// A failed tool call as the agent reads it: {"error": code, "message": message}.
struct ToolError {
    std::string code;
    std::string message;

    bool operator==(const ToolError&) const = default;
};
// The name is not one of these tools, or the broker has stopped.
struct NotHandled {};
using ToolAnswer = std::variant<NotHandled, Json, ToolError>;

enum class ConnectionRefusal { VaultLocked, VaultUpdateRequired, NotAvailable };

// What the tools read of the application, afresh at every call.
class TerminalHost {
public:
    virtual ~TerminalHost() = default;
    // The stored allow-list, unnormalised, in file order.
    virtual std::vector<AllowedConnection> allowed_connections() = 0;
    virtual std::variant<ResolvedConnection, ConnectionRefusal> resolve_connection(const std::string& conn_id) = 0;
    virtual bool terminal_visible_tab() = 0;
};

// The host over the current account's MCP settings and vault.
std::shared_ptr<TerminalHost> make_app_terminal_host(lib::App& app);

class TerminalTools {
public:
    TerminalTools(std::shared_ptr<TerminalHost> host, std::shared_ptr<ApprovalBroker> broker)
        : host_(std::move(host)), broker_(std::move(broker)) {}

    ToolAnswer call(std::string_view name, const Json& arguments);

    // The gate both proposing tools pass: allow-list, then the vault.
    std::variant<ResolvedConnection, ToolError> check_terminal_connection(const std::string& conn_id,
                                                                          const std::string& command);

private:
    ToolAnswer list_connections();
    ToolAnswer run_command(const Json& arguments);
    ToolAnswer put_file(const Json& arguments);
    ToolAnswer command_result(const Json& arguments);
    ToolAnswer propose(const std::string& conn_id, const ResolvedConnection& connection, const std::string& command,
                       std::chrono::seconds timeout, std::optional<FileWrite> file);

    std::shared_ptr<TerminalHost> host_;
    std::shared_ptr<ApprovalBroker> broker_;
};

// Argument reading shared with the fuzz target: a text only when the value
// is a string (else empty), a number only when it is a non-negative integer.
std::string text_argument(const Json& arguments, std::string_view key);
std::optional<std::uint64_t> count_argument(const Json& arguments, std::string_view key);
// 0 -> 1 s, 1..300 as given, above 300 -> 300 s, absent -> 30 s.
std::chrono::seconds command_time_limit(std::optional<std::uint64_t> seconds);
// The four RFC 4648 forms in turn, ASCII white space removed first.
std::optional<std::string> decode_content_base64(std::string_view text);

}  // namespace zolvet::mcp::guard
