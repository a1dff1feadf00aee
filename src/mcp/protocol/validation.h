// The two generations of the MCP protocol served on one path. Session-era
// requests (revisions 2025-03-26, 2025-06-18, 2025-11-25) negotiate their
// revision; requests of revision 2026-07-28 carry their protocol metadata in
// params._meta and repeat version, method and, for three methods, the
// addressed name in headers, which are validated here. Pure functions of the
// body and the headers; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"
#include "mcp/client_id.h"

namespace zolvet::mcp {

inline constexpr std::string_view kNewestSessionRevision = "2025-11-25";
inline constexpr std::string_view kSessionRevision20250618 = "2025-06-18";
inline constexpr std::string_view kDefaultSessionRevision = "2025-03-26";
inline constexpr std::string_view kMetaRevision = "2026-07-28";
inline constexpr std::string_view kMetaProtocolVersionKey = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaClientCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kMetaServerInfoKey = "io.modelcontextprotocol/serverInfo";

// The session-era revision to answer with, or none for a body that is not an
// object or carries the 2026-07-28 request metadata.
std::optional<std::string_view> legacy_protocol_version(const Json& body, const RequestHeaders& headers);

// "=?base64?" + standard Base64 + "?=" decoded to UTF-8 text; any other
// value, or one that does not decode, comes back unchanged.
std::string decode_header_value(std::string_view raw);

// The name the Mcp-Name header must repeat: params.name of tools/call and
// prompts/get, params.uri of resources/read ("" when not a string); none for
// other methods.
std::optional<std::string> expected_mcp_name(std::string_view method, const Json& params);

struct ValidatedRequest {
    std::string method;
    Json id;      // null when the body has no id
    Json params;  // {} when the body has no params
    bool is_notification = false;
};

struct InvalidRequest {};
struct MissingMeta {
    std::string_view key;
};
struct MetaOutsideParams {};
struct HeaderMismatch {};
struct UnsupportedVersion {
    std::string requested;
};
using ValidationError = std::variant<InvalidRequest, MissingMeta, MetaOutsideParams, HeaderMismatch, UnsupportedVersion>;

std::variant<ValidatedRequest, ValidationError> mcp_validate_request(const Json& body, const RequestHeaders& headers);

struct ErrorReply {
    std::uint16_t status;
    Json body;
};
// Always status 400 with the JSON-RPC error of the kind.
ErrorReply validation_error_response(const Json& id, const ValidationError& error);

}  // namespace zolvet::mcp
