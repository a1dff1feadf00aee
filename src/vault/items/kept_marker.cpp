/*
 * Keeps a scope's kept ids as one JSON value that is read and replaced whole, and, independently
 * of that, fills buffers from the system's random generator.
 */
#include "vault/items/kept_marker.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "core/error.h"
#include "core/json.h"
#include "vault/crypto/vault_rows.h"

namespace zolvet::vault {
namespace {
std::string marker_key(std::string_view scope) { return "cap_kept:" + std::string(scope); }
}  // namespace

std::vector<std::string> kept_marker_get(sync::Connection& conn, std::string_view scope) {
    std::optional<std::string> value = vault_core::vault_device_get(conn, marker_key(scope));
    if (!value) return {};
    std::optional<Json> parsed = try_parse_strict(*value);
    if (!parsed || !parsed->is_array()) return {};
    std::vector<std::string> ids;
    for (const Json& id : *parsed) {
        // One entry of another type discards the whole list: ["a", 7] reads as empty, not as
        // ["a"].
        if (!id.is_string()) return {};
        ids.push_back(id.get<std::string>());
    }
    return ids;
}

void kept_marker_set(sync::Connection& conn, std::string_view scope, const std::vector<std::string>& ids) {
    vault_core::vault_device_set(conn, marker_key(scope), to_compact(Json(ids)));
}

void system_entropy_fill(std::span<std::byte> out) {
    std::size_t done = 0;
    // getrandom may deliver less than asked, so each round continues behind the bytes already
    // written: 300 wanted and 256 delivered leaves 44.
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            // A signal interrupted the call before it delivered bytes; nothing was written, so the
            // same request is repeated.
            if (errno == EINTR) continue;
            throw Error(std::string("entropy source failed: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace zolvet::vault
