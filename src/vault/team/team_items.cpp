/*
 * Handles both ends of a team item request: it splits a team reference and builds the item's URL
 * beforehand, and afterwards turns the answer into SSH credentials or an error text.
 * team_ssh_credentials drives the second part: it takes the item's data, has parse_team_credential
 * produce the body object, then reads the members it needs and returns the first error it meets.
 * Errors travel as the string alternative of a variant, so a caller has to test for that before
 * using the value. The functions share no state.
 */
#include "vault/team/team_items.h"

#include <fmt/format.h>

#include "core/white_space.h"

namespace zolvet::vault_team {
namespace {

constexpr std::size_t kMaxIdBytes = 64;
constexpr std::size_t kDetailChars = 200;

// The allowed characters include no "/", ".", "%" or ":", so an accepted id is always one plain
// path segment.
bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxIdBytes) return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// A member that is a non-empty text.
std::optional<std::string> nonempty_text(const Json& body, std::string_view key) {
    auto it = body.find(key);
    // A member of another type counts as absent, so a numeric host ends as "connection has no
    // host".
    if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

std::variant<std::uint16_t, std::string> read_port(const Json& body) {
    constexpr std::string_view kOutOfRange = "connection port is out of range";
    constexpr std::string_view kNotANumber = "connection port is not a number";
    auto it = body.find("port");
    // Absent and null both mean the default port, while an empty string is an error.
    if (it == body.end() || it->is_null()) return std::uint16_t{22};
    if (it->is_number_unsigned()) {
        std::uint64_t v = it->get<std::uint64_t>();
        if (v < 1 || v > 65535) return std::string(kOutOfRange);
        return static_cast<std::uint16_t>(v);
    }
    // is_number_integer is also true for unsigned values, which the branch above has already
    // taken; what arrives here is stored as signed, such as -1.
    if (it->is_number_integer()) {
        std::int64_t v = it->get<std::int64_t>();
        if (v < 1 || v > 65535) return std::string(kOutOfRange);
        return static_cast<std::uint16_t>(v);
    }
    // Only floating-point values are left at this point, so 22.0 is refused too.
    if (it->is_number()) return std::string(kOutOfRange);  // negative, or written with a fraction part
    if (it->is_string()) {
        std::string_view text = trim_white_space(it->get_ref<const std::string&>());
        // One leading plus is accepted: "+22" gives 22, but "++22" fails at the second sign.
        if (!text.empty() && text.front() == '+') text.remove_prefix(1);
        if (text.empty()) return std::string(kNotANumber);
        std::uint32_t v = 0;
        for (char c : text) {
            if (c < '0' || c > '9') return std::string(kNotANumber);
            v = v * 10 + static_cast<std::uint32_t>(c - '0');
            // Checking after each digit keeps v at or below 655359, so a long digit string cannot
            // overflow it. The text "65536" is therefore "not a number", whereas the number 65536
            // is "out of range".
            if (v > 65535) return std::string(kNotANumber);
        }
        if (v == 0) return std::string(kNotANumber);
        return static_cast<std::uint16_t>(v);
    }
    return std::string(kNotANumber);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> split_team_item_ref(std::string_view ref) {
    constexpr std::string_view kPrefix = "team:";
    if (ref.size() < kPrefix.size() || ref.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
    std::string_view rest = ref.substr(kPrefix.size());
    // Splits at the first colon; a further one lands in the item id, where valid_id refuses it, so
    // "team:a:b:c" gives nullopt.
    std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view team = rest.substr(0, colon);
    std::string_view item = rest.substr(colon + 1);
    if (!valid_id(team) || !valid_id(item)) return std::nullopt;
    return std::make_pair(std::string(team), std::string(item));
}

// The ids are inserted without escaping, so they must already have the form split_team_item_ref
// accepts.
std::string team_item_url(std::string_view base_url, std::string_view team_id, std::string_view item_id) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    return fmt::format("{}/teams/{}/vault/items/{}", base_url, team_id, item_id);
}

std::string team_vault_status_error(std::uint16_t status, std::string_view body) {
    switch (status) {
    case 401: return "team vault: your session has expired \u2014 sign in again";
    case 403: return "team vault: you do not have permission to use this credential";
    case 404: return "team vault: this credential is not available to you";
    case 429: return "team vault: too many requests \u2014 try again in a moment";
    default: break;
    }
    std::string_view detail = first_code_points(body, kDetailChars);
    // Only the shortened detail is tested, so a body that starts with 200 blank characters is left
    // out even if text follows.
    if (trim_white_space(detail).empty()) return fmt::format("team vault request failed ({})", status);
    return fmt::format("team vault request failed ({}): {}", status, detail);
}

std::variant<Json, std::string> parse_team_credential(const std::optional<Json>& data) {
    if (!data || !(data->is_string() || data->is_object())) return std::string("team credential body is missing");
    // An object is accepted as it is, even an empty one; missing members are found later by
    // whoever reads them.
    if (data->is_object()) return *data;
    const std::string& text = data->get_ref<const std::string&>();
    if (trim_white_space(text).empty()) return std::string("team credential body is empty");
    std::optional<Json> parsed = try_parse_strict(text);
    if (parsed && parsed->is_object()) return std::move(*parsed);
    return std::string("team credential body is unreadable");
}

std::variant<TeamSshCredentials, std::string> team_ssh_credentials(const Json& item) {
    std::optional<Json> data;
    if (item.is_object()) {
        auto type = item.find("item_type");
        // Only a text other than "sftp" is refused; an item with no item_type, or one of another
        // type, goes on.
        if (type != item.end() && type->is_string() && type->get_ref<const std::string&>() != "sftp") {
            return std::string("not an SFTP connection");
        }
        auto it = item.find("data");
        if (it != item.end()) data = *it;
    }
    // An item that is no object, or has no data member, arrives here as nullopt and gets the
    // "missing" text.
    auto parsed = parse_team_credential(data);
    if (auto* error = std::get_if<std::string>(&parsed)) return std::move(*error);
    // This refers into parsed, which must stay alive and unmoved while the members are read.
    const Json& body = std::get<Json>(parsed);

    std::optional<std::string> protocol = nonempty_text(body, "protocol");
    // A missing protocol passes as sftp. The comparison is case-sensitive, so "SFTP" is refused as
    // well.
    if (protocol && *protocol != "sftp") return std::string("not an SSH-capable connection (protocol is FTP/FTPS)");
    TeamSshCredentials out;
    std::optional<std::string> host = nonempty_text(body, "host");
    if (!host) return std::string("connection has no host");
    out.host = std::move(*host);
    auto port = read_port(body);
    if (auto* error = std::get_if<std::string>(&port)) return std::move(*error);
    out.port = std::get<std::uint16_t>(port);
    // An absent username becomes an empty string, while the three secrets below stay nullopt, so a
    // caller can tell which of them the item has.
    out.username = nonempty_text(body, "username").value_or("");
    out.password = nonempty_text(body, "password");
    out.private_key = nonempty_text(body, "privateKey");
    out.passphrase = nonempty_text(body, "passphrase");
    return out;
}

}  // namespace zolvet::vault_team
