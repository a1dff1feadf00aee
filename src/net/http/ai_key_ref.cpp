/*
 * Swaps key references in request headers for API keys kept in the vault. resolve_ai_key_refs
 * collects the references, checks them against the URL, fetches the keys as blocking work and only
 * then rewrites the headers. The checks come first, so a request to a wrong host fails before the
 * vault is opened. Only the provider table decides which host may receive which key.
 */
#include "net/http/ai_key_ref.h"

#include <array>
#include <utility>

#include <openssl/crypto.h>

#include "core/error.h"
#include "core/json.h"
#include "core/whatwg_url.h"
#include "lib/app.h"
#include "sync/db/sync_db.h"
#include "vault/items/item_list.h"
#include "vault/items/item_read.h"
#include "vault/session/vault_state.h"

namespace zolvet::http {
namespace {

struct Provider {
    std::string_view name;
    std::string_view host;
};

// One fixed public API host per provider, compared exactly.
constexpr std::array<Provider, 4> kProviders{{
    {"openai", "api.openai.com"},
    {"anthropic", "api.anthropic.com"},
    {"gemini", "generativelanguage.googleapis.com"},
    {"openrouter", "openrouter.ai"},
}};

bool is_lower_letter(char c) { return c >= 'a' && c <= 'z'; }

// The search goes on behind the inserted text, so a key that happened to contain the reference
// would not be expanded again. An empty "from" would loop forever; reference texts hold at least
// the prefix.
void replace_all(std::string& value, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = value.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(value, pos, hit - pos);
        out.append(to);
        pos = hit + from.size();
    }
    out.append(value, pos, std::string::npos);
    value = std::move(out);
}

// The key of the provider's "__ai_key_<provider>" item: the first such item
// of the vault's listing, found without building the listing, then one open.
std::string fetch_key(lib::App& app, vault::VaultState& state, std::string_view provider) {
    sync::SyncDb& db = sync::sync_db_of(app);
    std::string wanted = "__ai_key_" + std::string(provider);
    std::optional<std::string> id = vault::vault_first_item_id(state, db, "custom", wanted);
    if (!id) throw Error("ai_key_missing");
    vault::ItemForUse item = vault::open_vault_item_for_use(db, state, *id);
    auto key = item.data.is_object() ? item.data.find("apiKey") : item.data.end();
    // A missing, non-string or empty apiKey leaves this empty, and the error waits until the item
    // has been wiped.
    std::string found;
    if (key != item.data.end() && key->is_string()) found = key->get<std::string>();
    // The opened item holds the key and maybe other secrets: wipe it before
    // its memory goes back to the allocator.
    wipe_json_strings(item.data);
    if (found.empty()) throw Error("ai_key_missing");
    return found;
}

}  // namespace

std::optional<std::string_view> ai_provider_host(std::string_view provider) {
    for (const Provider& p : kProviders) {
        if (p.name == provider) return p.host;
    }
    return std::nullopt;
}

std::vector<AiKeyRef> collect_ai_key_refs(const std::map<std::string, std::string>& headers) {
    std::vector<AiKeyRef> refs;
    for (const auto& [name, value] : headers) {
        std::size_t pos = 0;
        while ((pos = value.find(kAiKeyRefPrefix, pos)) != std::string::npos) {
            // In "Bearer zolvet-vault-ai-key:openai" the prefix is found at 7, the name starts at
            // 27 and ends at 33. A name such as "OpenAI" stops at its first capital and yields an
            // empty provider, which the later check refuses.
            std::size_t start = pos + kAiKeyRefPrefix.size();
            std::size_t end = start;
            while (end < value.size() && is_lower_letter(value[end])) ++end;
            AiKeyRef ref{value.substr(pos, end - pos), value.substr(start, end - start)};
            bool seen = false;
            for (const AiKeyRef& r : refs) seen = seen || r.text == ref.text;
            if (!seen) refs.push_back(std::move(ref));
            pos = end;
        }
    }
    return refs;
}

std::vector<AiKeyRef> check_ai_key_refs(std::string_view url, const std::map<std::string, std::string>& headers) {
    std::vector<AiKeyRef> refs = collect_ai_key_refs(headers);
    if (refs.empty()) return refs;
    std::optional<whatwg::Url> parsed = whatwg::parse_url(url);
    for (const AiKeyRef& ref : refs) {
        std::optional<std::string_view> host = ai_provider_host(ref.provider);
        if (!host) throw Error("ai_key_unknown_provider");
        // An unparsable URL fails here too. The WHATWG parser drops :443 as the https default, so
        // that port passes while :8443 does not. As the table's hosts all differ, references to
        // two providers in one request cannot both pass.
        if (!parsed || parsed->scheme != "https" || !parsed->host || parsed->host->text != *host || parsed->port) {
            throw Error("ai_key_wrong_host");
        }
    }
    return refs;
}

// The headers are held by reference across suspensions, so the caller must keep them alive until
// this completes.
boost::asio::awaitable<std::vector<std::string>> resolve_ai_key_refs(lib::App& app, std::string url,
                                                                     std::map<std::string, std::string>& headers) {
    std::vector<AiKeyRef> refs = check_ai_key_refs(url, headers);
    std::vector<std::string> keyed;
    if (refs.empty()) co_return keyed;
    auto state = app.states().find<vault::VaultState>();
    if (!state) throw Error(std::string(vault::kVaultLocked));

    // Keys stand at the same index as their references; the replacement below relies on that.
    std::vector<std::string> keys;
    for (const AiKeyRef& ref : refs) {
        std::string provider = ref.provider;
        auto work = [&app, state, provider] { return fetch_key(app, *state, provider); };
        std::string key = co_await app.runtime().blocking("vault", std::move(work));
        keys.push_back(std::move(key));
    }
    for (auto& [name, value] : headers) {
        bool changed = false;
        // No provider name in the table is the beginning of another, so replacing one reference
        // cannot cut into a longer one.
        for (std::size_t i = 0; i < refs.size(); ++i) {
            if (value.find(refs[i].text) == std::string::npos) continue;
            replace_all(value, refs[i].text, keys[i]);
            changed = true;
        }
        if (changed) keyed.push_back(name);
    }
    // Overwrites these working copies before their memory is freed; the headers still hold the
    // keys, and the returned names tell the caller which ones.
    for (std::string& key : keys) OPENSSL_cleanse(key.data(), key.size());
    co_return keyed;
}

}  // namespace zolvet::http
