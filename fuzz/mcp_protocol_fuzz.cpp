// The protocol checks of an agent's message: the first line is the
// MCP-Protocol-Version header, the second Mcp-Method, the third Mcp-Name,
// the rest the body. Any input gives a revision or a validation outcome, and
// every error answer is status 400 with a JSON-RPC error.
#include "core/json.h"
#include "fuzz/fuzz.h"
#include "mcp/protocol/validation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zolvet::mcp;
    std::string_view text = zolvet::fuzz::as_text(data, size);
    auto take_line = [&] {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        return std::string(line);
    };
    RequestHeaders headers = {{"mcp-protocol-version", take_line()}, {"mcp-method", take_line()}, {"mcp-name", take_line()}};
    for (const auto& [name, value] : headers) {
        std::string decoded = decode_header_value(value);
        FUZZ_CHECK(decoded == value || value.starts_with("=?base64?"));
    }
    std::optional<zolvet::Json> body = zolvet::try_parse_strict(text);
    if (!body) return 0;
    if (auto revision = legacy_protocol_version(*body, headers)) {
        FUZZ_CHECK(*revision == kNewestSessionRevision || *revision == kSessionRevision20250618 ||
                   *revision == kDefaultSessionRevision);
        return 0;
    }
    auto outcome = mcp_validate_request(*body, headers);
    if (auto* error = std::get_if<ValidationError>(&outcome)) {
        ErrorReply reply = validation_error_response(nullptr, *error);
        FUZZ_CHECK(reply.status == 400 && reply.body["error"]["code"].is_number_integer());
    } else {
        FUZZ_CHECK(std::get<ValidatedRequest>(outcome).id.is_null() || !std::get<ValidatedRequest>(outcome).is_notification);
    }
    return 0;
}
