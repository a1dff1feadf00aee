// Which of the shell's and its plugins' commands the web interface may call:
// a fixed allow table (window "main", the program's own pages only), an
// empty deny table, and the file-system commands' scope references. The
// program's own commands, called from its own pages, are not checked here.
// Read-only data; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zolvet::generated {

// A shell or plugin command is named "plugin:<part>|<command>"; a name
// without the prefix is one of the program's own commands.
inline constexpr std::string_view kPluginPrefix = "plugin:";

// One grant: the window labels it admits (exact globs; only "main" is used),
// local pages only, and the command scope (of the file-system scope) that a
// file-system command gets with it.
struct GrantEntry {
    std::string_view window;
    bool local = true;
    std::optional<int> scope;
};

struct CommandGrant {
    std::string_view identifier;
    GrantEntry entry;
};

// The 142 granted identifiers, grouped by part or plugin.
std::span<const CommandGrant> allowed_commands() noexcept;
// Empty: nothing is denied explicitly.
std::span<const CommandGrant> denied_commands() noexcept;

// The result of admitting one call: the grant that matched, if any.
struct Admission {
    bool admitted;
    std::optional<int> scope;  // for an admitted file-system command
};

// `local_page`: the calling page is one of the program's own (served from
// the embedded assets). A program command from a local page is admitted
// without a table check; everything else needs a matching grant.
Admission admit_command(std::string_view identifier, std::string_view window_label, bool local_page);

// nullopt when admitted, else "Command <identifier> not allowed by ACL".
std::optional<std::string> check_command_acl(std::string_view identifier, std::string_view window_label,
                                             bool local_page);

std::string not_allowed_by_acl(std::string_view identifier);

}  // namespace zolvet::generated
