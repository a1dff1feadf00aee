// Client identification from what an agent sends: the first line is the
// User-Agent header, the second the session id, the rest the request body.
// Any input gives a label or none and leaves the tally within its keys.
#include "core/error.h"
#include "core/json.h"
#include "fuzz/fuzz.h"
#include "mcp/client_id.h"
#include "mcp/usage_tally.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zolvet::mcp;
    std::string_view text = zolvet::fuzz::as_text(data, size);
    auto take_line = [&] {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        return std::string(line);
    };
    RequestHeaders headers = {{"user-agent", take_line()}, {"mcp-session-id", take_line()}};
    std::optional<zolvet::Json> body = zolvet::try_parse_strict(text);
    if (!body) return 0;

    static SessionClientTable table;
    if (body->is_object() && body->contains("params")) {
        if (auto name = client_info_name((*body)["params"])) {
            remember_session_client(table, headers[1].second, *name);
            auto stored = session_client(table, headers[1].second);
            FUZZ_CHECK(stored && stored->size() <= name->size());
        }
    }
    FUZZ_CHECK(table.size() <= kMaxSessionClients);
    if (auto label = identify_mcp_client(headers, *body, &table)) FUZZ_CHECK(detect_mcp_client(*label) == label);
    (void)has_protocol_meta(*body);

    UsageTally tally;
    record_tool_usage(tally, headers, *body, &table);
    auto keys = tally.drain();
    FUZZ_CHECK(keys.empty() || keys.size() == 2);
    for (const auto& key : keys) FUZZ_CHECK(key.starts_with("mcp.client.") || key.starts_with("mcp.surface."));
    return 0;
}
