/*
 * Splits and checks address text over string views, keeping no state between calls. An address
 * first gets its scheme from complete_address; grpc_target then relies on that prefix to find the
 * authority, drops any user part and separates host from port. The path of a method goes through
 * request_path alone, which shares its character test with whatever follows the authority in an
 * address. Refused text is reported by throwing Error.
 */
#include "net/grpc/address.h"

#include "core/error.h"

namespace zolvet::grpc_client {
namespace {

constexpr std::string_view kInvalidUri = "invalid URI";

bool is_unreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}
bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Every character may stand in a URI path, a percent sign only before two
// hex digits; `extra` adds the characters the part allows beyond pchar.
bool valid_uri_part(std::string_view text, std::string_view extra) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // In "%4" the index i + 2 equals the size, so a cut-off escape is refused before its
            // digits are read.
            if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
            i += 2;
            continue;
        }
        if (is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@' || extra.find(c) != std::string_view::npos)
            continue;
        return false;
    }
    return true;
}

}  // namespace

std::string complete_address(std::string_view address, bool use_tls) {
    if (address.starts_with("http://") || address.starts_with("https://")) return std::string(address);
    return std::string(use_tls ? "https://" : "http://") + std::string(address);
}

std::string grpc_target(std::string_view completed) {
    bool tls = completed.starts_with("https://");
    // The scheme is cut off by length alone, so the text must already have been through
    // complete_address.
    std::string_view rest = completed.substr(tls ? 8 : 7);
    std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (end != std::string_view::npos && !valid_uri_part(rest.substr(end), "/?#")) throw Error(std::string(kInvalidUri));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        if (!valid_uri_part(authority.substr(0, at), "")) throw Error(std::string(kInvalidUri));
        authority.remove_prefix(at + 1);
    }
    std::string_view host;
    std::string_view port;
    // An IPv6 literal has colons of its own, so the bracket ends the host: "[::1]:50051" gives
    // host "[::1]", brackets kept, and port "50051".
    if (authority.starts_with("[")) {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos || close == 1) throw Error(std::string(kInvalidUri));
        for (char c : authority.substr(1, close - 1)) {
            if (!is_hex(c) && c != ':' && c != '.') throw Error(std::string(kInvalidUri));
        }
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') throw Error(std::string(kInvalidUri));
            port = after.substr(1);
        }
    } else {
        // Splits at the last colon; one left in the host is refused below, so a bare "::1" fails
        // with host ":".
        std::size_t colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
        for (char c : host) {
            if (!is_unreserved(c) && !is_sub_delim(c) && c != '%') throw Error(std::string(kInvalidUri));
        }
    }
    if (host.empty()) throw Error(std::string(kInvalidUri));
    // Five digits keep number below 100000, so it cannot overflow before the range check.
    if (port.size() > 5) throw Error(std::string(kInvalidUri));
    unsigned number = 0;
    for (char c : port) {
        if (c < '0' || c > '9') throw Error(std::string(kInvalidUri));
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    if (number > 65535) throw Error(std::string(kInvalidUri));
    std::string target(host);
    target += ":";
    // "host" and "host:" both leave port empty and get the scheme's default.
    target += port.empty() ? (tls ? "443" : "80") : std::string(port);
    return target;
}

std::string request_path(std::string_view service, std::string_view method) {
    std::string path = "/" + std::string(service) + "/" + std::string(method);
    if (!valid_uri_part(path, "/")) throw Error("Invalid gRPC path '" + path + "': invalid uri character");
    return path;
}

}  // namespace zolvet::grpc_client
