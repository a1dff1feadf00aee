// AI provider keys written into a request from the vault: a header value may
// carry "zolvet-vault-ai-key:<provider>", which is replaced by the key just
// before the request is built, once the URL is known to address that
// provider's API host over HTTPS. The interface never sees a key.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zolvet::lib {
class App;
}

namespace zolvet::http {

inline constexpr std::string_view kAiKeyRefPrefix = "zolvet-vault-ai-key:";

struct AiKeyRef {
    std::string text;      // the prefix and the provider name
    std::string provider;  // lower-case ASCII letters only; may be empty
};

// The distinct references of the header values in order of appearance.
std::vector<AiKeyRef> collect_ai_key_refs(const std::map<std::string, std::string>& headers);

// The provider's one API host, or none for a name that is not a provider.
std::optional<std::string_view> ai_provider_host(std::string_view provider);

// Throws "ai_key_unknown_provider" / "ai_key_wrong_host" for the first
// reference that fails; answers the references otherwise.
std::vector<AiKeyRef> check_ai_key_refs(std::string_view url, const std::map<std::string, std::string>& headers);

// Replaces every reference with its key from the vault. Headers change only
// once every key was fetched; answers the names of the headers that received
// a key (empty when there was no reference: the vault is not touched).
boost::asio::awaitable<std::vector<std::string>> resolve_ai_key_refs(lib::App& app, std::string url,
                                                                     std::map<std::string, std::string>& headers);

}  // namespace zolvet::http
