/*
 * Checks which commands a page may call, judged by command identifier, window label and whether
 * the page is local. Identifiers beginning with "plugin:" need a grant in the generated table, and
 * the table's grants are for local pages in the window "main". Other identifiers pass for local
 * pages without a grant. `admit_command` gives the decision with an optional scope number, while
 * `check_command_acl` gives nothing on success or the refusal text. The tests hold no state
 * between them, so their order does not matter.
 */
#include "generated/acl.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zolvet::generated {
namespace {

// The set drops duplicates, so a set and a list that both count 142 prove the identifiers
// distinct. The number has to be changed together with the table whenever a grant is added or
// removed.
TEST(CommandAcl, TableGrants142DistinctIdentifiersToMainLocalPagesOnly) {
    std::set<std::string_view> ids;
    for (const auto& g : allowed_commands()) {
        ids.insert(g.identifier);
        EXPECT_EQ(g.entry.window, "main") << g.identifier;
        EXPECT_TRUE(g.entry.local) << g.identifier;
        EXPECT_EQ(g.identifier.substr(0, 7), "plugin:") << g.identifier;
    }
    EXPECT_EQ(ids.size(), 142u);
    EXPECT_EQ(allowed_commands().size(), 142u);
    EXPECT_TRUE(denied_commands().empty());
}

// Lists granted commands beside refused ones of the same plugins, so a grant for one command
// cannot pass as a grant for its whole plugin. The last rows show that the match is exact: a
// trailing space or a capital letter is enough for a refusal, as is an unknown plugin.
TEST(CommandAcl, AdmitsExactlyWhatTheTableGrantsFromMain) {
    struct Case {
        std::string_view id;
        bool admitted;
    };
    const Case cases[] = {
        {"plugin:clipboard|read_text", true},
        {"plugin:clipboard|write_text", true},
        {"plugin:clipboard|read_image", false},
        {"plugin:clipboard|write_image", false},
        {"plugin:clipboard|write_html", false},
        {"plugin:clipboard|clear", false},
        {"plugin:opener|open", true},
        {"plugin:opener|execute", false},
        {"plugin:opener|spawn", false},
        {"plugin:opener|kill", false},
        {"plugin:opener|stdin_write", false},
        {"plugin:os|hostname", false},
        {"plugin:os|arch", true},
        {"plugin:os|exe_extension", true},
        {"plugin:os|family", true},
        {"plugin:os|locale", true},
        {"plugin:os|os_type", true},
        {"plugin:os|platform", true},
        {"plugin:os|version", true},
        {"plugin:autostart|enable", false},
        {"plugin:autostart|is_enabled", false},
        {"plugin:deep-link|get_current", false},
        {"plugin:deep-link|register", false},
        {"plugin:log|log", false},
        {"plugin:window|title", true},
        {"plugin:window|is_visible", true},
        {"plugin:window|start_dragging", true},
        {"plugin:window|set_focus", true},
        {"plugin:window|unminimize", true},
        {"plugin:window|hide", false},
        {"plugin:window|set_title", false},
        {"plugin:window|set_size", false},
        {"plugin:window|create", false},
        {"plugin:window|center", false},
        {"plugin:webview|create_webview_window", false},
        {"plugin:app|default_window_icon", false},
        {"plugin:app|version", true},
        {"plugin:fs|read_text_file", true},
        {"plugin:fs|copy_file", false},
        {"plugin:fs|watch", false},
        {"plugin:fs|read", false},
        {"plugin:nonexistent|thing", false},
        {"plugin:fs|read_text_file ", false},
        {"plugin:FS|read_text_file", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Both entry points are asked about every case, so the yes-or-no answer and the refusal
        // text cannot drift apart.
        EXPECT_EQ(admit_command(c.id, "main", true).admitted, c.admitted);
        if (c.admitted) {
            EXPECT_EQ(check_command_acl(c.id, "main", true), std::nullopt);
        } else {
            EXPECT_EQ(check_command_acl(c.id, "main", true), "Command " + std::string(c.id) + " not allowed by ACL");
        }
    }
}

// The window label is compared in full and with letter case, so "Main", "main " and "mainwindow"
// are refused like any other window. A remote page is refused even in "main", although the same
// commands are granted there to local pages.
TEST(CommandAcl, OtherWindowsAndRemotePagesAreRefusedEverything) {
    for (std::string_view id : {"plugin:window|title", "plugin:app|version", "plugin:fs|stat"}) {
        for (std::string_view window : {"preview-1", "preview-3000", "Main", "main ", "", "mainwindow"}) {
            SCOPED_TRACE(std::string(id) + " from " + std::string(window));
            EXPECT_EQ(check_command_acl(id, window, true), "Command " + std::string(id) + " not allowed by ACL");
        }
        EXPECT_EQ(check_command_acl(id, "main", false), "Command " + std::string(id) + " not allowed by ACL");
    }
}

// Without the "plugin:" prefix no grant is looked up: even `no_such_command` passes for a local
// page, so a pass here does not mean that the command exists. The window makes no difference, but
// a remote page is still refused.
TEST(CommandAcl, ProgramCommandsPassForLocalPagesAndNeverForRemoteOnes) {
    for (std::string_view id : {"deep_link_take_pending", "register_workspace_scope", "no_such_command"}) {
        for (std::string_view window : {"main", "preview-1"}) {
            EXPECT_EQ(check_command_acl(id, window, true), std::nullopt) << id << " " << window;
        }
        EXPECT_EQ(check_command_acl(id, "main", false), "Command " + std::string(id) + " not allowed by ACL");
    }
}

// An admission can carry a number for the scope its command is bound to. Several commands may
// share one, as `open`, `write` and `write_file` share 2.
TEST(CommandAcl, FileSystemGrantsCarryTheirCommandScopes) {
    struct Case {
        std::string_view command;
        // No value means admitted without a command scope, which is not the same as refused; that
        // is why `admitted` is checked separately.
        std::optional<int> scope;
    };
    const Case cases[] = {
        {"exists", std::nullopt}, {"mkdir", std::nullopt}, {"read_dir", std::nullopt}, {"remove", std::nullopt},
        {"rename", std::nullopt}, {"write_text_file", 1},  {"open", 2},                {"write", 2},
        {"write_file", 2},        {"read_text_file", 3},   {"read_file", 4},           {"stat", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Admission a = admit_command("plugin:fs|" + std::string(c.command), "main", true);
        EXPECT_TRUE(a.admitted);
        EXPECT_EQ(a.scope, c.scope);
    }
}

}  // namespace
}  // namespace zolvet::generated
