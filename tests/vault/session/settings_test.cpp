/*
 * Checks the conversion between a meta row and the settings, without a database. Some settings
 * have their own row fields, while the lock settings live as members of the settings_extra JSON
 * text. Reading replaces an unusable member by its default; writing changes the known members and
 * leaves the others.
 */
#include "vault/session/settings.h"

#include <gtest/gtest.h>

namespace zolvet::vault {
namespace {

// Both fields differ from the defaults, so a default taken by mistake shows.
VaultMetaRow row_with_extra(std::string extra) {
    VaultMetaRow row;
    row.sync_default = "off";
    row.passkey_approval = "Browser";
    row.settings_extra = std::move(extra);
    return row;
}

TEST(VaultSettings, StoredExtrasThatDoNotReadFallBackToTheirDefaults) {
    struct Case {
        std::string_view extra;
        std::uint32_t minutes;
        bool on_suspend;
        bool on_screen_lock;
    };
    // The limit is inclusive: 1440 is kept and 1441 becomes 60. Strings are not converted, so
    // "false" leaves lockOnSuspend at its default of true.
    constexpr Case kCases[] = {
        {R"({"lockTimeoutMinutes":15,"lockOnSuspend":false,"lockOnScreenLock":false})", 15, false, false},
        {R"({"lockTimeoutMinutes":0})", 0, true, true},
        {R"({"lockTimeoutMinutes":1440})", 1440, true, true},
        {R"({"lockTimeoutMinutes":1441})", 60, true, true},
        {R"({"lockTimeoutMinutes":-5})", 60, true, true},
        {R"({"lockTimeoutMinutes":30.5})", 60, true, true},
        {R"({"lockTimeoutMinutes":"30","lockOnSuspend":"false"})", 60, true, true},
        {R"([1,2])", 60, true, true},
        {"not json", 60, true, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.extra);
        VaultSettings s = settings_from_meta_row(row_with_extra(std::string(c.extra)));
        EXPECT_EQ(s.lock_timeout_minutes, c.minutes);
        EXPECT_EQ(s.lock_on_suspend, c.on_suspend);
        EXPECT_EQ(s.lock_on_screen_lock, c.on_screen_lock);
        // Unreadable extras do not affect a setting with its own field.
        EXPECT_EQ(s.sync_default, "off");
    }
}

TEST(VaultSettings, WritingKeepsUnknownMembersAndTheirPlaces) {
    VaultMetaRow row = row_with_extra(R"({"future":{"x":1},"lockOnSuspend":true,"other":[]})");
    VaultSettings s;
    s.lock_timeout_minutes = 5;
    s.lock_on_suspend = false;
    settings_into_meta_row(row, s);
    // lockOnSuspend changes where it stands, between the two unknown members; the two missing ones
    // are added at the end.
    EXPECT_EQ(row.settings_extra,
              R"({"future":{"x":1},"lockOnSuspend":false,"other":[],"lockTimeoutMinutes":5,"lockOnScreenLock":true})");
    EXPECT_EQ(row.sync_default, "on");

    // An array has no named members to keep, so it is replaced by a new object.
    VaultMetaRow broken = row_with_extra("[]");
    settings_into_meta_row(broken, s);
    EXPECT_EQ(broken.settings_extra, R"({"lockTimeoutMinutes":5,"lockOnSuspend":false,"lockOnScreenLock":true})");
}

TEST(VaultSettings, ViewShowsBrowserApprovalOnlyForTheExactText) {
    VaultSettings s;
    for (auto [stored, shown] : {std::pair{"browser", "browser"}, {"Browser", "app"}, {"", "app"}, {"app", "app"}}) {
        s.passkey_approval = stored;
        EXPECT_EQ(serialize_vault_settings(s)["passkeyApproval"], shown) << stored;
    }
    s.passkey_approval = "browser";
    EXPECT_EQ(to_compact(serialize_vault_settings(s)),
              R"({"syncDefault":"on","passkeysEnabled":true,"passkeyApproval":"browser","lockTimeoutMinutes":60,)"
              R"("lockOnSuspend":true,"lockOnScreenLock":true})");
    // The lock settings are left out of the syncable part.
    EXPECT_EQ(to_compact(syncable_settings(s)), R"({"syncDefault":"on","passkeysEnabled":true,"passkeyApproval":"browser"})");
}

}  // namespace
}  // namespace zolvet::vault
