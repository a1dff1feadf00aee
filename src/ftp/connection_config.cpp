/*
 * Checks a stored JSON object field by field and fills a session record from it, stopping with an
 * Error at the first field that cannot be used. parse_connection_config settles the protocol
 * before the port, because read_port takes its default from the protocol. Optional fields of the
 * wrong type are treated as absent, whereas an unknown protocol name, a missing host or a bad port
 * ends the parse. No state is kept between calls.
 */
#include "ftp/connection_config.h"

#include <charconv>

#include <fmt/format.h>

#include "core/error.h"

namespace zolvet::ftp {
namespace {

constexpr std::string_view kPortNotNumber = "connection port is not a number";

// Returns a view into the caller's text, so it must not outlive that text; blanks alone come back
// as an empty view.
std::string_view trim_white(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// A missing, non-string or empty member gives nullopt, so a stored "" counts as no secret. The
// text is read by reference, which avoids an extra std::string copy beside the WipedString.
std::optional<WipedString> secret_member(const Json& data, const char* key) {
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return std::nullopt;
    const std::string& text = it->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return WipedString(text.data(), text.size());
}

std::uint16_t read_port(const Json& data, std::string_view protocol) {
    // The default serves a missing, null or blank port; ftps shares 21 with ftp. A port of 0 is
    // refused, not replaced.
    std::uint16_t fallback = protocol == "sftp" ? 22 : 21;
    auto it = data.find("port");
    if (it == data.end() || it->is_null()) return fallback;
    if (it->is_number_unsigned() || it->is_number_integer()) {
        // Refused before the unsigned read below could wrap it: -1 would turn into 2^64-1.
        if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() < 0) {
            throw Error(std::string(kPortNotNumber));
        }
        std::uint64_t v = it->get<std::uint64_t>();
        if (v < 1 || v > 65535) throw Error(std::string(kPortNotNumber));
        return static_cast<std::uint16_t>(v);
    }
    if (it->is_string()) {
        std::string_view text = trim_white(it->get_ref<const std::string&>());
        if (text.empty()) return fallback;
        // from_chars accepts no leading plus, so one is dropped: " +2222 " is trimmed, then read
        // as 2222. The end check refuses "22x", and a lone "+" leaves empty text, which is refused
        // too.
        if (text.front() == '+') text.remove_prefix(1);
        unsigned value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
            throw Error(std::string(kPortNotNumber));
        }
        return static_cast<std::uint16_t>(value);
    }
    throw Error(std::string(kPortNotNumber));
}

}  // namespace

bool is_known_protocol(std::string_view protocol) {
    return protocol == "ftp" || protocol == "ftps" || protocol == "sftp";
}

FtpConnectionConfig parse_connection_config(std::string_view item_type, const Json& data) {
    if (item_type != "sftp") throw Error("not an SFTP connection");
    if (!data.is_object()) throw Error("connection has no host");
    FtpConnectionConfig config;
    auto protocol = data.find("protocol");
    // An absent, empty or non-string protocol becomes sftp. Any other string must match a known
    // name exactly, so "SFTP" throws.
    if (protocol != data.end() && protocol->is_string() && !protocol->get_ref<const std::string&>().empty()) {
        config.protocol = protocol->get<std::string>();
        if (!is_known_protocol(config.protocol)) throw Error(fmt::format("unknown protocol: {}", config.protocol));
    } else {
        config.protocol = "sftp";
    }
    auto host = data.find("host");
    if (host == data.end() || !host->is_string() || host->get_ref<const std::string&>().empty()) {
        throw Error("connection has no host");
    }
    config.host = host->get<std::string>();
    config.port = read_port(data, config.protocol);
    auto user = data.find("username");
    if (user != data.end() && user->is_string()) config.username = user->get<std::string>();
    config.password = secret_member(data, "password");
    config.private_key = secret_member(data, "privateKey");
    config.passphrase = secret_member(data, "passphrase");
    auto initial = data.find("initialPath");
    if (initial != data.end() && initial->is_string() && !initial->get_ref<const std::string&>().empty()) {
        config.initial_path = initial->get<std::string>();
    }
    return config;
}

}  // namespace zolvet::ftp
