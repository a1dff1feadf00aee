/*
 * Moves passkeys between two forms, entries inside a login's arrays and separate records, and
 * merges copies that share a credential id. Collecting turns inline entries into records and
 * leaves a move marker for each; merging reads records, inline entries and tombstones back into
 * one login. Both directions depend on the difference between a move marker and a real deletion,
 * and both build a new login from a copy of the one passed in.
 */
#include "vault/crypto/passkey_records.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>

#include "core/error.h"
#include "core/uuid.h"
#include "vault/crypto/json_detail.h"
#include "vault/crypto/labels.h"
#include "vault/crypto/merge.h"

namespace zolvet::vault_core {
namespace {


// The result points into the object, so it holds only until that member is changed, moved or
// destroyed.
const std::string* non_empty_text(const Json& object, std::string_view key) {
    const Json* v = find_member(object, key);
    if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return nullptr;
    return &v->get_ref<const std::string&>();
}

// The credential id when it is a text of at least one character.
const std::string* usable_id(const Json& entry) { return non_empty_text(entry, "credentialId"); }

// Only a boolean true counts. A tombstone with "moved" missing, or set to 1 or "true", is treated
// as a real deletion.
bool is_move_marker(const Json& tombstone) {
    const Json* moved = find_member(tombstone, "moved");
    return moved && moved->is_boolean() && moved->get<bool>();
}

[[noreturn]] void invalid() { throw Error(std::string(kPasskeyRecordInvalid)); }

// Missing or null: empty; an array: its elements; else the error naming the key.
std::vector<Json> read_list(const Json& login, std::string_view key) {
    const Json* v = find_member(login, key);
    if (!v || v->is_null()) return {};
    if (!v->is_array()) throw Error("vault passkeys: " + std::string(key) + " is not an array");
    return std::vector<Json>(v->begin(), v->end());
}

// Elements without a usable id never match, so they are never merged with anything.
std::vector<Json>::iterator find_by_id(std::vector<Json>& list, const std::string& id) {
    return std::find_if(list.begin(), list.end(), [&](const Json& e) {
        const std::string* eid = usable_id(e);
        return eid && *eid == id;
    });
}

}  // namespace

std::string passkey_record_item_id(std::string_view login_id, std::string_view credential_id) {
    std::string input(kPasskeyRecordLabel);
    // The zero bytes mark where each part ends. Without them, login "ab" with credential "c" would
    // hash the same input as login "a" with credential "bc".
    input.push_back('\0');
    input.append(login_id);
    input.push_back('\0');
    input.append(credential_id);
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
    std::array<std::uint8_t, 16> id{};
    std::copy_n(digest.begin(), 16, id.begin());
    // These two lines set the UUID version to 8 and the variant bits to binary 10, keeping the
    // other hash bits: a byte 6 of 0xFF becomes 0x8F, and a byte 8 of 0xFF becomes 0xBF.
    id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x80);
    id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
    return format_uuid(id);
}

void validate_passkey_record(const Json& record) {
    if (!record.is_object() || !non_empty_text(record, "loginId") || !non_empty_text(record, "credentialId") ||
        !non_empty_text(record, "rpId")) {
        invalid();
    }
}

std::optional<std::string> passkey_record_login_id(const Json& record) {
    if (const std::string* id = non_empty_text(record, "loginId")) return *id;
    return std::nullopt;
}

std::optional<CollectedPasskeys> collect_passkey_records(std::string_view login_id, const Json& login,
                                                         std::string_view deletion_time) {
    if (login_id.empty() || !login.is_object()) invalid();
    std::vector<Json> passkeys = read_list(login, "passkeys");
    std::vector<Json> tombstones = read_list(login, "passkeysDeleted");
    // Deletions and move markers both count here, because either one means the inline copy is out
    // of date.
    std::set<std::string> covered;
    for (const Json& t : tombstones)
        if (const std::string* id = usable_id(t)) covered.insert(*id);

    std::vector<Json> kept;
    std::vector<Json> collected;
    // For example, with entries A, B, a second A and one without an id, and a tombstone for B,
    // collected ends as one merged A, kept holds the entry without an id, and B goes to neither.
    for (const Json& entry : passkeys) {
        const std::string* id = usable_id(entry);
        if (!id) {
            kept.push_back(entry);
        } else if (covered.count(*id)) {
            continue;
        } else if (auto at = find_by_id(collected, *id); at != collected.end()) {
            *at = merge_passkey_entry(*at, entry);
        } else {
            collected.push_back(entry);
        }
    }
    // Nothing is rewritten in this case, so a login whose only keyed entries are covered by
    // tombstones keeps them inline.
    if (collected.empty()) return std::nullopt;

    CollectedPasskeys out;
    for (Json& entry : collected) {
        // This must be a copy: usable_id points into the entry, which gains a member and is then
        // moved into the records.
        const std::string id = *usable_id(entry);
        Json marker = Json::object();
        marker["credentialId"] = id;
        marker["deletedAt"] = std::string(deletion_time);
        marker["moved"] = true;
        tombstones.push_back(std::move(marker));
        entry["loginId"] = std::string(login_id);
        out.records.emplace_back(passkey_record_item_id(login_id, id), std::move(entry));
    }
    out.login = login;
    out.login["passkeys"] = Json(std::move(kept));
    out.login["passkeysDeleted"] = Json(std::move(tombstones));
    return out;
}

Json merge_passkeys_into_login(std::string_view login_id, const Json& login, const std::vector<Json>& records) {
    const Json* stored_tombstones = find_member(login, "passkeysDeleted");
    std::vector<Json> tombstones = read_list(login, "passkeysDeleted");
    // Two sets are needed because records are checked against real deletions only, while inline
    // entries are checked against every tombstone. If an id has both a deletion and a move marker,
    // the deletion wins, as it puts the id in both sets.
    std::set<std::string> all_ids, deleted_ids;
    for (const Json& t : tombstones) {
        const std::string* id = usable_id(t);
        if (!id) continue;
        all_ids.insert(*id);
        if (!is_move_marker(t)) deleted_ids.insert(*id);
    }

    std::vector<Json> list;
    for (const Json& record : records) {
        const std::string* owner = non_empty_text(record, "loginId");
        // Records that belong to other logins are skipped, so the caller may pass a mixed list.
        if (!owner || *owner != login_id) continue;
        const std::string* id = usable_id(record);
        if (id && deleted_ids.count(*id)) continue;
        // A record without a usable credential id is appended as it is, since there is nothing to
        // match it by.
        if (auto at = id ? find_by_id(list, *id) : list.end(); at != list.end()) {
            *at = merge_passkey_entry(*at, record);
        } else {
            list.push_back(record);
        }
    }

    std::vector<Json> unkeyed;
    for (const Json& entry : read_list(login, "passkeys")) {
        const std::string* id = usable_id(entry);
        if (!id) {
            unkeyed.push_back(entry);
        } else if (all_ids.count(*id)) {
            continue;
        } else if (auto at = find_by_id(list, *id); at != list.end()) {
            *at = merge_passkey_entry(*at, entry);
        } else {
            list.push_back(entry);
        }
    }

    // Sorting by id makes the order of keyed entries independent of the order in which records
    // arrive; the stable sort keeps entries without an id in arrival order.
    std::stable_sort(list.begin(), list.end(), [](const Json& x, const Json& y) {
        const std::string* xi = usable_id(x);
        const std::string* yi = usable_id(y);
        if (!xi || !yi) return !xi && yi;  // entries without an id first
        return *xi < *yi;
    });
    std::set<std::string> present;
    for (const Json& e : list)
        if (const std::string* id = usable_id(e)) present.insert(*id);
    for (Json& e : unkeyed) list.push_back(std::move(e));

    if (!login.is_object()) invalid();
    Json out = login;
    out["passkeys"] = Json(std::move(list));
    // The tombstone list is written back only when the login had one as an array, so a login
    // without it does not gain an empty list. The ids in present already passed the deletion check
    // above, so this erases move markers only.
    if (stored_tombstones && stored_tombstones->is_array()) {
        std::erase_if(tombstones, [&](const Json& t) {
            const std::string* id = usable_id(t);
            return id && present.count(*id);
        });
        out["passkeysDeleted"] = Json(std::move(tombstones));
    }
    return out;
}

Json merge_passkey_record(const Json& a, const Json& b) {
    // Both checks must come before the comparison below, which dereferences the usable_id results
    // and relies on them not being null.
    validate_passkey_record(a);
    validate_passkey_record(b);
    if (*usable_id(a) != *usable_id(b)) invalid();
    return merge_passkey_entry(a, b);
}

}  // namespace zolvet::vault_core
