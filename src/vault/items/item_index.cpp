/*
 * Builds the JSON the interface lists and searches, without opening the items again.
 * build_search_text picks a few fields out of an opened payload, and parse_index_text and
 * envelope_to_json turn a stored row and its index text back into JSON. For a search, fold_query
 * prepares the typed text and item_matches_query compares it with the name and index. Odd or
 * missing input mostly falls back to a default, null or an empty object instead of failing.
 */
#include "vault/items/item_index.h"

#include "core/whatwg_url.h"
#include "core/white_space.h"
#include "vault/crypto/unicode.h"

namespace zolvet::vault {
namespace {

// The member's text when data is an object holding it as a string.
const std::string* string_field(const Json& data, std::string_view key) {
    if (!data.is_object()) return nullptr;
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return nullptr;
    // The pointer leads into `data` and holds only while `data` lives unchanged.
    return &it->get_ref<const std::string&>();
}

// Names, index values and queries all pass through this one folding, which is what makes a search
// ignore case.
std::string lower(std::string_view text) {
    SecretText folded = vault_core::lower_each_code_point(text);
    return std::string(folded.begin(), folded.end());
}

Json text_or_null(const std::string* text) { return text ? Json(*text) : Json(nullptr); }

// The host of the login's URL, lower-cased; a URL without scheme is read as https.
Json url_host(const Json& data) {
    const std::string* url = string_field(data, "url");
    if (!url) return nullptr;
    std::string_view trimmed = trim_white_space(*url);
    if (trimmed.empty()) return nullptr;
    std::string input(trimmed);
    if (input.find("://") == std::string::npos) input = "https://" + input;
    std::optional<whatwg::Url> parsed = whatwg::parse_url(input);
    if (!parsed || !parsed->host) return nullptr;
    std::string host = parsed->hostname();
    if (host.empty()) return nullptr;
    return lower(host);
}

}  // namespace

Json parse_index_text(std::string_view idx) {
    // Unreadable index text costs the item its index, not its place in the list. Valid JSON that
    // is not an object is passed on as it is.
    std::optional<Json> parsed = try_parse_strict(idx);
    return parsed ? std::move(*parsed) : Json::object();
}

Json envelope_to_json(const VaultItemRow& row) {
    Json out = Json::object();
    out["id"] = row.id;
    out["type"] = row.item_type;
    out["name"] = row.name;
    out["rev"] = row.version;
    out["createdAt"] = row.created_at;
    out["updatedAt"] = row.updated_at;
    // Stays null whatever row.deleted says, so this form suits live rows only.
    out["deletedAt"] = nullptr;
    out["sync"] = row.sync_mode;
    out["favorite"] = row.favorite;
    out["index"] = parse_index_text(row.idx);
    return out;
}

// Accepts a port as number or as text. " +8022 " gives 8022, and 0 is allowed; "", "+", "22a",
// 22.5 and 70000 all give the fallback.
std::uint16_t json_port_field(const Json& data, std::uint16_t fallback) {
    if (!data.is_object()) return fallback;
    auto it = data.find("port");
    if (it == data.end()) return fallback;
    if (it->is_string()) {
        std::string_view text = trim_white_space(it->get_ref<const std::string&>());
        if (!text.empty() && text.front() == '+') text.remove_prefix(1);
        if (text.empty()) return fallback;
        std::uint32_t value = 0;
        for (char c : text) {
            if (c < '0' || c > '9') return fallback;
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            // Checked after every digit, so the value never exceeds 655359 before the test and a
            // long string of digits cannot overflow.
            if (value > 65535) return fallback;
        }
        return static_cast<std::uint16_t>(value);
    }
    // Asked before the signed case, because is_number_integer is also true for unsigned numbers
    // and the largest of those would turn negative as int64.
    if (it->is_number_unsigned()) {
        std::uint64_t value = it->get<std::uint64_t>();
        return value < 65536 ? static_cast<std::uint16_t>(value) : fallback;
    }
    if (it->is_number_integer()) {
        std::int64_t value = it->get<std::int64_t>();
        return value >= 0 && value < 65536 ? static_cast<std::uint16_t>(value) : fallback;
    }
    return fallback;
}

// Copies only the fields named here, and an unknown type gets just its folder. Secrets such as a
// login's password are not among them; keep it so when adding a field, since the index is handed
// out by envelope_to_json.
Json build_search_text(std::string_view item_type, const Json& data) {
    std::string folder;
    if (const std::string* f = string_field(data, "folder")) folder = std::string(trim_white_space(*f));

    auto text_or_empty = [&](std::string_view key) {
        const std::string* v = string_field(data, key);
        return v ? *v : std::string();
    };
    auto trimmed_or_empty = [&](std::string_view key) {
        const std::string* v = string_field(data, key);
        return v ? std::string(trim_white_space(*v)) : std::string();
    };

    Json index = Json::object();
    if (item_type == "sftp") {
        const std::string* p = string_field(data, "protocol");
        // An unknown or missing protocol counts as sftp, and the port default follows the result:
        // "scp" without a port gives sftp and 22, "ftps" gives 21.
        std::string protocol = p && (*p == "ftp" || *p == "sftp" || *p == "ftps") ? *p : "sftp";
        std::uint16_t default_port = protocol == "sftp" ? 22 : 21;
        index["protocol"] = protocol;
        index["host"] = trimmed_or_empty("host");
        index["port"] = json_port_field(data, default_port);
        index["username"] = text_or_empty("username");
    } else if (item_type == "passkey") {
        index["loginId"] = text_or_null(string_field(data, "loginId"));
        index["rpId"] = text_or_null(string_field(data, "rpId"));
    } else if (item_type == "password") {
        index["urlHost"] = url_host(data);
        const std::string* user = string_field(data, "username");
        // A username of blanks alone becomes null; any other is kept as typed, outer blanks
        // included.
        index["username"] = user && !trim_white_space(*user).empty() ? Json(*user) : Json(nullptr);
        if (data.is_object()) {
            auto it = data.find("passkeys");
            // The count is left out, not set to 0, when there are no passkeys, so readers must
            // allow for its absence.
            if (it != data.end() && it->is_array() && !it->empty()) index["passkeyCount"] = it->size();
        }
    } else if (item_type == "authHeader") {
        index["headerName"] = text_or_empty("headerName");
        const std::string* source = string_field(data, "sourceEnv");
        index["sourceEnv"] = source && !source->empty() ? Json(*source) : Json(nullptr);
    } else if (item_type == "dbConnection") {
        const std::string* e = string_field(data, "engine");
        // Anything but postgres or sqlite is taken as mysql, with 3306 as its default port. An
        // sqlite entry gets no host, port, username or database.
        std::string engine = e && (*e == "postgres" || *e == "sqlite") ? *e : "mysql";
        index["engine"] = engine;
        if (engine != "sqlite") {
            index["host"] = trimmed_or_empty("host");
            index["port"] = json_port_field(data, engine == "postgres" ? 5432 : 3306);
            index["username"] = text_or_empty("username");
            index["database"] = text_or_empty("database");
        }
    }
    if (!folder.empty()) index["folder"] = folder;
    return index;
}

// Queries must go through here before item_matches_query, which folds the name and the values but
// not the query: an unfolded "Mail" would never match.
std::string fold_query(std::string_view text) { return lower(trim_white_space(text)); }

bool item_matches_query(std::string_view name, const Json& index, std::string_view query) {
    // An empty query is found at position 0 of any name, so it matches every item.
    if (lower(name).find(query) != std::string::npos) return true;
    if (!index.is_object()) return false;
    // Looks only at top-level strings and numbers. Numbers are compared as text, so "22" finds
    // port 22 and also port 2222.
    for (const auto& [key, value] : index.items()) {
        if (value.is_string()) {
            if (lower(value.get_ref<const std::string&>()).find(query) != std::string::npos) return true;
        } else if (value.is_number()) {
            if (value.dump().find(query) != std::string::npos) return true;
        }
    }
    return false;
}

Json passkey_summary_to_json(const Json& record) {
    // The fixed list decides what leaves the record: other members, private key material included,
    // are not copied. Each listed key is present in the result, with null where the record lacks
    // it.
    static constexpr std::string_view kOrder[] = {"credentialId", "rpId",   "rpName",   "userName",  "userDisplayName",
                                                  "name",         "aaguid", "provider", "createdAt", "lastUsedAt"};
    Json out = Json::object();
    for (std::string_view key : kOrder) {
        Json value = nullptr;
        if (record.is_object()) {
            auto it = record.find(key);
            if (it != record.end()) value = *it;
        }
        out[std::string(key)] = std::move(value);
    }
    return out;
}

std::optional<std::string> json_str_field(const Json& value, std::string_view key) {
    const std::string* text = string_field(value, key);
    // An empty string counts as absent, so a caller that gets a value can rely on it having text.
    if (!text || text->empty()) return std::nullopt;
    return *text;
}

}  // namespace zolvet::vault
