/*
 * Reads, writes and changes the JSON file of one account's MCP settings. Text goes through a
 * strict parser into one record, and back through the serializer and a file replacement. Loading
 * answers a failure with the default record, which is disabled and holds no grants, while saving
 * throws. Updates hold one lock around load, change and write, so a caller should change the file
 * through them and not pair a load with a save of its own. Grants stay raw JSON in the record and
 * are interpreted when a surface is asked for.
 */
#include "mcp/settings/settings.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <system_error>

#include "core/atomic_file.h"
#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"
#include "mcp/registry/registry.h"
#include "sync/db/paths.h"

namespace zolvet::mcp {
namespace {

constexpr std::string_view kLogTarget = "app_lib::mcp::settings";

// Indexed by the value of McpSurface, so the order must follow the enum: "boards" at index 2
// stands for McpSurface::Boards. A key out of place would hand one surface's grant to another.
constexpr std::array<std::string_view, 8> kSurfaceKeys = {"documents",   "memory",   "boards", "calendar",
                                                          "collections", "terminal", "graph",  "attachments"};

// A whole number held as such (not 1.0) within [0, max].
std::optional<std::uint64_t> whole_number(const Json& value, std::uint64_t max) {
    // Tested first because is_number_integer is true for unsigned values as well; read as int64, a
    // number above 9223372036854775807 would turn negative.
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n <= max) return n;
    } else if (value.is_number_integer()) {
        auto n = value.get<std::int64_t>();
        // The sign is tested before the cast, which would turn -1 into 18446744073709551615.
        if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

bool read_bool(const Json& value, std::string_view key) {
    if (!value.is_boolean()) throw Error(fmt::format("{} must be a boolean", key));
    return value.get<bool>();
}

std::optional<std::string> read_optional_text(const Json& value, std::string_view key) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) throw Error(fmt::format("{} must be a string or null", key));
    return value.get<std::string>();
}

Json optional_text_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The one lock of every load-change-save of the settings file.
std::mutex& settings_write_lock() {
    // A local static is built on first use, and the language makes that safe when several threads
    // arrive at once.
    static std::mutex mu;
    return mu;
}

}  // namespace

// at() throws std::out_of_range for a value outside the enum instead of reading past the table.
std::string_view surface_key(McpSurface surface) { return kSurfaceKeys.at(static_cast<std::size_t>(surface)); }

std::optional<McpSurface> surface_from_key(std::string_view key) {
    for (std::size_t i = 0; i < kSurfaceKeys.size(); ++i) {
        if (kSurfaceKeys[i] == key) return static_cast<McpSurface>(i);
    }
    return std::nullopt;
}

std::optional<SurfaceGrant> read_surface_grant(const Json& value) {
    SurfaceGrant grant;
    if (value.is_object()) {
        for (auto [key, member] : {std::pair{"read", &grant.read}, std::pair{"write", &grant.write}}) {
            auto it = value.find(key);
            if (it == value.end()) continue;
            // One non-boolean member refuses the whole grant: {"read": true, "write": 1} gives
            // none, not a read grant.
            if (!it->is_boolean()) return std::nullopt;
            *member = it->get<bool>();
        }
        return grant;
    }
    if (value.is_array()) {
        if (value.size() > 2) return std::nullopt;
        for (const auto& element : value) {
            if (!element.is_boolean()) return std::nullopt;
        }
        // Elements count by position and may be missing: [] grants nothing, [true] reading alone,
        // [false, true] writing alone.
        if (value.size() > 0) grant.read = value[0].get<bool>();
        if (value.size() > 1) grant.write = value[1].get<bool>();
        return grant;
    }
    return std::nullopt;
}

McpSettings parse_mcp_settings(std::string_view text) {
    Json root = parse_strict(text);
    if (!root.is_object()) throw Error("the settings must be a JSON object");
    // The record is local, so a bad value discards all that was read before it: the caller gets a
    // whole record or an exception.
    McpSettings s;
    // Members are moved out of the parsed tree: the record is its only user.
    for (auto& [key, value] : root.items()) {
        if (key == "version") {
            auto n = whole_number(value, std::numeric_limits<std::uint32_t>::max());
            if (!n) throw Error("version must be an integer from 0 to 4294967295");
            // The limit passed to whole_number makes this cast lossless; the same holds for the
            // port.
            s.version = static_cast<std::uint32_t>(*n);
        } else if (key == "enabled") {
            s.enabled = read_bool(value, key);
        } else if (key == "port") {
            // The whole range is accepted here, although a patch takes only ports above 1023, so a
            // lower port written into the file by hand is kept.
            auto n = whole_number(value, 65535);
            if (!n) throw Error("port must be an integer from 0 to 65535");
            s.port = static_cast<std::uint16_t>(*n);
        } else if (key == "tokenHash") {
            s.token_hash = read_optional_text(value, key);
        } else if (key == "tokenCreatedAt") {
            s.token_created_at = read_optional_text(value, key);
        } else if (key == "destructive") {
            s.destructive = read_bool(value, key);
        } else if (key == "capabilities") {
            if (!value.is_object()) throw Error("capabilities must be an object");
            // Only the outer type is checked. The grants inside are read by surface_grant, so a
            // malformed one costs its own surface the grant and does not fail the whole file.
            s.capabilities = std::move(value);
        } else if (key == "terminal") {
            s.terminal = read_terminal_settings(value);
        } else if (key == "terminalVisibleTab") {
            s.terminal_visible_tab = read_bool(value, key);
        } else if (key == "attachmentFolders") {
            if (!value.is_array()) throw Error("attachmentFolders must be an array");
            for (auto& folder : value) {
                if (!folder.is_string()) throw Error("attachmentFolders must hold strings");
                s.attachment_folders.push_back(std::move(folder.get_ref<std::string&>()));
            }
        } else if (key == "attachmentAnyFolder") {
            s.attachment_any_folder = read_bool(value, key);
        }
    }
    return s;
}

std::string serialize_mcp_settings(const McpSettings& s) {
    Json out = Json::object();
    out["version"] = s.version;
    out["enabled"] = s.enabled;
    out["port"] = s.port;
    out["tokenHash"] = optional_text_json(s.token_hash);
    out["tokenCreatedAt"] = optional_text_json(s.token_created_at);
    out["destructive"] = s.destructive;
    // The parser refuses capabilities that are not an object, so an empty object is written in
    // their place to keep the file readable.
    out["capabilities"] = s.capabilities.is_object() ? s.capabilities : Json::object();
    out["terminal"] = terminal_settings_json(s.terminal);
    out["terminalVisibleTab"] = s.terminal_visible_tab;
    out["attachmentFolders"] = s.attachment_folders;
    out["attachmentAnyFolder"] = s.attachment_any_folder;
    try {
        // dump throws when a string is not valid UTF-8, which a folder's name may be; callers see
        // it as an Error like the other failures.
        return out.dump(2);
    } catch (const nlohmann::json::exception& e) {
        throw Error(e.what());
    }
}

std::filesystem::path mcp_settings_path(lib::App& app) {
    return sync::current_account_subdir(app, "mcp") / "settings.json";
}

McpSettings load_mcp_settings_file(const std::filesystem::path& path) {
    std::string text;
    try {
        text = read_file(path);
    } catch (const std::exception&) {
        return McpSettings{};
    }
    // Parsing has its own try, so that text which was read but not understood is reported, with
    // the parser's reason.
    try {
        return parse_mcp_settings(text);
    } catch (const std::exception& e) {
        log::warn(kLogTarget, "mcp: settings.json did not parse ({}); treating it as disabled with no grants", e.what());
        return McpSettings{};
    }
}

McpSettings load_mcp_settings(lib::App& app) {
    std::filesystem::path path;
    // Finding the path can throw too. Readers get the defaults in that case, whereas
    // update_mcp_settings lets the same failure through to its caller.
    try {
        path = mcp_settings_path(app);
    } catch (const std::exception& e) {
        log::warn(kLogTarget, "mcp: settings path unavailable ({}); running with everything off", e.what());
        return McpSettings{};
    }
    return load_mcp_settings_file(path);
}

void write_mcp_settings_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path parent = path.parent_path();
    // A bare name such as "settings.json" has an empty parent path.
    if (parent.empty()) throw Error("mcp settings path has no parent dir");
    std::error_code ec;
    // A folder that already exists leaves ec clear, so every save can call this.
    std::filesystem::create_directories(parent, ec);
    if (ec) throw Error("mcp settings dir create failed: " + ec.message());
    // The optional lets the file object be made inside the first try and outlive it, so that the
    // commit has a try of its own and a failed swap is told from a failed write.
    std::optional<AtomicFile> file;
    try {
        file.emplace(path, 0600);
        file->write(bytes);
    } catch (const std::system_error& e) {
        throw Error(std::string("mcp settings write failed: ") + e.what());
    }
    try {
        file->commit();
    } catch (const AtomicFileRenameError& e) {
        throw Error(std::string("mcp settings swap failed: ") + e.what());
    } catch (const std::system_error& e) {
        throw Error(std::string("mcp settings write failed: ") + e.what());
    }
}

void save_mcp_settings(lib::App& app, const McpSettings& settings) {
    std::filesystem::path path = mcp_settings_path(app);
    write_mcp_settings_file(path, serialize_mcp_settings(settings));
}

McpSettings update_mcp_settings(lib::App& app, const std::function<void(McpSettings&)>& change) {
    // One path for the read and the write: an account switch in between must
    // not carry this account's token and grants into the other's file.
    return update_mcp_settings_file(mcp_settings_path(app), change);
}

McpSettings update_mcp_settings_file(const std::filesystem::path& path,
                                     const std::function<void(McpSettings&)>& change) {
    // Taken before the load, so the change starts from what the last update saved. The mutex is
    // not recursive: `change` must not call an update function itself.
    std::lock_guard<std::mutex> lock(settings_write_lock());
    McpSettings settings = load_mcp_settings_file(path);
    change(settings);
    // The text is complete before the file is touched, so a serialization error leaves the old
    // file in place.
    write_mcp_settings_file(path, serialize_mcp_settings(settings));
    return settings;
}

SurfaceGrant surface_grant(const McpSettings& settings, McpSurface surface) {
    if (!settings.capabilities.is_object()) return {};
    auto it = settings.capabilities.find(std::string(surface_key(surface)));
    if (it == settings.capabilities.end()) return {};
    // A malformed grant counts as no grant: {"read": "yes"} allows neither reading nor writing.
    return read_surface_grant(*it).value_or(SurfaceGrant{});
}

void apply_settings_patch(McpSettings& s, const SettingsPatch& patch) {
    if (patch.enabled) s.enabled = *patch.enabled;
    // A lower port is passed over without an error and the old one stays: 1023 changes nothing,
    // 1024 is taken.
    if (patch.port && *patch.port > 1023) s.port = *patch.port;
    if (patch.destructive) s.destructive = *patch.destructive;
    if (patch.capabilities && patch.capabilities->is_object()) {
        // Starts empty, so the patch replaces the stored grants and does not merge with them. With
        // documents and boards granted, a patch of {"boards": [true]} leaves only {"boards":
        // {"read": true, "write": false}}: documents is gone and the array has become an object.
        // Keys that name no surface are dropped.
        Json grants = Json::object();
        for (McpSurface surface : kAllSurfaces) {
            auto it = patch.capabilities->find(std::string(surface_key(surface)));
            if (it == patch.capabilities->end()) continue;
            auto grant = read_surface_grant(*it);
            // A malformed grant is left out, which takes away what the surface had before.
            if (!grant) continue;
            Json value = Json::object();
            value["read"] = grant->read;
            value["write"] = grant->write;
            grants[std::string(surface_key(surface))] = std::move(value);
        }
        s.capabilities = std::move(grants);
    }
}

void set_terminal_allowlist(McpSettings& settings, std::vector<AllowedConnection> connections) {
    // Normalised before it is stored, so this path brings no refused or repeated id into the
    // record.
    settings.terminal.connections = normalize_allowlist(std::move(connections));
}

void add_attachment_folder(McpSettings& settings, const std::string& folder) {
    auto& folders = settings.attachment_folders;
    if (folder.empty()) return;
    if (std::find(folders.begin(), folders.end(), folder) != folders.end()) return;
    // With the list full, the new folder is dropped, not an older one, and the caller gets no sign
    // of it.
    if (folders.size() >= kMaxAttachmentFolders) return;
    folders.push_back(folder);
}

Json mcp_settings_view(const McpSettings& s) {
    Json surfaces = Json::array();
    for (McpSurface surface : available_surfaces()) surfaces.push_back(surface_key(surface));
    Json out = Json::object();
    out["enabled"] = s.enabled;
    out["port"] = s.port;
    out["hasToken"] = s.token_hash.has_value();
    out["tokenCreatedAt"] = optional_text_json(s.token_created_at);
    out["destructive"] = s.destructive;
    // Sent as stored, so a grant may appear as an object or as an array.
    out["capabilities"] = s.capabilities;
    out["availableSurfaces"] = std::move(surfaces);
    out["attachmentFolders"] = s.attachment_folders;
    out["attachmentAnyFolder"] = s.attachment_any_folder;
    return out;
}

std::vector<AllowedConnection> allowed_terminal_connections(lib::App& app) {
    // The entries as the file holds them; is_connection_allowed filters them when an id is looked
    // up.
    return load_mcp_settings(app).terminal.connections;
}

// Without a readable file the answer is true, the record's default.
bool terminal_visible_tab(lib::App& app) { return load_mcp_settings(app).terminal_visible_tab; }

}  // namespace zolvet::mcp
