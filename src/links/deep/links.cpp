/*
 * Parses the program's own links in two families. Share, network and join links carry a token in
 * the path and go through parse_token_link; password resets, team invitations and the GitHub
 * callback carry parameters, so query_of checks the path and required_param picks values from the
 * query. parse_link runs all six parsers on the same text, and a text matches at most one of them.
 * Nothing is shared between calls.
 */
#include "links/deep/links.h"

#include "core/white_space.h"
#include "links/content/percent_decode.h"

namespace zolvet::deep_link {
namespace {

constexpr std::string_view kScheme = "zolvet://";

// share/TOKEN and its siblings: the scheme is optional (and counts once
// however often it is repeated); "#" is part of the token.
std::optional<std::string> parse_token_link(std::string_view text, std::string_view word) {
    while (text.substr(0, kScheme.size()) == kScheme) text.remove_prefix(kScheme.size());
    // The query goes first, so a slash inside it cannot pass for the one after the word:
    // "share?x=/abc" is no share link.
    text = text.substr(0, text.find('?'));
    std::size_t slash = text.find('/');
    if (slash == std::string_view::npos || text.substr(0, slash) != word) return std::nullopt;
    std::string_view rest = text.substr(slash + 1);
    // The token ends at the next slash and is decoded only afterwards: "share/a%2Fb/c?x=1" gives
    // "a/b".
    std::string_view token = rest.substr(0, rest.find('/'));
    if (token.empty()) return std::nullopt;
    return content_link::percent_decode(token);
}

// The query of a "zolvet://" link whose path is `expected` (any
// trailing "/" ignored); "#" stays in the query.
std::optional<std::string_view> query_of(std::string_view text, std::string_view expected) {
    text = trim_white_space(text);
    if (text.substr(0, kScheme.size()) != kScheme) return std::nullopt;
    text.remove_prefix(kScheme.size());
    std::size_t question = text.find('?');
    std::string_view path = text.substr(0, question);
    // A link without "?" gets an empty query rather than none; it is the missing parameters that
    // then refuse it.
    std::string_view query = question == std::string_view::npos ? std::string_view() : text.substr(question + 1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty() || path != expected) return std::nullopt;
    return query;
}

std::optional<std::string> required_param(std::string_view query, std::string_view name) {
    std::optional<std::string> value = query_param(query, name);
    // An empty value counts as missing. Only the first match is looked at, so "token=&token=x"
    // gives none.
    if (!value || value->empty()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> parse_share_link(std::string_view text) { return parse_token_link(text, "share"); }
std::optional<std::string> parse_network_link(std::string_view text) { return parse_token_link(text, "network"); }
std::optional<std::string> parse_join_link(std::string_view text) { return parse_token_link(text, "join"); }

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
    std::size_t start = 0;
    // start may equal the size, as after the final "&" of "a=1&"; substr accepts that position and
    // gives an empty piece, while one beyond it would throw.
    while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!piece.empty()) {
            std::size_t eq = piece.find('=');
            // The name is compared undecoded, so "%74oken=x" does not match "token". Only the
            // first "=" divides: "a=1=2" has the value "1=2".
            std::string_view key = piece.substr(0, eq);
            if (key == name) {
                return eq == std::string_view::npos ? std::string() : content_link::percent_decode(piece.substr(eq + 1));
            }
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return std::nullopt;
}

std::optional<ResetPasswordLink> parse_reset_password_link(std::string_view text) {
    std::optional<std::string_view> query = query_of(text, "reset-password");
    if (!query) return std::nullopt;
    auto token = required_param(*query, "token");
    auto email = required_param(*query, "email");
    if (!token || !email) return std::nullopt;
    return ResetPasswordLink{std::move(*token), std::move(*email)};
}

std::optional<std::string> parse_team_invite_link(std::string_view text) {
    std::optional<std::string_view> query = query_of(text, "join-team");
    if (!query) return std::nullopt;
    return required_param(*query, "token");
}

std::optional<GithubCallbackLink> parse_github_callback_link(std::string_view text) {
    std::optional<std::string_view> query = query_of(text, "auth/callback");
    if (!query) return std::nullopt;
    auto handoff = required_param(*query, "handoff");
    auto state = required_param(*query, "state");
    if (!handoff || !state) return std::nullopt;
    return GithubCallbackLink{std::move(*handoff), std::move(*state)};
}

LinkMatches parse_link(std::string_view text) {
    // The results fill LinkMatches by position. Share, network, join and team invite have the same
    // type, so swapping two of them would still compile and send links out under the wrong kind.
    return {parse_share_link(text),          parse_network_link(text),     parse_join_link(text),
            parse_reset_password_link(text), parse_team_invite_link(text), parse_github_callback_link(text)};
}

Json to_json(const ResetPasswordLink& link) {
    Json out = Json::object();
    out["token"] = link.token;
    out["email"] = link.email;
    return out;
}

Json to_json(const GithubCallbackLink& link) {
    Json out = Json::object();
    out["handoff"] = link.handoff;
    out["state"] = link.state;
    return out;
}

}  // namespace zolvet::deep_link
