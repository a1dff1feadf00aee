/*
 * Checks how ws_handshake_request turns a URL and the caller's headers into the parts of a
 * WebSocket handshake. Accepted input is judged by the fields of the returned HandshakeRequest.
 * Refused input goes through error_of, which turns the thrown Error into text that can be
 * compared. The tests share no state, so they can run in any order.
 */
#include "net/websocket/handshake_request.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace zolvet::ws_client {
namespace {

// Returns the text of the thrown Error, or "accepted" when the call returns, so input that is
// wrongly let through shows up as a mismatch instead of passing silently.
std::string error_of(std::string_view url, HeaderFields headers = {}) {
    try {
        ws_handshake_request(url, headers);
    } catch (const Error& e) {
        return e.text();
    }
    return "accepted";
}

TEST(WsHandshakeRequest, UrlPartsGiveTargetAuthorityAndPort) {
    struct Case {
        std::string_view url, scheme, host, authority, target;
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {"ws://example.com", "ws", "example.com", "example.com", "/", std::nullopt},
        {"WSS://Example.com:8443/a/b?x=1#frag", "wss", "Example.com", "Example.com:8443", "/a/b?x=1", 8443},
        {"ws://[::1]:9000/", "ws", "[::1]", "[::1]:9000", "/", 9000},
        {"http://127.0.0.1/echo", "http", "127.0.0.1", "127.0.0.1", "/echo", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        HandshakeRequest r = ws_handshake_request(c.url, {});
        EXPECT_EQ(r.scheme, c.scheme);
        EXPECT_EQ(r.host, std::string(c.host));
        EXPECT_EQ(r.authority, c.authority);
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.port, c.port);
    }
    // A single slash after the scheme starts a path, not an authority, so host is absent rather
    // than an empty string.
    EXPECT_FALSE(ws_handshake_request("ws:/only/a/path", {}).host.has_value());
    EXPECT_EQ(ws_handshake_request("ws:rootless?q", {}).target, "/rootless?q");
}

TEST(WsHandshakeRequest, TextsThatAreNotUrisAreRefused) {
    // 99999 does not fit a 16-bit port, and the last text holds raw UTF-8 bytes where a URI needs
    // percent-encoding.
    for (std::string_view url : {"not a uri", "", "ws://h:99999/", "ws://h/\xC3\xA9"}) {
        SCOPED_TRACE(url);
        EXPECT_TRUE(error_of(url).starts_with("Invalid WebSocket URL: "));
    }
}

TEST(WsHandshakeRequest, UserFieldsAreTrimmedAndReservedOnesSkipped) {
    // Reserved names are recognised after trimming and in any case. The bytes E2 80 83 are an em
    // space, so that name trims to nothing and its field is skipped. Trimming also takes the
    // no-break space (C2 A0) off a value's end, while a tab inside stays.
    HeaderFields headers{{{" Host ", "evil"},
                          {"CONNECTION", "close"},
                          {"sec-websocket-extensions", "x"},
                          {"\xE2\x80\x83", "name of blanks only"},
                          {"X-Tab", " a\tb\xC2\xA0"},
                          {"x-case", "1"},
                          {"X-Case", "2"}}};
    HandshakeRequest r = ws_handshake_request("ws://h/", headers);
    // Names that differ only in case are neither merged nor reordered.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"X-Tab", "a\tb"}, {"x-case", "1"}, {"X-Case", "2"}};
    EXPECT_EQ(r.user_fields, expected);
}

TEST(WsHandshakeRequest, BadFieldsAreRefusedWithTheirName) {
    struct Case {
        std::pair<std::string, std::string> field;
        std::string_view error;
    };
    // The explicit length 3 keeps the NUL inside the string, and the error names the header after
    // trimming, X-B without its blanks.
    const Case cases[] = {
        {{"X-A", "one\ntwo"}, "Invalid value for header X-A"},
        {{" X-B ", std::string("a\0b", 3)}, "Invalid value for header X-B"},
        {{"X-C", "del\x7F"}, "Invalid value for header X-C"},
        {{"Bad Name", "v"}, "Invalid header name: Bad Name"},
        {{"X:Colon", "v"}, "Invalid header name: X:Colon"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(error_of("ws://h/", HeaderFields{{c.field}}), c.error);
    }
}

}  // namespace
}  // namespace zolvet::ws_client
