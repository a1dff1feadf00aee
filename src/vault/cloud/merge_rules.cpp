/*
 * Merges two copies of a vault record by ranking them by stamp and copying the higher-ranked one
 * first, so the other only fills gaps. Both merges share that helper and differ in the members
 * they skip; the key block check compares epoch, then time, then key. Inputs stay untouched, and
 * each merge builds a new object.
 */
#include "vault/cloud/merge_rules.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace zolvet::vault_sync {
namespace {

// The shared empty object is static so that the returned reference stays valid; otherwise the
// result refers to the argument, which must outlive it.
const Json& as_object(const Json& value) {
    static const Json empty = Json::object();
    return value.is_object() ? value : empty;
}

std::optional<std::string> text_member(const Json& object, std::string_view name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

template <std::size_t N>
Json merge_members(const Json& newer, const Json& older, const std::array<std::string_view, N>& skipped) {
    Json out = Json::object();
    // Order decides conflicts: newer {x:1} with older {x:2, y:3} gives {x:1, y:3}. A null in the
    // newer side counts as present and hides the older value.
    for (const Json* side : {&newer, &older}) {
        for (auto it = side->begin(); it != side->end(); ++it) {
            if (std::find(skipped.begin(), skipped.end(), it.key()) != skipped.end()) continue;
            if (out.contains(it.key())) continue;
            out[it.key()] = it.value();
        }
    }
    return out;
}

}  // namespace

std::int64_t read_i64_member(const Json& object, std::string_view name) {
    if (!object.is_object()) return 0;
    auto it = object.find(name);
    if (it == object.end()) return 0;
    // Unsigned values are checked first, so 9223372036854775808 reads as 0 instead of turning
    // negative in the conversion.
    if (it->is_number_unsigned()) {
        std::uint64_t value = it->get<std::uint64_t>();
        return value > std::uint64_t(INT64_MAX) ? 0 : std::int64_t(value);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return 0;
}

Json merge_item_metadata(const Json& a, const Json& b, std::int64_t a_stamp, std::int64_t b_stamp,
                         std::string_view updated_at) {
    const Json& first = as_object(a_stamp >= b_stamp ? a : b);
    const Json& second = as_object(a_stamp >= b_stamp ? b : a);
    static constexpr std::array<std::string_view, 5> kSkipped{"pad", "rev", "createdAt", "updatedAt", "index"};
    Json out = merge_members(first, second, kSkipped);
    // The sum saturates rather than wrapping on a hostile maximum.
    std::int64_t rev = std::max(read_i64_member(first, "rev"), read_i64_member(second, "rev"));
    out["rev"] = rev == INT64_MAX ? rev : rev + 1;
    std::optional<std::string> c1 = text_member(first, "createdAt");
    std::optional<std::string> c2 = text_member(second, "createdAt");
    // The smaller text counts as earlier, which matches time only while both use one sortable
    // format. With neither side holding text the member stays absent.
    if (c1 && c2) {
        out["createdAt"] = std::min(*c1, *c2);
    } else if (c1 || c2) {
        out["createdAt"] = c1 ? *c1 : *c2;
    }
    out["updatedAt"] = updated_at;
    return out;
}

Json merge_synced_settings(const Json& a, const Json& b, std::int64_t a_stamp, std::int64_t b_stamp) {
    const Json& first = as_object(a_stamp >= b_stamp ? a : b);
    const Json& second = as_object(a_stamp >= b_stamp ? b : a);
    static constexpr std::array<std::string_view, 3> kSkipped{"bridgeTokenHash", "bridgeEnabled", "updatedAt"};
    return merge_members(first, second, kSkipped);
}

KeyblockVerdict remote_keyblock_supersedes(const Json& local, const Json& remote,
                                           std::string_view expected_key_check) {
    std::int64_t remote_epoch = read_i64_member(remote, "epoch");
    std::int64_t local_epoch = read_i64_member(local, "epoch");
    if (remote_epoch < local_epoch) return KeyblockVerdict::KeepLocal;
    // Times break only an epoch tie. A missing time is the empty text, so it loses to a present
    // one, and equal times keep the local block.
    if (remote_epoch == local_epoch) {
        std::string remote_at = text_member(as_object(remote), "updatedAt").value_or("");
        std::string local_at = text_member(as_object(local), "updatedAt").value_or("");
        if (!(remote_at > local_at)) return KeyblockVerdict::KeepLocal;
    }
    std::optional<std::string> check = text_member(as_object(remote), "keyCheck");
    // With nothing to compare, the block cannot be shown to fit the held key, so it does not
    // supersede.
    if (!check || expected_key_check.empty()) return KeyblockVerdict::ForeignKey;
    return *check == expected_key_check ? KeyblockVerdict::Supersedes : KeyblockVerdict::ForeignKey;
}

}  // namespace zolvet::vault_sync
