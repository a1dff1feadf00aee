/*
 * Checks the settings file and the rules for what goes into it. Loading turns a missing or damaged
 * file into the defaults, whereas parsing throws an error that names the fault. An update loads,
 * runs the caller's change and saves, and stores nothing if the change throws. The remaining tests
 * cover the rules on the settings in memory: grants, patches, attachment folders, the terminal
 * allowlist and the view that leaves out secrets.
 */
#include "mcp/settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "mcp/settings/allowlist.h"
#include "mcp_fixture.h"

namespace zolvet::mcp {
namespace {

using test::McpApp;
using zolvet::test::error_of;

// One unusable value costs the whole file: loading never mixes good fields from a damaged file
// with defaults for the bad ones.
TEST(McpSettings, LoadReadsWhatItCanAndFallsBackToDefaults) {
    const McpSettings defaults;
    EXPECT_EQ(defaults.port, 8762);
    EXPECT_TRUE(defaults.terminal_visible_tab);
    EXPECT_TRUE(defaults.attachment_any_folder);

    McpSettings only_enabled;
    only_enabled.enabled = true;
    McpSettings version7;
    version7.version = 7;
    McpSettings low_port;
    low_port.port = 80;  // a hand-written port below 1024 is read as it is
    McpSettings nulls;
    McpSettings entries;
    entries.terminal.connections = {{" a ", "", std::nullopt}, {"a", "x", "2026-01-01"}};  // read raw, not normalised
    McpSettings caps;
    caps.capabilities = Json::parse(R"({"zzz": 5, "documents": "yes"})");

    struct Case {
        const char* text;
        McpSettings expected;
    };
    // Unknown keys are skipped and an unfamiliar version is kept. Null is accepted for the two
    // token fields but not for enabled or terminal. A connection must have a text id, while a
    // missing name becomes the empty text and a missing grantedAt stays unset. Capabilities need
    // only be an object at this stage; odd values inside it are kept as they are.
    const Case cases[] = {
        {R"({"enabled": true})", only_enabled},
        {R"({"version": 7, "unlisted": {"a": [1]}})", version7},
        {R"({"port": 80})", low_port},
        {R"({"tokenHash": null, "tokenCreatedAt": null})", nulls},
        {R"({"terminal": {"connections": [{"id": " a "}, {"id": "a", "name": "x", "grantedAt": "2026-01-01"}]}})", entries},
        {R"({"capabilities": {"zzz": 5, "documents": "yes"}})", caps},
        // Damaged: every one of these is the defaults.
        {R"({"port": 70000})", defaults},
        {R"({"port": -1})", defaults},
        {R"({"port": "8762"})", defaults},
        {R"({"port": 8762.0})", defaults},
        {R"({"enabled": true, "enabled": false})", defaults},
        {R"({"capabilities": {"documents": {"read": true, "read": false}}})", defaults},  // a key twice anywhere
        {R"({"enabled": null})", defaults},
        {R"({"capabilities": []})", defaults},
        {R"({"terminal": null})", defaults},
        {R"({"terminal": {"connections": [{"name": "no id"}]}})", defaults},
        {R"({"terminal": {"connections": [{"id": 5}]}})", defaults},
        {R"({"attachmentFolders": ["/a", 1]})", defaults},
        {R"({"version": 4294967296})", defaults},
        {R"({"enabled": true} x)", defaults},
        {R"([1])", defaults},
        {"", defaults},
    };
    // Each case gets an app of its own, so no file planted by an earlier case can be read by a
    // later one.
    for (const auto& c : cases) {
        McpApp f;
        f.plant(c.text);
        EXPECT_EQ(load_mcp_settings(f.app), c.expected) << c.text;
    }
    // With no file planted at all, loading gives the defaults as well.
    McpApp none;
    EXPECT_EQ(load_mcp_settings(none.app), defaults);
}

// Loading hides these messages behind the defaults, so the parser has to be called directly to see
// them.
TEST(McpSettings, ParseNamesTheFault) {
    EXPECT_EQ(error_of([] { parse_mcp_settings(R"({"port": 70000})"); }), "port must be an integer from 0 to 65535");
    EXPECT_EQ(error_of([] { parse_mcp_settings(R"({"terminal": {"connections": [{}]}})"); }),
              "an allowed connection has no id");
}

TEST(McpSettings, SaveWritesTheFixedLayoutPrivately) {
    McpApp f;
    McpSettings s;
    s.version = 7;
    s.enabled = true;
    s.token_hash = std::string(64, 'a');
    s.token_created_at = "2026-12-16T10:04:00.000Z";
    s.capabilities = Json::parse(R"({"graph": {"read": true, "write": false}})");
    s.terminal.connections = {{"c1", "Box", std::nullopt}};
    s.attachment_folders = {"/home/u/shots"};
    save_mcp_settings(f.app, s);
    // The whole text is compared, which pins the key order, the two-space indent and the missing
    // newline at the end. An unset grantedAt is written as null rather than left out.
    EXPECT_EQ(f.file_text(),
              "{\n"
              "  \"version\": 7,\n"
              "  \"enabled\": true,\n"
              "  \"port\": 8762,\n"
              "  \"tokenHash\": \"" + std::string(64, 'a') + "\",\n"
              "  \"tokenCreatedAt\": \"2026-12-16T10:04:00.000Z\",\n"
              "  \"destructive\": false,\n"
              "  \"capabilities\": {\n"
              "    \"graph\": {\n"
              "      \"read\": true,\n"
              "      \"write\": false\n"
              "    }\n"
              "  },\n"
              "  \"terminal\": {\n"
              "    \"connections\": [\n"
              "      {\n"
              "        \"id\": \"c1\",\n"
              "        \"name\": \"Box\",\n"
              "        \"grantedAt\": null\n"
              "      }\n"
              "    ]\n"
              "  },\n"
              "  \"terminalVisibleTab\": true,\n"
              "  \"attachmentFolders\": [\n"
              "    \"/home/u/shots\"\n"
              "  ],\n"
              "  \"attachmentAnyFolder\": true\n"
              "}");
    struct stat st {};
    ASSERT_EQ(::stat(f.settings_file().c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and keeps the permissions: read and write for
    // the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(f.settings_file().string() + ".tmp"));
    // What was saved must load back equal, version 7 included, so saving does not reset the
    // version.
    EXPECT_EQ(load_mcp_settings(f.app), s);
}

TEST(McpSettings, UpdateOfADamagedFileStartsFromTheDefaults) {
    McpApp f;
    // The port is out of range, so the valid enabled and tokenHash beside it are lost too. After
    // the update only destructive differs from the defaults.
    f.plant(R"({"port": 70000, "enabled": true, "tokenHash": "x"})");
    McpSettings saved = update_mcp_settings(f.app, [](McpSettings& s) { s.destructive = true; });
    McpSettings expected;
    expected.destructive = true;
    EXPECT_EQ(saved, expected);
    EXPECT_EQ(load_mcp_settings(f.app), expected);
    // A change that throws saves nothing.
    EXPECT_EQ(error_of([&] { update_mcp_settings(f.app, [](McpSettings&) { throw Error("no"); }); }), "no");
    // The file still holds the result of the first update, since the throw came before the save.
    EXPECT_EQ(load_mcp_settings(f.app), expected);
}

TEST(McpSettings, WriteFailuresAreNamed) {
    zolvet::test::TempDir dir;
    // A bare file name has an empty parent path, which is refused before anything is written.
    EXPECT_EQ(error_of([] { write_mcp_settings_file("settings.json", "{}"); }), "mcp settings path has no parent dir");
    // A regular file stands where a folder is needed, so creating the mcp folder below it must
    // fail. Only the start of the message is compared, because the rest comes from the system.
    std::ofstream(dir.path() / "file") << "x";
    EXPECT_EQ(error_of([&] { write_mcp_settings_file(dir.path() / "file" / "mcp" / "settings.json", "{}"); })
                  .rfind("mcp settings dir create failed: ", 0),
              0u);
    // The target is a non-empty folder: the rename cannot replace it.
    std::filesystem::create_directories(dir.path() / "installed.json" / "inside");
    EXPECT_EQ(error_of([&] { write_mcp_settings_file(dir.path() / "installed.json", "{}"); })
                  .rfind("mcp settings swap failed: ", 0),
              0u);
    // Each write has a temporary of its own: a folder at an older fixed
    // temporary name is no obstacle.
    std::filesystem::create_directories(dir.path() / "b.json.tmp" / "inside");
    write_mcp_settings_file(dir.path() / "b.json", "{}");
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "b.json"));
    // Missing parent folders are created by the write itself, so callers need not prepare them.
    write_mcp_settings_file(dir.path() / "deep" / "installed.json", "{\"v\":1}");
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "deep" / "installed.json"));
}

// In the object form a missing key is false and extra keys are ignored. In the array form the
// order is read, write, and missing places are false. A wrong type in either place voids the whole
// grant: [true, 1] gives no read access, although its first element is valid.
TEST(McpSettings, GrantsAreReadInBothForms) {
    struct Case {
        const char* value;
        SurfaceGrant expected;
    };
    const Case cases[] = {
        {R"({"read": true})", {true, false}},
        {R"({"write": true, "extra": 5})", {false, true}},
        {R"({})", {false, false}},
        {R"([true, true])", {true, true}},
        {R"([false, true])", {false, true}},
        {R"([true])", {true, false}},
        {R"([])", {false, false}},
        {R"([true, true, true])", {}},  // too long
        {R"([true, 1])", {}},
        {R"({"read": "true"})", {}},
        {R"({"read": null})", {}},
        {R"("read")", {}},
        {R"(null)", {}},
        {R"(true)", {}},
        {R"(3)", {}},
    };
    for (const auto& c : cases) {
        McpSettings s;
        s.capabilities = Json::object();
        s.capabilities["boards"] = Json::parse(c.value);
        EXPECT_EQ(surface_grant(s, McpSurface::Boards), c.expected) << c.value;
        // Only boards was set, and a surface without an entry has no grant, whatever the value
        // next to it looks like.
        EXPECT_EQ(surface_grant(s, McpSurface::Documents), SurfaceGrant{}) << c.value;
    }
}

TEST(McpSettings, PatchesChangeOnlyWhatTheyName) {
    McpSettings s;
    s.capabilities = Json::parse(R"({"odd": 1})");
    // An empty patch leaves even the unknown "odd" entry in place. Capabilities are rebuilt only
    // when the patch carries some.
    apply_settings_patch(s, SettingsPatch{});
    EXPECT_EQ(s, [] {
        McpSettings e;
        e.capabilities = Json::parse(R"({"odd": 1})");
        return e;
    }());

    // A patched port below 1024 is ignored without an error and the old one stays; 1023 is the
    // last refused and 1024 the first taken. This is stricter than loading, which accepts a port
    // of 80 from the file.
    apply_settings_patch(s, SettingsPatch{.port = 80});
    EXPECT_EQ(s.port, 8762);
    apply_settings_patch(s, SettingsPatch{.port = 1023});
    EXPECT_EQ(s.port, 8762);
    apply_settings_patch(s, SettingsPatch{.enabled = true, .port = 1024, .destructive = true});
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.port, 1024);
    EXPECT_TRUE(s.destructive);

    // A patch states the complete set, rebuilt in the fixed surface order.
    apply_settings_patch(s, SettingsPatch{.capabilities = Json::parse(
                                              R"({"graph": {}, "nope": {"read": true}, "documents": {"write": true},
                                                  "boards": "rw", "memory": [true, true]})")});
    // The unknown "nope" is dropped, and so is boards, because "rw" is not a readable grant. The
    // empty graph object is readable, so it stays with both rights false. Each kept entry is
    // written in the object form, whichever form the patch used.
    EXPECT_EQ(to_compact(s.capabilities),
              R"({"documents":{"read":false,"write":true},"memory":{"read":true,"write":true},)"
              R"("graph":{"read":false,"write":false}})");
    apply_settings_patch(s, SettingsPatch{.capabilities = Json::parse(R"({"boards": {"read": true, "write": true}, "x": 1})")});
    // The surfaces granted by the previous patch are gone: a new set replaces the old one and is
    // not merged with it.
    EXPECT_EQ(to_compact(s.capabilities), R"({"boards":{"read":true,"write":true}})");
}

TEST(McpSettings, AttachmentFoldersAreUniqueAndAtMostSixteen) {
    McpSettings s;
    add_attachment_folder(s, "");
    add_attachment_folder(s, "/a");
    add_attachment_folder(s, "/a");
    add_attachment_folder(s, "/A");  // no case folding
    // The empty path and the second "/a" are skipped without an error, and the order of adding is
    // kept.
    EXPECT_EQ(s.attachment_folders, (std::vector<std::string>{"/a", "/A"}));
    for (int i = 0; i < 20; ++i) add_attachment_folder(s, "/f" + std::to_string(i));
    ASSERT_EQ(s.attachment_folders.size(), 16u);
    // Two folders are already there, so fourteen more fit: /f0 to /f13 make sixteen. The calls for
    // /f14 to /f19 change nothing, so a full list keeps its oldest entries instead of pushing them
    // out.
    EXPECT_EQ(s.attachment_folders.back(), "/f13");
}

TEST(McpSettings, ViewHidesTheSecretsAndListsTheSurfaces) {
    McpSettings s;
    s.token_hash = "";  // any hash, the empty text too, is a token
    s.token_created_at = "2026-12-16T10:04:00.000Z";
    s.terminal.connections = {{"c", "n", std::nullopt}};
    s.capabilities = Json::parse(R"({"odd": 1})");
    // The view tells that a token exists but does not give its hash, and the terminal connections
    // are absent as well. Capabilities are passed on as stored, so the unknown "odd" still shows,
    // while availableSurfaces lists the surfaces in their fixed order.
    EXPECT_EQ(to_compact(mcp_settings_view(s)),
              R"({"enabled":false,"port":8762,"hasToken":true,"tokenCreatedAt":"2026-12-16T10:04:00.000Z",)"
              R"("destructive":false,"capabilities":{"odd":1},"availableSurfaces":["documents","memory","boards",)"
              R"("calendar","collections","terminal","graph","attachments"],"attachmentFolders":[],)"
              R"("attachmentAnyFolder":true})");
    s.token_hash.reset();
    EXPECT_FALSE(mcp_settings_view(s)["hasToken"].get<bool>());
}

TEST(McpSettings, HostReadersLoadAfreshEveryTime) {
    McpApp f;
    EXPECT_TRUE(allowed_terminal_connections(f.app).empty());
    EXPECT_TRUE(terminal_visible_tab(f.app));
    update_mcp_settings(f.app, [](McpSettings& s) {
        // Setting the allowlist normalises it: " c1 " is trimmed, the id with a colon is refused,
        // and the later "c1" is dropped because the first entry with an id wins. One connection is
        // left.
        set_terminal_allowlist(s, {{" c1 ", "Box", std::nullopt}, {"team:x", "T", std::nullopt}, {"c1", "dup", "t"}});
        s.terminal_visible_tab = false;
    });
    EXPECT_EQ(allowed_terminal_connections(f.app), (std::vector<AllowedConnection>{{"c1", "Box", std::nullopt}}));
    EXPECT_FALSE(terminal_visible_tab(f.app));
}

// Two threads change different fields of the same file. Load, change and save must happen as one
// step: if both threads loaded the same state, the later save would wipe out the other's change.
TEST(McpSettings, ConcurrentChangesLoseNothing) {
    McpApp f;
    std::thread patcher([&] {
        for (int i = 0; i < 100; ++i) {
            update_mcp_settings(f.app, [&](McpSettings& s) {
                Json caps = Json::object();
                // Write access alternates with i. The last round has i = 99, which is odd, so the
                // final grant is read only, and the final port is 2000 + 99 = 2099.
                caps["documents"] = Json::array({true, i % 2 == 0});
                apply_settings_patch(s, SettingsPatch{.port = static_cast<std::uint16_t>(2000 + i), .capabilities = caps});
            });
        }
    });
    std::thread adder([&] {
        for (int i = 0; i < 100; ++i) {
            update_mcp_settings(f.app, [&](McpSettings& s) {
                s.attachment_folders.clear();  // keep under the 16-folder cap: the last one added must survive
                add_attachment_folder(s, "/f" + std::to_string(i));
                // This list grows by one each round and is never cleared, so a single lost update
                // would leave fewer than 100 entries.
                s.terminal.connections.push_back({"c" + std::to_string(i), "", std::nullopt});
            });
        }
    });
    // Both threads must be done before the final load, or the last values would not be settled
    // yet.
    patcher.join();
    adder.join();
    McpSettings s = load_mcp_settings(f.app);
    EXPECT_EQ(s.port, 2099);
    EXPECT_EQ(surface_grant(s, McpSurface::Documents), (SurfaceGrant{true, false}));
    EXPECT_EQ(s.attachment_folders, (std::vector<std::string>{"/f99"}));
    EXPECT_EQ(s.terminal.connections.size(), 100u);  // every append of the other thread survived
}

TEST(McpSettings, AllowlistIdsAndNamesAreNormalised) {
    const std::string id200(200, 'i');
    struct Case {
        std::string id;
        std::optional<std::string> expected;
    };
    // Ids are trimmed first, and the wide space U+3000 counts as blank. An id may have 200
    // characters, not 201. A colon, either slash and two dots in a row are refused, while a single
    // dot is fine.
    const Case cases[] = {
        {" a\u3000", "a"}, {id200, id200}, {id200 + "i", std::nullopt}, {"", std::nullopt}, {"  ", std::nullopt},
        {"team:x", std::nullopt}, {"teamx", "teamx"}, {"team", "team"}, {"a/b", std::nullopt}, {"a\\b", std::nullopt},
        {"a..b", std::nullopt}, {"a.b", "a.b"},
    };
    for (const auto& c : cases) EXPECT_EQ(check_allowlist_id(c.id), c.expected) << c.id;

    const std::string long_name(250, 'n');
    std::string wide_name;
    // Each of these letters takes two bytes in UTF-8, so the name has 200 characters but 400
    // bytes. It has to come through uncut, which shows that the limit counts characters and never
    // splits one.
    for (int i = 0; i < 200; ++i) wide_name += "\u00e9";
    auto out = parse_allowlist_entries({{" c1 ", long_name, std::nullopt},
                                        {"c1", "second", "2026"},
                                        {"team:c2", "t", std::nullopt},
                                        {"c3", wide_name, "2026"}});
    // Four entries go in and two come out: the second c1 is a duplicate and team:c2 has a refused
    // id. A name that is too long is cut to 200 characters, whereas an id that is too long drops
    // the entry.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (AllowedConnection{"c1", std::string(200, 'n'), std::nullopt}));
    EXPECT_EQ(out[1], (AllowedConnection{"c3", wide_name, "2026"}));
    EXPECT_TRUE(parse_allowlist_entries({}).empty());

    std::vector<AllowedConnection> raw = {{" c1 ", "", std::nullopt}, {"x/y", "", std::nullopt}};
    // Both the stored id and the one asked for are normalised before they are compared. So " c1 "
    // in a hand-edited list still matches, and "x/y" is never allowed, even though it is listed.
    EXPECT_TRUE(is_connection_allowed(raw, "c1"));
    EXPECT_TRUE(is_connection_allowed(raw, " c1"));
    EXPECT_FALSE(is_connection_allowed(raw, "x/y"));
    EXPECT_FALSE(is_connection_allowed(raw, "c2"));
    EXPECT_EQ(to_compact(allowed_connection_json(out[0])).substr(0, 20), R"({"id":"c1","name":"n)");
    EXPECT_EQ(to_compact(allowed_connection_json({"a", "", std::nullopt})), R"({"id":"a","name":"","grantedAt":null})");
}

}  // namespace
}  // namespace zolvet::mcp
