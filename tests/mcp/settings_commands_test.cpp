/*
 * Checks the pure parts behind the settings commands: drawing an access token, decoding a settings
 * patch from JSON, and deciding whether a settings change alters the offered tools. Patches go
 * through the generic argument decoder, so the wording of its errors is pinned here too. No
 * settings file or running server takes part.
 */
#include "mcp/settings_commands.h"

#include <gtest/gtest.h>

#include <set>

#include "lib/args.h"

namespace zolvet::mcp {
namespace {

TEST(McpSettingsCommands, TokensAreFreshLowerHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        std::string token = new_access_token();
        ASSERT_EQ(token.size(), 64u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 20u);
}

// A key the patch does not know is skipped, and null counts as not given, so both leave the field
// empty.
TEST(McpSettingsCommands, PatchReadsAnObjectOrAFourElementArray) {
    using Decoder = lib::ArgDecoder<SettingsPatch>;
    SettingsPatch p = Decoder::decode(Json::parse(R"({"enabled": true, "port": 80, "other": 1, "destructive": null})"));
    EXPECT_EQ(p.enabled, true);
    EXPECT_EQ(p.port, 80);
    EXPECT_EQ(p.destructive, std::nullopt);
    EXPECT_EQ(p.capabilities, std::nullopt);

    // The array form goes by position: enabled, port, destructive, capabilities. All four places
    // must be filled, with null for a field to leave alone.
    p = Decoder::decode(Json::parse(R"([null, 9000, false, {"documents": [true]}])"));
    EXPECT_EQ(p.enabled, std::nullopt);
    EXPECT_EQ(p.port, 9000);
    EXPECT_EQ(p.destructive, false);
    EXPECT_EQ(*p.capabilities, Json::parse(R"({"documents": [true]})"));

    struct Bad {
        const char* patch;
        const char* error;
    };
    // A whole number outside 0 to 65535 is an invalid value, while a fraction or a string is an
    // invalid type. 65536 is the first port too high.
    const Bad bad[] = {
        {R"({"enabled": "yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"port": 65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"port": -1})", "invalid value: integer `-1`, expected u16"},
        {R"({"port": 8080.5})", "invalid type: floating point `8080.5`, expected u16"},
        {R"({"capabilities": []})", "invalid type: sequence, expected a map"},
        {R"([true, 9000, false])", "invalid length 3, expected struct SettingsPatch with 4 elements"},
        {R"("x")", "invalid type: string \"x\", expected struct SettingsPatch"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.patch);
        // A decode that returns is a failure in itself, so a bad patch cannot pass by skipping the
        // catch block.
        try {
            Decoder::decode(Json::parse(c.patch));
            ADD_FAILURE() << "read";
        } catch (const lib::DecodeFailure& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

TEST(McpSettingsCommands, OnlyGrantsAndTheDestructiveSwitchChangeTheTools) {
    McpSettings before;
    before.capabilities = Json::parse(R"({"documents": {"read": true}})");
    McpSettings same = before;
    // The comparison works on grants as read, not on the JSON text: [true, false] and {"read":
    // true} both mean read without write, and the unknown surface counts for nothing.
    same.capabilities = Json::parse(R"({"documents": [true, false], "zzz": 1})");  // another form, same grant
    same.enabled = true;
    same.port = 9999;
    EXPECT_FALSE(tool_grants_differ(before, same));

    McpSettings destructive = before;
    destructive.destructive = true;
    EXPECT_TRUE(tool_grants_differ(before, destructive));
    McpSettings write = before;
    write.capabilities = Json::parse(R"({"documents": {"read": true, "write": true}})");
    EXPECT_TRUE(tool_grants_differ(before, write));
    // Taking a grant away is a change just as adding one is.
    McpSettings none = before;
    none.capabilities = Json::object();
    EXPECT_TRUE(tool_grants_differ(before, none));
}

}  // namespace
}  // namespace zolvet::mcp
