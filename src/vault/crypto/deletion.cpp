/*
 * Seals, recognises and opens the record that marks an item as deleted. Building seals two small
 * JSON objects under separate associated data and wraps them with a plain flag. Opening first
 * tests that flag, then reads the text as an item payload, then tries the held keys in turn. The
 * flag lies outside both seals, so only a successful opening shows that a key holder made the
 * deletion.
 */
#include "vault/crypto/deletion.h"

#include "core/error.h"
#include "core/iso8601.h"
#include "core/json_canonical.h"
#include "vault/crypto/aad.h"
#include "vault/crypto/json_detail.h"
#include "vault/crypto/wire.h"

namespace zolvet::vault_core {
namespace {

constexpr std::string_view kFlag = "deleted";

// Empty text, a parse failure and a value that is not an object all become nullopt, so any text
// can be probed without a catch.
std::optional<Json> parse_object(std::string_view text) {
    if (text.empty()) return std::nullopt;
    try {
        Json value = parse_vault_json(text);
        if (value.is_object()) return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace

std::string build_deletion_payload(std::span<const std::byte> key, std::string_view vault_id,
                                   std::string_view item_id, std::int64_t deleted_at_ms) {
    Json marker = Json::object();
    marker[std::string(kFlag)] = true;
    // Copied before the time is added: the data part stays {"deleted":true} and the time is sealed
    // in the metadata alone.
    Json meta = marker;
    meta["updatedAt"] = format_iso8601_ms(deleted_at_ms);
    SealedEnvelope d = seal_vault_json(key, deletion_aad(vault_id, item_id), marker);
    SealedEnvelope m = seal_vault_json(key, deletion_meta_aad(vault_id, item_id), meta);
    Json payload = Json::object();
    payload["v"] = 1;
    payload[std::string(kFlag)] = true;
    payload["n"] = d.nonce;
    payload["c"] = d.ciphertext;
    payload["mn"] = m.nonce;
    payload["mc"] = m.ciphertext;
    return compact_json(payload);
}

bool is_deletion_payload(std::string_view text) {
    std::optional<Json> payload = parse_object(text);
    if (!payload) return false;
    auto flag = payload->find(kFlag);
    // The type is tested before the value is read, so "deleted":1 or "deleted":"true" gives false
    // instead of throwing.
    return flag != payload->end() && flag->is_boolean() && flag->get<bool>();
}

std::optional<Json> open_deletion_with_held_keys(const HeldKeys& held, std::string_view vault_id,
                                                 std::string_view item_id, std::string_view text) {
    if (!is_deletion_payload(text)) return std::nullopt;
    ItemPayload payload;
    try {
        payload = parse_item_payload(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // A payload that parses but lacks the sealed fields has nothing to open.
    if (!payload.fields) return std::nullopt;
    const ItemPayload::Fields& f = *payload.fields;
    const std::string data_aad = deletion_aad(vault_id, item_id);
    const std::string meta_aad = deletion_meta_aad(vault_id, item_id);
    for (const HeldKey& entry : held) {
        try {
            Json meta = vault_decrypt(entry.key.view(), meta_aad, f.mn, f.mc);
            // The plaintext is dropped; the call is made because it throws when the data part does
            // not open. Metadata is thus returned only if both parts open under the same key.
            vault_decrypt(entry.key.view(), data_aad, f.n, f.c);
            if (meta.is_object()) return meta;
        } catch (const Error&) {
            // Not sealed under this key (or damaged): try the next one.
        }
    }
    return std::nullopt;
}

}  // namespace zolvet::vault_core
