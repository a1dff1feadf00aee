/*
 * Pins down how link text becomes values, both for the token links (share, network, join) and for
 * the links with query parameters (password reset, team invite, GitHub handoff). The parsers are
 * called directly, with text in and an optional out, so no app or event is involved. A token link
 * takes its value from the path segment after the name, while a query link looks up parameters by
 * name and gives nothing if a required one is missing or empty.
 */
#include "links/deep/links.h"

#include <gtest/gtest.h>

namespace zolvet::deep_link {
namespace {

using Opt = std::optional<std::string>;

TEST(TokenLinks, ShareNetworkAndJoinShareOneShape) {
    struct Case {
        std::string_view text;
        Opt share;
    };
    // The query is cut off before the token is looked for, so "share?x=/abc" has no token, but a
    // "#" stays part of it. Only the first segment after the name counts: "abc/extra" gives "abc".
    const Case cases[] = {
        {"zolvet://share/abc", "abc"},
        {"zolvet://share/abc%20def", "abc def"},
        {"zolvet://share/abc/extra", "abc"},
        {"zolvet://share/abc?x=1", "abc"},
        {"zolvet://share/abc#frag", "abc#frag"},
        {"zolvet://share/a+b%2", "a+b%2"},
        {"zolvet://share/%FF", "%FF"},  // not UTF-8 once decoded: kept as written
        {"share/abc", "abc"},           // the scheme is optional
        {"zolvet://zolvet://share/abc", "abc"},
        {"zolvet://share/", std::nullopt},
        {"zolvet://share", std::nullopt},
        {"zolvet://share?x=/abc", std::nullopt},
        {"zolvet://Share/abc", std::nullopt},
        {" zolvet://share/abc", std::nullopt},  // not trimmed
        {"zolvet://shared/abc", std::nullopt},
        {"/usr/bin/zolvet", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_share_link(c.text), c.share);
    }
    // Decoding comes after the path is split, so an encoded slash ends up inside the token instead
    // of ending it.
    EXPECT_EQ(parse_network_link("zolvet://network/n%2F1"), "n/1");
    EXPECT_EQ(parse_network_link("zolvet://share/n1"), std::nullopt);
    EXPECT_EQ(parse_join_link("zolvet://join/CODE-1"), "CODE-1");
    // The name must match as a whole segment. Otherwise a team invite would also be taken for a
    // join link.
    EXPECT_EQ(parse_join_link("zolvet://join-team?token=x"), std::nullopt);
}

TEST(QueryParam, FirstExactNameDecoded) {
    EXPECT_EQ(query_param("a=1&b=2&a=3", "a"), "1");
    EXPECT_EQ(query_param("&&b=x%40y&", "b"), "x@y");
    // A name without "=" gives an empty string, not nullopt, so a caller that needs a value must
    // test for empty as well.
    EXPECT_EQ(query_param("token", "token"), "");
    // The split is at the first "=", and later ones belong to the value.
    EXPECT_EQ(query_param("token=a=b", "token"), "a=b");
    EXPECT_EQ(query_param("Token=a", "token"), std::nullopt);
    EXPECT_EQ(query_param("", "token"), std::nullopt);
    // The fragment is not removed at this level, which is why the reset link below yields "e#frag"
    // as its email.
    EXPECT_EQ(query_param("b=1#a=2", "b"), "1#a=2");
}

TEST(QueryLinks, PasswordResetTeamInviteAndGithubHandoff) {
    using Reset = std::optional<ResetPasswordLink>;
    struct ResetCase {
        std::string_view text;
        Reset expected;
    };
    // Unlike token links, these are trimmed and need the scheme. A slash before the "?" is
    // tolerated, but a further path segment is not.
    const ResetCase resets[] = {
        {"zolvet://reset-password?token=t1&email=a%40b.c", ResetPasswordLink{"t1", "a@b.c"}},
        {"zolvet://reset-password/?token=t1&email=a%40b.c", ResetPasswordLink{"t1", "a@b.c"}},
        {"  zolvet://reset-password?email=e&token=t  ", ResetPasswordLink{"t", "e"}},
        {"zolvet://reset-password?token=t1&email=e#frag", ResetPasswordLink{"t1", "e#frag"}},
        {"zolvet://reset-password?token=t1", std::nullopt},
        {"zolvet://reset-password?token=t1&email=", std::nullopt},
        {"zolvet://reset-password?token&email=e", std::nullopt},
        {"reset-password?token=t&email=e", std::nullopt},
        {"zolvet://reset-password/x?token=t&email=e", std::nullopt},
        {"zolvet://?token=t&email=e", std::nullopt},
    };
    for (const auto& c : resets) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_reset_password_link(c.text), c.expected);
    }

    EXPECT_EQ(parse_team_invite_link("zolvet://join-team?token=x&token=y"), "x");
    EXPECT_EQ(parse_team_invite_link("zolvet://join-team//?token=a%2Bb"), "a+b");
    EXPECT_EQ(parse_team_invite_link("zolvet://join-team"), std::nullopt);
    EXPECT_EQ(parse_team_invite_link("zolvet://join-team?token="), std::nullopt);

    // The parameters are matched by name: the URL has state first, while the struct takes handoff
    // first.
    EXPECT_EQ(parse_github_callback_link("zolvet://auth/callback?state=s&handoff=h"), (GithubCallbackLink{"h", "s"}));
    EXPECT_EQ(parse_github_callback_link("zolvet://auth/callback?handoff=h"), std::nullopt);
    EXPECT_EQ(parse_github_callback_link("zolvet://auth/callback/extra?handoff=h&state=s"), std::nullopt);
    EXPECT_EQ(to_compact(to_json(GithubCallbackLink{"h", "s"})), R"({"handoff":"h","state":"s"})");
    EXPECT_EQ(to_compact(to_json(ResetPasswordLink{"t", "e"})), R"({"token":"t","email":"e"})");
}

}  // namespace
}  // namespace zolvet::deep_link
