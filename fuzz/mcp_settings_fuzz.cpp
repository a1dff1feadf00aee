// The MCP settings file as read from disk, with the grants inside it. Any
// bytes give a record or one of our errors; a record read once is written
// and read back unchanged.
#include "core/error.h"
#include "core/json.h"
#include "fuzz/fuzz.h"
#include "mcp/settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zolvet::mcp;
    const std::string_view text = zolvet::fuzz::as_text(data, size);
    McpSettings settings;
    try {
        settings = parse_mcp_settings(text);
    } catch (const zolvet::Error&) {
        return 0;
    } catch (const zolvet::JsonParseError&) {
        return 0;
    }
    for (McpSurface surface : kAllSurfaces) {
        SurfaceGrant grant = surface_grant(settings, surface);
        (void)grant;
    }
    // A patch with the stored grants keeps only readable grants of known surfaces.
    McpSettings patched = settings;
    apply_settings_patch(patched, SettingsPatch{.capabilities = settings.capabilities});
    for (const auto& item : patched.capabilities.items()) {
        FUZZ_CHECK(surface_from_key(item.key()).has_value());
        FUZZ_CHECK(read_surface_grant(item.value()).has_value());
    }
    set_terminal_allowlist(patched, settings.terminal.connections);
    for (const auto& entry : patched.terminal.connections) FUZZ_CHECK(check_allowlist_id(entry.id) == entry.id);

    const std::string written = serialize_mcp_settings(settings);
    FUZZ_CHECK(parse_mcp_settings(written) == settings);
    (void)mcp_settings_view(settings);
    return 0;
}
