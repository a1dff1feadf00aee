#include "http/ai_key_ref.h"

#include <algorithm>

#include "core/error.h"

namespace zolvet::http {

boost::asio::awaitable<bool> resolve_ai_key_refs(lib::App&, std::string_view,
                                                 std::vector<std::pair<std::string, std::string>>& headers) {
    const bool has_reference = std::any_of(headers.begin(), headers.end(), [](const auto& field) {
        return field.second.find(kAiKeyReferencePrefix) != std::string::npos;
    });
    if (!has_reference) co_return false;
    // FIXME: keys come from the vault's items, which have no session to be
    // read from yet; every reference answers as a locked vault would.
    throw Error("vault_locked");
}

}  // namespace zolvet::http
