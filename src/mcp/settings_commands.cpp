/*
 * Serves the interface's commands on the MCP settings: reading them, patching them and creating an
 * access token. A patch is decoded first and then applied inside the locked update, where the
 * grants before and after are compared; a difference sends a tool-list notice once the file is
 * saved. A new token comes from the system's random source, and only its hash and creation time go
 * into the file.
 */
#include "mcp/settings_commands.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/error.h"
#include "core/hex.h"
#include "core/iso8601.h"
#include "lib/dispatcher.h"
#include "mcp/server_commands.h"
#include "terminal/mcp_tokens.h"

namespace zolvet::mcp {
namespace {

std::optional<Json> present(const Json& value) {
    // Null becomes absent, so {"port": null} leaves the port alone.
    if (value.is_null()) return std::nullopt;
    return value;
}

std::optional<bool> read_patch_bool(const std::optional<Json>& value) {
    if (!value) return std::nullopt;
    return lib::ArgDecoder<bool>::decode(*value);
}

}  // namespace

bool tool_grants_differ(const McpSettings& before, const McpSettings& after) {
    if (before.destructive != after.destructive) return true;
    for (McpSurface surface : kAllSurfaces) {
        // Compares the grants as interpreted, not their JSON, so storing [true, false] anew as an
        // object with the same two values is no change.
        if (surface_grant(before, surface) != surface_grant(after, surface)) return true;
    }
    return false;
}

std::string new_access_token() {
    std::array<unsigned char, 32> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        // getrandom may deliver fewer bytes than asked for, so each round asks for the rest: after
        // 20 bytes, the next call wants 12 at offset 20.
        ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            // A signal arrived before any byte did; the call is simply repeated.
            if (errno == EINTR) continue;
            throw Error(std::string("OS RNG failed: ") + std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    // Two hex digits a byte make a token of 64 characters.
    std::string token = to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // Unlike a plain memset on a buffer about to go out of scope, this call is not optimised away.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return token;
}

Json mcp_settings_get(lib::Invocation& call) { return mcp_settings_view(load_mcp_settings(call.app())); }

Json mcp_settings_set(lib::Invocation& call) {
    // Read before anything is loaded: an unreadable patch changes nothing.
    auto patch = call.arg<SettingsPatch>("patch");
    bool tools_changed = false;
    // A failed save throws from here, past the notice below, so agents are not told of grants that
    // were not stored.
    McpSettings saved = update_mcp_settings(call.app(), [&](McpSettings& settings) {
        // Copied from the record just loaded under the lock; one read earlier could miss another
        // command's change.
        McpSettings before = settings;
        apply_settings_patch(settings, patch);
        tools_changed = tool_grants_differ(before, settings);
    });
    // The tools agents are offered follow the grants: listeners are told.
    if (tools_changed) notify_tool_list_changed(call.app());
    return mcp_settings_view(saved);
}

Json mcp_generate_token(lib::Invocation& call) {
    std::string token = new_access_token();
    const std::string hash = terminal::hash_mcp_token(token);
    // A clock before the Unix epoch stamps the epoch itself.
    const std::int64_t now = std::max<std::int64_t>(0, now_ms());
    // The new hash replaces the old one, so an earlier token no longer matches. If saving fails,
    // the exception keeps the new token from being given out.
    update_mcp_settings(call.app(), [&](McpSettings& settings) {
        settings.token_hash = hash;
        settings.token_created_at = format_iso8601_ms(now);
    });
    // The only place the token is ever given out: not stored, not logged.
    return Json(std::move(token));
}

}  // namespace zolvet::mcp

namespace zolvet::lib {

mcp::SettingsPatch ArgDecoder<mcp::SettingsPatch>::decode(const Json& v) {
    // Both accepted shapes, object and array, fill these slots in the order of kKeys, so the
    // members are decoded in one place below.
    std::array<std::optional<Json>, 4> members;  // enabled, port, destructive, capabilities
    static constexpr std::array<std::string_view, 4> kKeys = {"enabled", "port", "destructive", "capabilities"};
    if (v.is_object()) {
        for (std::size_t i = 0; i < kKeys.size(); ++i) {
            auto it = v.find(kKeys[i]);
            if (it != v.end()) members[i] = mcp::present(*it);
        }
    } else if (v.is_array()) {
        // The array form has no optional tail: all four places must be there, with null for what
        // stays as it is. [null, 9000, null, null] changes the port alone.
        if (v.size() != kKeys.size()) {
            throw DecodeFailure(fmt::format("invalid length {}, expected struct SettingsPatch with 4 elements", v.size()));
        }
        for (std::size_t i = 0; i < kKeys.size(); ++i) members[i] = mcp::present(v[i]);
    } else {
        invalid_type(v, "struct SettingsPatch");
    }
    mcp::SettingsPatch patch;
    patch.enabled = mcp::read_patch_bool(members[0]);
    if (members[1]) patch.port = ArgDecoder<std::uint16_t>::decode(*members[1]);
    patch.destructive = mcp::read_patch_bool(members[2]);
    if (members[3]) {
        if (!members[3]->is_object()) invalid_type(*members[3], "a map");
        patch.capabilities = std::move(*members[3]);
    }
    return patch;
}

}  // namespace zolvet::lib
