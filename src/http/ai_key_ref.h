// AI-key references in header values ("zolvet-vault-ai-key:<provider>"):
// replaced by the provider's key from the vault just before a request is
// built. Callers fail with the error text unchanged and send nothing.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zolvet::lib {
class App;
}

namespace zolvet::http {

inline constexpr std::string_view kAiKeyReferencePrefix = "zolvet-vault-ai-key:";

// Rewrites `headers` in place; answers true when a key was put in. Throws
// Error ("vault_locked", "ai_key_...") when a reference cannot be resolved.
// A request that carries a key must not follow a redirect to another host.
boost::asio::awaitable<bool> resolve_ai_key_refs(lib::App& app, std::string_view url,
                                                 std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace zolvet::http
