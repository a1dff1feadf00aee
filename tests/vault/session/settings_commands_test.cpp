/*
 * Follows a settings patch from JSON to the stored row and the live session. Parsing checks types
 * and ranges and leaves absent keys empty. Writing lays the given values over the stored ones,
 * creates the row if needed, raises the revision of an existing one and sets the session's lock
 * timeout. The answer is the full settings view after the change.
 */
#include "vault/session/settings_commands.h"

#include <gtest/gtest.h>

#include "vault/session/meta.h"
#include "vault/vault_fixture.h"

namespace zolvet::vault::test {
namespace {

// Shared by wrong types and values out of range.
constexpr const char* kTimeout = "lockTimeoutMinutes must be an integer 0-1440 (0 = never)";

TEST(SettingsPatch, RefusesInTheTableOrderWithExactTexts) {
    // Null is a wrong value here, not an absent key. The number type counts as well as the value:
    // 5.0 is refused although it is whole, and 1441 is just past the top of the range.
    struct Case {
        const char* patch;
        const char* error;
    } cases[] = {
        {"[]", "patch must be a JSON object"},
        {"null", "patch must be a JSON object"},
        {R"({"syncDefault":null})", "syncDefault must be a string"},
        {R"({"passkeysEnabled":1})", "passkeysEnabled must be a boolean"},
        {R"({"passkeyApproval":"App"})", R"(passkeyApproval must be "app" or "browser")"},
        {R"({"lockTimeoutMinutes":1441})", kTimeout},
        {R"({"lockTimeoutMinutes":-1})", kTimeout},
        {R"({"lockTimeoutMinutes":5.5})", kTimeout},
        {R"({"lockTimeoutMinutes":5.0})", kTimeout},
        {R"({"lockTimeoutMinutes":"10"})", kTimeout},
        {R"({"lockOnSuspend":"yes"})", "lockOnSuspend must be a boolean"},
        {R"({"lockOnScreenLock":null})", "lockOnScreenLock must be a boolean"},
        // Several bad keys: the first in the table's order wins, not the object's.
        {R"({"lockOnScreenLock":1,"lockTimeoutMinutes":-1,"passkeysEnabled":0})", "passkeysEnabled must be a boolean"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] { parse_settings_patch(Json::parse(c.patch)); }), c.error) << c.patch;
    }
}

TEST(SettingsPatch, AcceptsBoundsAndAnySyncDefaultAndIgnoresUnknownKeys) {
    SettingsPatch p = parse_settings_patch(
        Json::parse(R"({"syncDefault":"weird","lockTimeoutMinutes":1440,"passkeyApproval":"browser","other":1})"));
    // Any string passes for syncDefault, unlike passkeyApproval, which is limited to two.
    EXPECT_EQ(p.sync_default, "weird");
    EXPECT_EQ(p.lock_timeout_minutes, 1440u);
    EXPECT_EQ(p.passkey_approval, "browser");
    // Empty means that the patch did not name the key. That has to differ from false, or writing
    // would switch the setting off.
    EXPECT_FALSE(p.lock_on_suspend);
    // 0 is a real value, not an absent one.
    EXPECT_EQ(parse_settings_patch(Json::parse(R"({"lockTimeoutMinutes":0})")).lock_timeout_minutes, 0u);
}

class SettingsWrite : public VaultDbTest {
protected:
    VaultState state_;
};

TEST_F(SettingsWrite, CreatesTheRowKeepsForeignExtraKeysAndMovesTheSessionTimeout) {
    // No row: reading shows the defaults and writes nothing.
    EXPECT_EQ(read_vault_settings(state_, db_)["lockTimeoutMinutes"], 60);
    EXPECT_FALSE(with_conn([](sync::Connection& c) { return load_vault_meta(c, kScope).has_value(); }));

    // Even an empty patch creates the row, filled with the defaults.
    Json answer = write_vault_settings(state_, db_, parse_settings_patch(Json::object()));
    EXPECT_EQ(answer, Json::parse(R"({"syncDefault":"on","passkeysEnabled":true,"passkeyApproval":"app",
        "lockTimeoutMinutes":60,"lockOnSuspend":true,"lockOnScreenLock":true})"));
    VaultMetaRow row = with_conn([](sync::Connection& c) { return *load_vault_meta(c, kScope); });
    std::int64_t rev = row.rev;

    // Stores a member the settings do not know, which must survive, and a timeout out of range,
    // which the new value replaces.
    row.settings_extra = R"({"fromAnotherBuild":[1,2],"lockTimeoutMinutes":99999})";
    with_conn([&](sync::Connection& c) { insert_vault_meta(c, row); });
    answer = write_vault_settings(
        state_, db_, parse_settings_patch(Json::parse(R"({"lockTimeoutMinutes":0,"lockOnScreenLock":false})")));
    EXPECT_EQ(answer["lockTimeoutMinutes"], 0);
    EXPECT_EQ(answer["lockOnScreenLock"], false);
    row = with_conn([](sync::Connection& c) { return *load_vault_meta(c, kScope); });
    EXPECT_EQ(row.rev, rev + 1);
    EXPECT_EQ(Json::parse(row.settings_extra)["fromAnotherBuild"], Json::parse("[1,2]"));
    EXPECT_FALSE(state_.lock()->lock_timeout.has_value());  // 0 = never

    write_vault_settings(state_, db_, parse_settings_patch(Json::parse(R"({"lockTimeoutMinutes":2})")));
    EXPECT_EQ(state_.lock()->lock_timeout, std::chrono::minutes(2));
    // The last patch named only the timeout, so the false stored before it must still be there.
    EXPECT_EQ(read_vault_settings(state_, db_)["lockOnScreenLock"], false);
}

TEST_F(SettingsWrite, ShowsAnUnknownStoredApprovalAsApp) {
    VaultMetaRow row = meta_row(std::nullopt);
    // The view offers two values, so other stored text is shown as `app`.
    row.passkey_approval = "elsewhere";
    with_conn([&](sync::Connection& c) { insert_vault_meta(c, row); });
    EXPECT_EQ(read_vault_settings(state_, db_)["passkeyApproval"], "app");
}

}  // namespace
}  // namespace zolvet::vault::test
