/*
 * Translates settings between a meta row, a plain struct and JSON. Reading is lenient about the
 * members inside settings_extra, and writing parses that text again before changing it, so members
 * unknown here survive a read and write cycle. Neither JSON output carries the bridge fields.
 */
#include "vault/session/settings.h"

namespace zolvet::vault {
namespace {

// Text that does not parse and valid JSON such as [] or 5 both give an empty object, so callers
// can look up members without a further check.
Json parse_extra(const std::string& text) {
    std::optional<Json> parsed = try_parse_strict(text);
    if (!parsed || !parsed->is_object()) return Json::object();
    return std::move(*parsed);
}

bool boolean_member(const Json& extra, const char* key) {
    auto it = extra.find(key);
    // The fallback true is fixed here, apart from the defaults in VaultSettings, so the two must
    // change together.
    return it != extra.end() && it->is_boolean() ? it->get<bool>() : true;
}

}  // namespace

VaultSettings default_vault_settings() { return VaultSettings{}; }

VaultSettings settings_from_meta_row(const VaultMetaRow& row) {
    Json extra = parse_extra(row.settings_extra);
    VaultSettings s;
    s.sync_default = row.sync_default;
    s.passkey_approval = row.passkey_approval;
    s.bridge_token_hash = row.bridge_token_hash;
    s.bridge_enabled = row.bridge_enabled;
    s.passkeys_enabled = row.passkeys_enabled;
    if (auto it = extra.find("lockTimeoutMinutes"); it != extra.end() && it->is_number_integer()) {
        // Unsigned and signed integers both qualify; fractions are number_float.
        bool negative = it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() < 0;
        // The sign is ruled out before the unsigned read, where -1 would turn into a huge number.
        // 1440 is taken; 1441 or -1 leaves the struct's default of 60.
        if (!negative && it->get<std::uint64_t>() <= kMaxLockTimeoutMinutes) {
            s.lock_timeout_minutes = static_cast<std::uint32_t>(it->get<std::uint64_t>());
        }
    }
    s.lock_on_suspend = boolean_member(extra, "lockOnSuspend");
    s.lock_on_screen_lock = boolean_member(extra, "lockOnScreenLock");
    return s;
}

void settings_into_meta_row(VaultMetaRow& row, const VaultSettings& settings) {
    row.sync_default = settings.sync_default;
    row.bridge_enabled = settings.bridge_enabled;
    row.bridge_token_hash = settings.bridge_token_hash;
    row.passkeys_enabled = settings.passkeys_enabled;
    row.passkey_approval = settings.passkey_approval;
    // The row's own text is the base, not a fresh object, because VaultSettings carries just three
    // of the members it may hold.
    Json extra = parse_extra(row.settings_extra);
    extra["lockTimeoutMinutes"] = settings.lock_timeout_minutes;
    extra["lockOnSuspend"] = settings.lock_on_suspend;
    extra["lockOnScreenLock"] = settings.lock_on_screen_lock;
    row.settings_extra = to_compact(extra);
}

Json serialize_vault_settings(const VaultSettings& settings) {
    Json out = Json::object();
    out["syncDefault"] = settings.sync_default;
    out["passkeysEnabled"] = settings.passkeys_enabled;
    out["passkeyApproval"] = settings.passkey_approval == "browser" ? "browser" : "app";
    out["lockTimeoutMinutes"] = settings.lock_timeout_minutes;
    out["lockOnSuspend"] = settings.lock_on_suspend;
    out["lockOnScreenLock"] = settings.lock_on_screen_lock;
    return out;
}

Json syncable_settings(const VaultSettings& settings) {
    Json out = Json::object();
    out["syncDefault"] = settings.sync_default;
    out["passkeysEnabled"] = settings.passkeys_enabled;
    out["passkeyApproval"] = settings.passkey_approval;
    return out;
}

}  // namespace zolvet::vault
