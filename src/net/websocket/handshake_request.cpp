/*
 * Turns a URL and the user's header fields into the parts of a WebSocket opening request, or
 * throws Error at the first part it refuses. The URL is split first, into scheme, host, port,
 * authority and target; the header fields are then filtered and checked one by one. No state is
 * kept between calls, so a caller can run it just to learn whether the input is accepted.
 */
#include "net/websocket/handshake_request.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "core/error.h"
#include "core/white_space.h"

namespace zolvet::ws_client {
namespace {

// These always carry the client's own values.
constexpr std::array<std::string_view, 7> kReservedNames = {
    "host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-accept", "sec-websocket-version",
    "sec-websocket-extensions"};

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The test for zero is needed because strchr also finds the terminating null of its string, which
// would let a null byte count as a name character.
bool is_token_char(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool valid_field_name(std::string_view name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// Tab (0x09) passes, as do bytes from 0x80 up. CR and LF do not, since they would end the header
// line inside a value.
bool has_control_byte(std::string_view value) {
    return std::any_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return (c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F;
    });
}

[[noreturn]] void invalid_url(std::string_view why) { throw Error("Invalid WebSocket URL: " + std::string(why)); }

}  // namespace

HandshakeRequest ws_handshake_request(std::string_view url, const HeaderFields& headers) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) invalid_url("the text is not a URI (" + parsed.error().message() + ")");
    const boost::urls::url_view& uri = *parsed;

    HandshakeRequest request;
    request.scheme = lower_ascii(uri.scheme());
    if (uri.has_authority() && !uri.encoded_host().empty()) request.host = std::string(uri.encoded_host());
    if (uri.has_port() && !uri.port().empty()) {
        std::string_view text = uri.port();
        unsigned value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // from_chars itself fails only beyond the range of unsigned, so 65536 parses and needs the
        // explicit bound.
        if (ec != std::errc() || end != text.data() + text.size() || value > 65535) invalid_url("invalid port");
        request.port = static_cast<std::uint16_t>(value);
    }
    request.authority = std::string(uri.encoded_host());
    // Written from the number, not the text: port "080" becomes ":80".
    if (request.port) request.authority += ":" + std::to_string(*request.port);
    // Only a URI without host can have a path without the leading "/"; the
    // request line needs it either way.
    request.target = std::string(uri.encoded_path());
    if (!request.target.starts_with('/')) request.target.insert(0, "/");
    if (uri.has_query()) request.target += "?" + std::string(uri.encoded_query());

    for (const auto& [raw_name, raw_value] : headers.fields) {
        std::string_view name = trim_white_space(raw_name);
        if (name.empty()) continue;
        std::string lower = lower_ascii(name);
        // Skipped before the checks below, so a reserved field with a bad value is dropped without
        // an error.
        if (std::find(kReservedNames.begin(), kReservedNames.end(), lower) != kReservedNames.end()) continue;
        if (!valid_field_name(name)) throw Error("Invalid header name: " + std::string(name));
        std::string_view value = trim_white_space(raw_value);
        if (has_control_byte(value)) throw Error("Invalid value for header " + std::string(name));
        request.user_fields.emplace_back(name, value);
    }
    return request;
}

}  // namespace zolvet::ws_client
