/*
 * Issues random tokens to terminals, keeps their hashes and takes them back by terminal id.
 * Issuing copies the current endpoint out of the slot, draws a token and inserts its hash into
 * that endpoint's registry; revoking reaches the registry the same way. The copy shares ownership,
 * so the registry stays alive even if the server withdraws in the meantime.
 */
#include "terminal/mcp_tokens.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>

#include "core/hex.h"

namespace zolvet::terminal {

std::string hash_mcp_token(std::string_view token) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

bool TerminalTokenRegistry::insert(const std::string& hash, const std::string& terminal_id) {
    std::lock_guard<std::mutex> lock(mu_);
    // With 64 hashes stored the next insert is refused, even for a hash already present. Room is
    // made only by remove_terminal.
    if (entries_.size() >= kMaxEntries) return false;
    entries_[hash] = terminal_id;
    return true;
}

void TerminalTokenRegistry::remove_terminal(std::string_view terminal_id) {
    std::lock_guard<std::mutex> lock(mu_);
    // The map is keyed by hash, so finding a terminal's entries means going through all of them; a
    // terminal may have several.
    std::erase_if(entries_, [&](const auto& entry) { return entry.second == terminal_id; });
}

std::optional<std::string> TerminalTokenRegistry::terminal_of(const std::string& hash) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(hash);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::size_t TerminalTokenRegistry::size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.size();
}

void TerminalTokenRegistry::visit_hashes(const std::function<void(const std::string&)>& visit) const {
    std::lock_guard<std::mutex> lock(mu_);
    // The mutex is not recursive: a `visit` that calls back into this registry would deadlock.
    for (const auto& entry : entries_) visit(entry.first);
}

void McpEndpointSlot::publish(std::uint16_t port, std::shared_ptr<TerminalTokenRegistry> registry) {
    std::lock_guard<std::mutex> lock(mu_);
    endpoint_ = Endpoint{port, std::move(registry)};
}

void McpEndpointSlot::withdraw() {
    std::lock_guard<std::mutex> lock(mu_);
    endpoint_.reset();
}

std::optional<McpEndpointSlot::Endpoint> McpEndpointSlot::current() const {
    std::lock_guard<std::mutex> lock(mu_);
    // An endpoint without a registry counts as no server, which lets callers use the registry
    // without a null check.
    if (endpoint_ && !endpoint_->registry) return std::nullopt;
    return endpoint_;
}

std::optional<IssuedToken> issue_terminal_mcp_token(const McpEndpointSlot& slot, const std::string& terminal_id) {
    // The slot's lock is released before the registry's is taken.
    auto endpoint = slot.current();
    if (!endpoint) return std::nullopt;
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
    // 32 random bytes become 64 hexadecimal characters, and it is this text, not the raw bytes,
    // that is hashed.
    std::string token = to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!endpoint->registry->insert(hash_mcp_token(token), terminal_id)) return std::nullopt;
    return IssuedToken{endpoint->port, std::move(token)};
}

void revoke_terminal_mcp_tokens(const McpEndpointSlot& slot, std::string_view terminal_id) {
    if (auto endpoint = slot.current()) endpoint->registry->remove_terminal(terminal_id);
}

}  // namespace zolvet::terminal
