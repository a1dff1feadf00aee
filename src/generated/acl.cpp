/*
 * Decides whether a command called from a page may run, by looking it up in a fixed table of
 * grants. A call enters through check_command_acl or admit_command; the latter lets the program's
 * own commands through for local pages, then consults the deny list, then searches the grants by
 * identifier, window and page origin. What no grant matches is refused. The table is grouped by
 * topic for reading, so the search runs on a sorted index of pointers built at first use. The data
 * is constant after that, and no call has to come before another.
 */
#include "generated/acl.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

namespace zolvet::generated {
namespace {

// Compared as a whole with the caller's window label, so a window labelled "main-2" gets nothing
// from these grants. Another window needs rows of its own.
constexpr std::string_view kMain = "main";

// Every grant: the window "main", local pages, no webview pattern. The
// launch-at-sign-in, deep-link and logging plugins are granted nothing: the
// program reaches those through its own commands.
constexpr std::array<CommandGrant, 142> kAllowed{{
    // Application
    {"plugin:app|bundle_type", {kMain, true, std::nullopt}},
    {"plugin:app|identifier", {kMain, true, std::nullopt}},
    {"plugin:app|name", {kMain, true, std::nullopt}},
    {"plugin:app|register_listener", {kMain, true, std::nullopt}},
    {"plugin:app|remove_listener", {kMain, true, std::nullopt}},
    {"plugin:app|supports_multiple_windows", {kMain, true, std::nullopt}},
    {"plugin:app|version", {kMain, true, std::nullopt}},
    {"plugin:app|shell_version", {kMain, true, std::nullopt}},
    // Events
    {"plugin:event|emit", {kMain, true, std::nullopt}},
    {"plugin:event|emit_to", {kMain, true, std::nullopt}},
    {"plugin:event|listen", {kMain, true, std::nullopt}},
    {"plugin:event|unlisten", {kMain, true, std::nullopt}},
    // Images
    {"plugin:image|from_bytes", {kMain, true, std::nullopt}},
    {"plugin:image|from_path", {kMain, true, std::nullopt}},
    {"plugin:image|new", {kMain, true, std::nullopt}},
    {"plugin:image|rgba", {kMain, true, std::nullopt}},
    {"plugin:image|size", {kMain, true, std::nullopt}},
    // Menus
    {"plugin:menu|append", {kMain, true, std::nullopt}},
    {"plugin:menu|create_default", {kMain, true, std::nullopt}},
    {"plugin:menu|get", {kMain, true, std::nullopt}},
    {"plugin:menu|insert", {kMain, true, std::nullopt}},
    {"plugin:menu|is_checked", {kMain, true, std::nullopt}},
    {"plugin:menu|is_enabled", {kMain, true, std::nullopt}},
    {"plugin:menu|items", {kMain, true, std::nullopt}},
    {"plugin:menu|new", {kMain, true, std::nullopt}},
    {"plugin:menu|popup", {kMain, true, std::nullopt}},
    {"plugin:menu|prepend", {kMain, true, std::nullopt}},
    {"plugin:menu|remove", {kMain, true, std::nullopt}},
    {"plugin:menu|remove_at", {kMain, true, std::nullopt}},
    {"plugin:menu|set_accelerator", {kMain, true, std::nullopt}},
    {"plugin:menu|set_as_app_menu", {kMain, true, std::nullopt}},
    {"plugin:menu|set_as_help_menu_for_nsapp", {kMain, true, std::nullopt}},
    {"plugin:menu|set_as_window_menu", {kMain, true, std::nullopt}},
    {"plugin:menu|set_as_windows_menu_for_nsapp", {kMain, true, std::nullopt}},
    {"plugin:menu|set_checked", {kMain, true, std::nullopt}},
    {"plugin:menu|set_enabled", {kMain, true, std::nullopt}},
    {"plugin:menu|set_icon", {kMain, true, std::nullopt}},
    {"plugin:menu|set_text", {kMain, true, std::nullopt}},
    {"plugin:menu|text", {kMain, true, std::nullopt}},
    // Paths
    {"plugin:path|basename", {kMain, true, std::nullopt}},
    {"plugin:path|dirname", {kMain, true, std::nullopt}},
    {"plugin:path|extname", {kMain, true, std::nullopt}},
    {"plugin:path|is_absolute", {kMain, true, std::nullopt}},
    {"plugin:path|join", {kMain, true, std::nullopt}},
    {"plugin:path|normalize", {kMain, true, std::nullopt}},
    {"plugin:path|resolve", {kMain, true, std::nullopt}},
    {"plugin:path|resolve_directory", {kMain, true, std::nullopt}},
    // Resources
    {"plugin:resources|close", {kMain, true, std::nullopt}},
    // Tray icon
    {"plugin:tray|get_by_id", {kMain, true, std::nullopt}},
    {"plugin:tray|new", {kMain, true, std::nullopt}},
    {"plugin:tray|remove_by_id", {kMain, true, std::nullopt}},
    {"plugin:tray|set_icon", {kMain, true, std::nullopt}},
    {"plugin:tray|set_icon_as_template", {kMain, true, std::nullopt}},
    {"plugin:tray|set_icon_with_as_template", {kMain, true, std::nullopt}},
    {"plugin:tray|set_menu", {kMain, true, std::nullopt}},
    {"plugin:tray|set_show_menu_on_left_click", {kMain, true, std::nullopt}},
    {"plugin:tray|set_temp_dir_path", {kMain, true, std::nullopt}},
    {"plugin:tray|set_title", {kMain, true, std::nullopt}},
    {"plugin:tray|set_tooltip", {kMain, true, std::nullopt}},
    {"plugin:tray|set_visible", {kMain, true, std::nullopt}},
    // Webviews
    {"plugin:webview|get_all_webviews", {kMain, true, std::nullopt}},
    {"plugin:webview|internal_toggle_devtools", {kMain, true, std::nullopt}},
    {"plugin:webview|webview_position", {kMain, true, std::nullopt}},
    {"plugin:webview|webview_size", {kMain, true, std::nullopt}},
    // Windows: the queries, then the nine actions
    {"plugin:window|activity_name", {kMain, true, std::nullopt}},
    {"plugin:window|available_monitors", {kMain, true, std::nullopt}},
    {"plugin:window|current_monitor", {kMain, true, std::nullopt}},
    {"plugin:window|cursor_position", {kMain, true, std::nullopt}},
    {"plugin:window|get_all_windows", {kMain, true, std::nullopt}},
    {"plugin:window|inner_position", {kMain, true, std::nullopt}},
    {"plugin:window|inner_size", {kMain, true, std::nullopt}},
    {"plugin:window|internal_toggle_maximize", {kMain, true, std::nullopt}},
    {"plugin:window|is_always_on_top", {kMain, true, std::nullopt}},
    {"plugin:window|is_closable", {kMain, true, std::nullopt}},
    {"plugin:window|is_decorated", {kMain, true, std::nullopt}},
    {"plugin:window|is_enabled", {kMain, true, std::nullopt}},
    {"plugin:window|is_focused", {kMain, true, std::nullopt}},
    {"plugin:window|is_fullscreen", {kMain, true, std::nullopt}},
    {"plugin:window|is_maximizable", {kMain, true, std::nullopt}},
    {"plugin:window|is_maximized", {kMain, true, std::nullopt}},
    {"plugin:window|is_minimizable", {kMain, true, std::nullopt}},
    {"plugin:window|is_minimized", {kMain, true, std::nullopt}},
    {"plugin:window|is_resizable", {kMain, true, std::nullopt}},
    {"plugin:window|is_visible", {kMain, true, std::nullopt}},
    {"plugin:window|monitor_from_point", {kMain, true, std::nullopt}},
    {"plugin:window|outer_position", {kMain, true, std::nullopt}},
    {"plugin:window|outer_size", {kMain, true, std::nullopt}},
    {"plugin:window|primary_monitor", {kMain, true, std::nullopt}},
    {"plugin:window|scale_factor", {kMain, true, std::nullopt}},
    {"plugin:window|scene_identifier", {kMain, true, std::nullopt}},
    {"plugin:window|theme", {kMain, true, std::nullopt}},
    {"plugin:window|title", {kMain, true, std::nullopt}},
    {"plugin:window|close", {kMain, true, std::nullopt}},
    {"plugin:window|maximize", {kMain, true, std::nullopt}},
    {"plugin:window|minimize", {kMain, true, std::nullopt}},
    {"plugin:window|set_focus", {kMain, true, std::nullopt}},
    {"plugin:window|show", {kMain, true, std::nullopt}},
    {"plugin:window|start_dragging", {kMain, true, std::nullopt}},
    {"plugin:window|toggle_maximize", {kMain, true, std::nullopt}},
    {"plugin:window|unmaximize", {kMain, true, std::nullopt}},
    {"plugin:window|unminimize", {kMain, true, std::nullopt}},
    // Clipboard plugin
    {"plugin:clipboard|read_text", {kMain, true, std::nullopt}},
    {"plugin:clipboard|write_text", {kMain, true, std::nullopt}},
    // Dialog plugin
    {"plugin:dialog|message", {kMain, true, std::nullopt}},
    {"plugin:dialog|open", {kMain, true, std::nullopt}},
    {"plugin:dialog|save", {kMain, true, std::nullopt}},
    // File-system plugin (scope references: command scopes of the file-system scope)
    {"plugin:fs|exists", {kMain, true, std::nullopt}},
    {"plugin:fs|mkdir", {kMain, true, std::nullopt}},
    {"plugin:fs|open", {kMain, true, 2}},
    {"plugin:fs|read_dir", {kMain, true, std::nullopt}},
    {"plugin:fs|read_file", {kMain, true, 4}},
    {"plugin:fs|read_text_file", {kMain, true, 3}},
    {"plugin:fs|remove", {kMain, true, std::nullopt}},
    {"plugin:fs|rename", {kMain, true, std::nullopt}},
    {"plugin:fs|stat", {kMain, true, 5}},
    {"plugin:fs|write", {kMain, true, 2}},
    {"plugin:fs|write_file", {kMain, true, 2}},
    {"plugin:fs|write_text_file", {kMain, true, 1}},
    // Notification plugin
    {"plugin:notification|batch", {kMain, true, std::nullopt}},
    {"plugin:notification|cancel", {kMain, true, std::nullopt}},
    {"plugin:notification|check_permissions", {kMain, true, std::nullopt}},
    {"plugin:notification|create_channel", {kMain, true, std::nullopt}},
    {"plugin:notification|delete_channel", {kMain, true, std::nullopt}},
    {"plugin:notification|get_active", {kMain, true, std::nullopt}},
    {"plugin:notification|get_pending", {kMain, true, std::nullopt}},
    {"plugin:notification|is_permission_granted", {kMain, true, std::nullopt}},
    {"plugin:notification|list_channels", {kMain, true, std::nullopt}},
    {"plugin:notification|notify", {kMain, true, std::nullopt}},
    {"plugin:notification|permission_state", {kMain, true, std::nullopt}},
    {"plugin:notification|register_action_types", {kMain, true, std::nullopt}},
    {"plugin:notification|register_listener", {kMain, true, std::nullopt}},
    {"plugin:notification|remove_active", {kMain, true, std::nullopt}},
    {"plugin:notification|request_permission", {kMain, true, std::nullopt}},
    {"plugin:notification|show", {kMain, true, std::nullopt}},
    // Operating-system information plugin
    {"plugin:os|arch", {kMain, true, std::nullopt}},
    {"plugin:os|exe_extension", {kMain, true, std::nullopt}},
    {"plugin:os|family", {kMain, true, std::nullopt}},
    {"plugin:os|locale", {kMain, true, std::nullopt}},
    {"plugin:os|os_type", {kMain, true, std::nullopt}},
    {"plugin:os|platform", {kMain, true, std::nullopt}},
    {"plugin:os|version", {kMain, true, std::nullopt}},
    // Opening files and links with the system
    {"plugin:opener|open", {kMain, true, std::nullopt}},
}};

// The allowed identifiers in byte order, for a binary search.
const std::vector<const CommandGrant*>& sorted_grants() {
    // Built once, on the first call; C++ makes the initialization of a local static thread-safe,
    // and later calls only read it. The pointers stay valid because kAllowed lives as long as the
    // program.
    static const std::vector<const CommandGrant*> sorted = [] {
        std::vector<const CommandGrant*> v;
        // The loop variable has to be a reference: with a copy, &g would point at a temporary
        // object gone after each turn, not at the table's row.
        for (const auto& g : kAllowed) v.push_back(&g);
        // This order must stay the same as the comparison in admit_command's binary search, or
        // granted commands could be missed. For example "plugin:clipboard|read_text" stands after
        // the window rows in the table but sorts ahead of "plugin:dialog|open" here. Rows with
        // equal identifiers would end up side by side, in no fixed order among themselves.
        std::sort(v.begin(), v.end(), [](auto* a, auto* b) { return a->identifier < b->identifier; });
        return v;
    }();
    return sorted;
}

// Both conditions have to hold. Since each row says local, a page that is not local matches none
// of them, even in the window "main". A pattern such as "main*" put in a row would be compared as
// plain text and match only a window with that very label.
bool entry_matches(const GrantEntry& e, std::string_view window_label, bool local_page) {
    // The only window pattern in use has no wildcard: it matches its own text.
    return e.window == window_label && e.local == local_page;
}

}  // namespace

// A view of the static table, in its written order by topic and not in the sorted order the search
// uses. The array's size is written out in its type, so a new row needs that number raised too.
std::span<const CommandGrant> allowed_commands() noexcept { return kAllowed; }

// Empty, so the deny loop in admit_command makes no turn at present and refusals come from the
// lack of a matching grant.
std::span<const CommandGrant> denied_commands() noexcept { return {}; }

// The order of the steps sets the precedence: own commands from local pages first, then denials,
// then grants. "ftp_connect_vault" from a local page is admitted at once, whatever the window
// label; from another page it goes on to the table, which has no such row, and is refused.
Admission admit_command(std::string_view identifier, std::string_view window_label, bool local_page) {
    // substr shortens the count to the text's length, so an identifier shorter than the prefix
    // compares unequal instead of throwing.
    const bool plugin = identifier.substr(0, kPluginPrefix.size()) == kPluginPrefix;
    // The program defines no permissions for its own commands: from its own
    // pages they go straight to the dispatcher.
    if (!plugin && local_page) return {true, std::nullopt};
    // Runs ahead of the grants so that a denial wins over a grant for the same command, window and
    // page origin.
    for (const auto& d : denied_commands()) {
        if (d.identifier == identifier && entry_matches(d.entry, window_label, local_page)) return {false, std::nullopt};
    }
    const auto& sorted = sorted_grants();
    // Finds the first row whose identifier is not less than the one asked for, which need not be
    // equal. "plugin:fs|copy", absent from the table, lands on "plugin:fs|exists"; the equality
    // test of the loop below then ends the search at once.
    auto it = std::lower_bound(sorted.begin(), sorted.end(), identifier,
                               [](const CommandGrant* g, std::string_view id) { return g->identifier < id; });
    // Goes through all rows sharing the identifier, so one command could be granted to several
    // windows in separate rows. The first row that matches supplies the scope:
    // "plugin:fs|read_file" from a local page in "main" is admitted with scope 4.
    for (; it != sorted.end() && (*it)->identifier == identifier; ++it) {
        if (entry_matches((*it)->entry, window_label, local_page)) return {true, (*it)->entry.scope};
    }
    // An empty scope here looks the same as that of a grant without one, so callers have to test
    // admitted before reading the scope.
    return {false, std::nullopt};
}

// The result is an error, not a permission: nothing means the command may run, a string is the
// refusal message. The scope of the grant is dropped, so a caller that needs it has to use
// admit_command.
std::optional<std::string> check_command_acl(std::string_view identifier, std::string_view window_label,
                                             bool local_page) {
    if (admit_command(identifier, window_label, local_page).admitted) return std::nullopt;
    return not_allowed_by_acl(identifier);
}

// The wording is the same whether a denial, a missing row, the window or the page origin caused
// the refusal, for example "Command plugin:fs|copy not allowed by ACL".
std::string not_allowed_by_acl(std::string_view identifier) {
    return fmt::format("Command {} not allowed by ACL", identifier);
}

}  // namespace zolvet::generated
