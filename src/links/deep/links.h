// Parsers of the program's own links (texts beginning "zolvet://"): share,
// network and join links, password resets, team invitations and the GitHub
// sign-in hand-off. Pure functions; any thread may call them. Content links
// (documents, boards) are the content-link inbox's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace zolvet::deep_link {

struct ResetPasswordLink {
    std::string token;
    std::string email;
    friend bool operator==(const ResetPasswordLink&, const ResetPasswordLink&) = default;
};

struct GithubCallbackLink {
    std::string handoff;
    std::string state;
    friend bool operator==(const GithubCallbackLink&, const GithubCallbackLink&) = default;
};

// share/TOKEN, network/TOKEN, join/CODE with any number of leading
// "zolvet://": the decoded token or code.
std::optional<std::string> parse_share_link(std::string_view text);
std::optional<std::string> parse_network_link(std::string_view text);
std::optional<std::string> parse_join_link(std::string_view text);

// The decoded value of the first parameter named exactly `name`; a piece
// without "=" has an empty value.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// zolvet://reset-password?token=T&email=E
std::optional<ResetPasswordLink> parse_reset_password_link(std::string_view text);
// zolvet://join-team?token=T
std::optional<std::string> parse_team_invite_link(std::string_view text);
// zolvet://auth/callback?handoff=H&state=S
std::optional<GithubCallbackLink> parse_github_callback_link(std::string_view text);

// The six parse results of one link text.
struct LinkMatches {
    std::optional<std::string> share;
    std::optional<std::string> network;
    std::optional<std::string> join;
    std::optional<ResetPasswordLink> reset_password;
    std::optional<std::string> team_invite;
    std::optional<GithubCallbackLink> github_callback;

    bool any() const {
        return share || network || join || reset_password || team_invite || github_callback;
    }
};

LinkMatches parse_link(std::string_view text);

Json to_json(const ResetPasswordLink& link);
Json to_json(const GithubCallbackLink& link);

}  // namespace zolvet::deep_link
