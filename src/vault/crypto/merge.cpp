/*
 * Combines two copies of an item's data into one result, treating passkeys and their tombstones
 * separately from the other fields. Tombstones are merged first, because their ids decide which
 * passkeys are dropped before the remaining ones are paired by credentialId. Entries without a
 * text id cannot be paired, so they are only deduplicated by equality. Both lists are then sorted,
 * which keeps their order independent of which device's entries came first, and the remaining
 * top-level fields are filled from the newer side and then the older.
 */
#include "vault/crypto/merge.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json_canonical.h"
#include "vault/crypto/json_detail.h"
#include "vault/crypto/passkey_records.h"

namespace zolvet::vault_core {
namespace {


// An integer written without fraction or exponent that fits 64 signed bits.
std::optional<std::int64_t> as_i64(const Json* v) {
    if (!v) return std::nullopt;
    // The JSON library's is_number_integer is also true for unsigned values, so those are excluded
    // here and range-checked below; 9223372036854775808 would not fit and gives nullopt.
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
    if (v->is_number_unsigned()) {
        std::uint64_t u = v->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

// C++ division truncates toward zero, so this subtracts 1 when there is a remainder and the signs
// differ: -1 / 400 is 0, but floor_div(-1, 400) is -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Converts the fixed 20-character UTC form to milliseconds since 1970 by arithmetic alone, with no
// time zone or locale involved. Any other length or layout, such as fractional seconds or an
// offset, gives nullopt.
std::optional<std::int64_t> created_at_ms(const Json* v) {
    if (!v || !v->is_string()) return std::nullopt;
    const std::string& s = v->get_ref<const std::string&>();
    if (s.size() != 20) return std::nullopt;
    for (std::size_t i = 0; i < 20; ++i) {
        // Builds the expected character for each position, where '0' stands for any digit; num can
        // then subtract '0' without checking again.
        char want = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 || i == 16 ? ':' : i == 19 ? 'Z' : '0';
        if (want == '0' ? (s[i] < '0' || s[i] > '9') : s[i] != want) return std::nullopt;
    }
    auto num = [&](std::size_t at, std::size_t len) {
        std::int64_t n = 0;
        for (std::size_t i = at; i < at + len; ++i) n = n * 10 + (s[i] - '0');
        return n;
    };
    const std::int64_t year = num(0, 4), month = num(5, 2), day = num(8, 2);
    const std::int64_t hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
    // Years are counted from March, so the leap day falls at the end and January and February
    // belong to the year before. January of year 0000 gives y = -1, which is why the era needs
    // floor_div.
    const std::int64_t y = month < 3 ? year - 1 : year;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - 400 * era;
    const std::int64_t doy = month >= 3 ? (153 * (month - 3) + 2) / 5 + day - 1 : (153 * (month + 9) + 2) / 5 + day - 1;
    // An era is 400 years, or 146097 days, and 719468 moves day zero to 1970-01-01. For that date
    // y is 1969, era 4, yoe 369 and doy 306, so 584388 + 134685 + 92 - 3 + 306 - 719468 = 0.
    const std::int64_t days = 146097 * era + 365 * yoe + yoe / 4 - yoe / 100 + doy - 719468;
    return (86400 * days + 3600 * hour + 60 * minute + second) * 1000;
}

// In this merge any text under credentialId is an id, the empty text included.
const std::string* merge_id(const Json& entry) {
    const Json* v = find_member(entry, "credentialId");
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Only the JSON boolean true marks a move; a 1 or the text "true" leaves the tombstone an ordinary
// deletion.
bool is_move_marker(const Json& tombstone) {
    const Json* moved = find_member(tombstone, "moved");
    return moved && moved->is_boolean() && moved->get<bool>();
}

const std::string* deleted_at(const Json& tombstone) {
    const Json* v = find_member(tombstone, "deletedAt");
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Missing or null: none; an array: its elements; else the error.
std::optional<std::vector<Json>> read_list(const Json& data, std::string_view key, std::string_view error) {
    const Json* v = find_member(data, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_array()) throw Error(std::string(error));
    return std::vector<Json>(v->begin(), v->end());
}

// Entries with an id first, by id bytes; then the rest by their compact text.
void sort_entries(std::vector<Json>& entries) {
    std::vector<std::pair<std::string, Json>> keyed;
    std::vector<std::pair<std::string, Json>> unkeyed;
    for (Json& e : entries) {
        if (const std::string* id = merge_id(e)) {
            // The pair copies the id before it moves the entry, which matters because `id` points
            // into `e`.
            keyed.emplace_back(*id, std::move(e));
        } else {
            std::string text = compact_json(e);
            unkeyed.emplace_back(std::move(text), std::move(e));
        }
    }
    auto by_key = [](const auto& x, const auto& y) { return x.first < y.first; };
    std::stable_sort(keyed.begin(), keyed.end(), by_key);
    std::stable_sort(unkeyed.begin(), unkeyed.end(), by_key);
    entries.clear();
    for (auto& [k, e] : keyed) entries.push_back(std::move(e));
    for (auto& [k, e] : unkeyed) entries.push_back(std::move(e));
}

// Keeps one tombstone per id. When two share an id, a deletion replaces a move marker whatever
// their times; two of the same sort are settled by the earlier deletedAt.
std::vector<Json> merge_tombstones(const std::vector<Json>& a, const std::vector<Json>& b) {
    std::vector<Json> taken;
    auto consider = [&](const Json& t) {
        const std::string* id = merge_id(t);
        if (!id) {
            bool seen = std::any_of(taken.begin(), taken.end(),
                                    [&](const Json& h) { return !merge_id(h) && json_equal(h, t); });
            if (!seen) taken.push_back(t);
            return;
        }
        auto held = std::find_if(taken.begin(), taken.end(), [&](const Json& h) {
            const std::string* hid = merge_id(h);
            return hid && *hid == *id;
        });
        if (held == taken.end()) {
            taken.push_back(t);
            return;
        }
        const bool held_moved = is_move_marker(*held), new_moved = is_move_marker(t);
        if (held_moved != new_moved) {
            if (held_moved) *held = t;  // a deletion beats a move marker
            return;
        }
        const std::string* held_at = deleted_at(*held);
        const std::string* new_at = deleted_at(t);
        // The times are compared as text, which follows time order when both use the same
        // fixed-width form. A tombstone with a time replaces one without, and on equal times the
        // held one stays.
        if (new_at && (!held_at || *new_at < *held_at)) *held = t;  // the earlier deletion stays
    };
    for (const Json& t : a) consider(t);
    for (const Json& t : b) consider(t);
    sort_entries(taken);
    return taken;
}

}  // namespace

std::int64_t passkey_timestamp(const Json& entry) {
    // A value such as 5.5 or a number given as text is not an integer here, so the entry falls
    // back to createdAt.
    if (auto ms = as_i64(find_member(entry, "updatedAtMs"))) return *ms;
    if (auto ms = created_at_ms(find_member(entry, "createdAt"))) return *ms;
    return kNoPasskeyTime;
}

Json merge_passkey_entry(const Json& first, const Json& second) {
    // Strictly greater, so `first` wins a tie, including when neither copy has a usable time.
    const bool second_wins = passkey_timestamp(second) > passkey_timestamp(first);
    const Json& winner = second_wins ? second : first;
    const Json& loser = second_wins ? first : second;
    Json result = winner;
    std::optional<std::int64_t> loser_used = as_i64(find_member(loser, "lastUsedAtMs"));
    std::optional<std::int64_t> winner_used = as_i64(find_member(winner, "lastUsedAtMs"));
    // Last use is tracked apart from the winning edit: if the winner was used at 50 and the loser
    // at 90, the result keeps the winner's fields with lastUsedAtMs 90. The object check is needed
    // because a key can't be set on other kinds of JSON value.
    if (loser_used && (!winner_used || *winner_used < *loser_used) && result.is_object()) {
        result["lastUsedAtMs"] = *loser_used;
        if (const Json* companion = find_member(loser, "lastUsedAt")) result["lastUsedAt"] = *companion;
    }
    return result;
}

Json merge_item_data(const Json& a, const Json& b, std::int64_t a_updated_ms, std::int64_t b_updated_ms) {
    if (!a.is_object() || !b.is_object()) throw Error("vault merge: item data is not an object");

    constexpr std::string_view kBadTombstones = "vault merge: passkeysDeleted is not an array";
    constexpr std::string_view kBadPasskeys = "vault merge: passkeys is not an array";
    auto a_tombs = read_list(a, "passkeysDeleted", kBadTombstones);
    auto b_tombs = read_list(b, "passkeysDeleted", kBadTombstones);
    // Records that a side had the list, even an empty one, so the output keeps an empty array but
    // gains no key when both sides had null or nothing.
    const bool has_tombstones = a_tombs || b_tombs;
    std::vector<Json> tombstones = merge_tombstones(a_tombs.value_or(std::vector<Json>{}),
                                                    b_tombs.value_or(std::vector<Json>{}));
    std::vector<std::string> gone;  // ids of deletions and move markers alike
    for (const Json& t : tombstones)
        if (const std::string* id = merge_id(t)) gone.push_back(*id);
    // An entry without an id never matches, so a tombstone cannot remove it.
    auto is_gone = [&](const std::string* id) { return id && std::find(gone.begin(), gone.end(), *id) != gone.end(); };

    auto a_keys = read_list(a, "passkeys", kBadPasskeys);
    auto b_keys = read_list(b, "passkeys", kBadPasskeys);
    const bool has_passkeys = a_keys || b_keys;
    std::vector<Json> passkeys;
    std::size_t larger_side = 0;
    for (const auto* side : {&a_keys, &b_keys}) {
        if (!*side) continue;
        // Counts the entries of this side that no tombstone removed, before any are combined, for
        // the check after the loop.
        std::size_t kept = 0;
        for (const Json& entry : **side) {
            const std::string* id = merge_id(entry);
            if (is_gone(id)) continue;
            ++kept;
            if (!id) {
                bool seen = std::any_of(passkeys.begin(), passkeys.end(),
                                        [&](const Json& p) { return !merge_id(p) && json_equal(p, entry); });
                if (!seen) passkeys.push_back(entry);
                continue;
            }
            auto taken = std::find_if(passkeys.begin(), passkeys.end(), [&](const Json& p) {
                const std::string* pid = merge_id(p);
                return pid && *pid == *id;
            });
            if (taken == passkeys.end()) {
                passkeys.push_back(entry);
            } else {
                *taken = merge_passkey_entry(*taken, entry);
            }
        }
        larger_side = std::max(larger_side, kept);
    }
    sort_entries(passkeys);
    // The union can't be smaller than what either side kept unless entries of one side collapsed
    // together. If `a` holds one id twice and `b` has no passkeys, kept is 2 but only one entry
    // remains, so the merge stops instead of returning fewer.
    if (passkeys.size() < larger_side) throw Error("internal_error");

    const bool b_newer = a_updated_ms < b_updated_ms;
    const Json& newer = b_newer ? b : a;
    const Json& older = b_newer ? a : b;
    Json out = Json::object();
    // The newer side goes first and existing keys are not overwritten, so the older side only
    // fills gaps. A field removed on the newer side therefore comes back from the older one.
    for (const Json* side : {&newer, &older}) {
        for (auto it = side->begin(); it != side->end(); ++it) {
            // Both lists are written after the loop from the merged results; copying them here
            // would bring back removed passkeys.
            if (it.key() == "passkeys" || it.key() == "passkeysDeleted") continue;
            if (!out.contains(it.key())) out[it.key()] = it.value();
        }
    }
    if (has_passkeys) out["passkeys"] = Json(std::move(passkeys));
    if (has_tombstones) out["passkeysDeleted"] = Json(std::move(tombstones));
    return out;
}

Json merge_item_with_passkeys(std::string_view item_type, const Json& a, const Json& b, std::int64_t a_updated_ms,
                              std::int64_t b_updated_ms) {
    // The type is decided before either value is inspected, so the object check and list errors of
    // merge_item_data belong to the other types.
    if (item_type == "passkey") return merge_passkey_record(a, b);
    return merge_item_data(a, b, a_updated_ms, b_updated_ms);
}

}  // namespace zolvet::vault_core
