/*
 * Builds the associated data that ties a sealed value to its place in the vault. Each longer form
 * grows from a shorter one by appending a separator and a fixed word. Sealing and opening have to
 * build the same bytes, because GCM refuses a value whose associated data differs anywhere.
 */
#include "vault/crypto/aad.h"

#include "core/json_canonical.h"

namespace zolvet::vault_core {

std::string aad_join(std::string_view first, std::string_view second) {
    std::string out;
    out.reserve(first.size() + 1 + second.size());
    out.append(first);
    out.push_back(kAadSeparator);
    out.append(second);
    return out;
}

std::string item_aad(std::string_view vault_id, std::string_view item_id) { return aad_join(vault_id, item_id); }

std::string item_meta_aad(std::string_view vault_id, std::string_view item_id) {
    std::string out = aad_join(vault_id, item_id);
    out.push_back(kAadSeparator);
    out.append("meta");
    return out;
}

std::string deletion_aad(std::string_view vault_id, std::string_view item_id) {
    std::string out = aad_join(vault_id, item_id);
    out.push_back(kAadSeparator);
    out.append("deleted");
    return out;
}

std::string deletion_meta_aad(std::string_view vault_id, std::string_view item_id) {
    std::string out = deletion_aad(vault_id, item_id);
    out.push_back(kAadSeparator);
    out.append("meta");
    return out;
}

// The key block is part of the bytes, so settings sealed beside one key block do not open beside
// another. Canonical form keeps a mere reordering of members from having that effect.
std::string settings_aad(std::string_view vault_id, const Json& key_block) {
    std::string out = aad_join(vault_id, "__meta__");
    out.push_back(kAadSeparator);
    out.append("settings");
    out.push_back(kAadSeparator);
    write_canonical_json(key_block, out);
    return out;
}

}  // namespace zolvet::vault_core
