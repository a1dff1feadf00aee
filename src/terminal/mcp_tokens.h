// Per-terminal MCP access tokens. The MCP server, while it runs, publishes
// its port and its TerminalTokenRegistry here; an agent terminal gets a token
// of its own whose hash the registry holds until the terminal ends. Without a
// running server nothing is issued. Any thread may call these.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zolvet::terminal {

// SHA-256 of the text's bytes as 64 lower-case hexadecimal characters.
std::string hash_mcp_token(std::string_view token);

// Token hash -> terminal id, guarded by its own mutex. The MCP server's
// bearer check reads it.
class TerminalTokenRegistry {
public:
    static constexpr std::size_t kMaxEntries = 64;

    // False (and nothing stored) when the registry is full.
    bool insert(const std::string& hash, const std::string& terminal_id);
    void remove_terminal(std::string_view terminal_id);
    std::optional<std::string> terminal_of(const std::string& hash) const;
    std::size_t size() const;
    // Calls `visit` with every hash, under the lock; the bearer check compares
    // against all of them so that its time does not depend on a match.
    void visit_hashes(const std::function<void(const std::string&)>& visit) const;

private:
    mutable std::mutex mu_;  // guards entries_
    std::map<std::string, std::string> entries_;
};

// Where the running MCP server shows itself to the terminals.
class McpEndpointSlot {
public:
    struct Endpoint {
        std::uint16_t port;
        std::shared_ptr<TerminalTokenRegistry> registry;
    };
    void publish(std::uint16_t port, std::shared_ptr<TerminalTokenRegistry> registry);
    void withdraw();
    std::optional<Endpoint> current() const;

private:
    mutable std::mutex mu_;  // guards endpoint_
    std::optional<Endpoint> endpoint_;
};

struct IssuedToken {
    std::uint16_t port;
    std::string token;  // handed to the launch once; never stored, logged or written
};

// Nothing when no server runs, no random bytes can be had, or the registry is full.
std::optional<IssuedToken> issue_terminal_mcp_token(const McpEndpointSlot& slot, const std::string& terminal_id);
// Drops every token of the terminal; does nothing without a server.
void revoke_terminal_mcp_tokens(const McpEndpointSlot& slot, std::string_view terminal_id);

}  // namespace zolvet::terminal
