// The per-account MCP settings: users/<account>/mcp/settings.json. Nothing
// holds them in memory: every user loads the file again, so a changed grant
// or a revoked token counts from the next request on, and an account switch
// moves every reader to the new account's file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "mcp/settings/allowlist.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::mcp {

// The grantable surfaces, in the order in which they are always iterated.
enum class McpSurface : std::uint8_t { Documents, Memory, Boards, Calendar, Collections, Terminal, Graph, Attachments };

inline constexpr std::array<McpSurface, 8> kAllSurfaces = {
    McpSurface::Documents, McpSurface::Memory,   McpSurface::Boards, McpSurface::Calendar,
    McpSurface::Collections, McpSurface::Terminal, McpSurface::Graph,  McpSurface::Attachments};

std::string_view surface_key(McpSurface surface);
std::optional<McpSurface> surface_from_key(std::string_view key);

struct SurfaceGrant {
    bool read = false;
    bool write = false;  // independent of read

    bool operator==(const SurfaceGrant&) const = default;
};

// A grant as stored: an object with optional boolean `read` / `write` (other
// members ignored), or an array of at most two booleans (read, write). Any
// other value, a non-boolean member or element, or a longer array: none.
// (A member given twice never gets this far: the strict reader refuses it.)
std::optional<SurfaceGrant> read_surface_grant(const Json& value);

inline constexpr std::uint16_t kDefaultMcpPort = 8762;
inline constexpr std::size_t kMaxAttachmentFolders = 16;

struct McpSettings {
    std::uint32_t version = 1;
    bool enabled = false;
    std::uint16_t port = kDefaultMcpPort;
    std::optional<std::string> token_hash;        // SHA-256 hex of the token; the token is never stored
    std::optional<std::string> token_created_at;  // 2026-12-16T10:04:00.000Z
    bool destructive = false;
    Json capabilities = Json::object();  // kept verbatim; only a patch rewrites it
    TerminalSettings terminal;
    bool terminal_visible_tab = true;
    std::vector<std::string> attachment_folders;
    bool attachment_any_folder = true;

    bool operator==(const McpSettings&) const = default;
};

// Reads a file's text. Unknown keys are skipped; missing keys keep their
// defaults. Throws JsonParseError or Error naming the fault for text that is
// not strict JSON (a key twice anywhere included) or a value of a wrong type.
McpSettings parse_mcp_settings(std::string_view text);
// Two-space pretty JSON in the fixed key order, no final newline.
std::string serialize_mcp_settings(const McpSettings& settings);

// <account folder>/mcp/settings.json; creates the account folder, not "mcp".
// Throws the account folder's failure text.
std::filesystem::path mcp_settings_path(lib::App& app);

// Never fails: a missing file gives the defaults silently, an unreadable one
// the defaults and a warning (the file is left as it is).
McpSettings load_mcp_settings(lib::App& app);
McpSettings load_mcp_settings_file(const std::filesystem::path& path);

// Throws Error with the path's or write_mcp_settings_file's text. Only
// update_mcp_settings calls it, so that no two saves interleave.
void save_mcp_settings(lib::App& app, const McpSettings& settings);

// Writes through a temporary of its own and a rename, mode 0600 (the file holds the
// token hash). Throws Error "mcp settings path has no parent dir",
// "mcp settings dir create failed: ...", "mcp settings write failed: ..." or
// "mcp settings swap failed: ...". Also writes the bridge's installed.json.
void write_mcp_settings_file(const std::filesystem::path& path, std::string_view bytes);

// Every change of the settings file goes through here: load, change, save,
// under one process-wide lock, so that two commands changing different
// settings at once cannot undo each other (a stale save would bring back a
// revoked token or drop a grant). Answers the record as saved. An exception
// from `change` saves nothing. Readers take no lock.
McpSettings update_mcp_settings(lib::App& app, const std::function<void(McpSettings&)>& change);
// The same for the file at `path`, fixed by work that must end in the
// account it started under, whichever account is open now.
McpSettings update_mcp_settings_file(const std::filesystem::path& path,
                                     const std::function<void(McpSettings&)>& change);

SurfaceGrant surface_grant(const McpSettings& settings, McpSurface surface);

// A partial update from the interface; a null member counts as absent.
struct SettingsPatch {
    std::optional<bool> enabled = std::nullopt;
    std::optional<std::uint16_t> port = std::nullopt;  // taken only above 1023
    std::optional<bool> destructive = std::nullopt;
    std::optional<Json> capabilities = std::nullopt;   // an object: the complete set of grants
};
void apply_settings_patch(McpSettings& settings, const SettingsPatch& patch);
void set_terminal_allowlist(McpSettings& settings, std::vector<AllowedConnection> connections);
// Drops an empty folder, one already listed (byte for byte) and a 17th.
void add_attachment_folder(McpSettings& settings, const std::string& folder);

// What the settings commands answer; never the token hash or the allow-list.
Json mcp_settings_view(const McpSettings& settings);

std::vector<AllowedConnection> allowed_terminal_connections(lib::App& app);
bool terminal_visible_tab(lib::App& app);

}  // namespace zolvet::mcp
