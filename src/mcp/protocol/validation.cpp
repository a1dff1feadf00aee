/*
 * Tells the two protocol generations apart and checks requests of the newer one.
 * legacy_protocol_version gives a session revision for an object body without protocol metadata,
 * and nothing otherwise. mcp_validate_request checks the envelope, the metadata, the agreement of
 * headers and body, and last the revision; the first failure ends it. validation_error_response
 * turns that failure into a 400 reply. Header values are decoded before they are compared, and no
 * state is kept between calls.
 */
#include "mcp/protocol/validation.h"

#include <array>

#include "core/utf8_check.h"
#include "mcp/errors.h"

namespace zolvet::mcp {
namespace {

constexpr std::array<std::string_view, 3> kSessionRevisions = {kNewestSessionRevision, kSessionRevision20250618,
                                                                kDefaultSessionRevision};
constexpr McpErrorCode kHeaderMismatch{-32020, "Header does not match request body"};
constexpr std::string_view kEncodedPrefix = "=?base64?";
constexpr std::string_view kEncodedSuffix = "?=";
constexpr std::string_view kMetaOutsideParamsHint =
    "`_meta` is a member of `params` in revision 2026-07-28, not of the JSON-RPC object";

// Returns the table's own view, not the argument: legacy_protocol_version passes in a decoded
// header held in a local string, which is gone once it returns.
std::optional<std::string_view> session_revision(std::string_view text) {
    for (std::string_view revision : kSessionRevisions) {
        if (text == revision) return revision;
    }
    return std::nullopt;
}

// The pointer leads into `value` and is good only while that object lives unchanged. A non-object
// and a missing key both give nullptr, but a member holding JSON null gives a real pointer.
const Json* member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::optional<std::string> decode_base64_header(std::string_view encoded) {
    std::string text;
    for (char c : encoded) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
        text += c;
    }
    // Unpadded text is refused: after white space is dropped, the length must be a whole number of
    // four-character groups.
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::string bytes;
    // Each group packs four 6-bit values into 24 bits and yields three bytes less one per '='.
    // "TWE=" gives 19, 22, 4 and 0, so n is 0x4D6100; with one padding character only 0x4D and
    // 0x61 are written, the text "Ma".
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t n = 0;
        int padding = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            char c = text[i + k];
            int v = 0;
            if (c == '=') {
                ++padding;  // padding wherever it stands in the group: zero bits
            } else {
                v = base64_value(c);
                if (v < 0) return std::nullopt;
            }
            n = (n << 6) | static_cast<std::uint32_t>(v);
        }
        // Three padding characters leave six bits, too few for a byte.
        if (padding > 2) return std::nullopt;
        for (int k = 0; k < 3 - padding; ++k) bytes += static_cast<char>((n >> (16 - 8 * k)) & 0xFF);
    }
    if (!is_valid_utf8(bytes)) return std::nullopt;
    return bytes;
}

// Empty only when the header is absent; a value that fails to decode comes back as its raw text
// and is compared as such.
std::optional<std::string> decoded_header(const RequestHeaders& headers, std::string_view name) {
    std::optional<std::string_view> raw = first_header(headers, name);
    if (!raw) return std::nullopt;
    return decode_header_value(*raw);
}

}  // namespace

// An initialize call is judged by its body alone: the requested revision if it is in the table,
// else the newest. Other methods are judged by the header.
std::optional<std::string_view> legacy_protocol_version(const Json& body, const RequestHeaders& headers) {
    if (!body.is_object()) return std::nullopt;
    if (has_protocol_meta(body)) return std::nullopt;
    const Json* method = member(body, "method");
    if (method && method->is_string() && method->get_ref<const std::string&>() == "initialize") {
        const Json* params = member(body, "params");
        const Json* requested = params ? member(*params, "protocolVersion") : nullptr;
        if (requested && requested->is_string()) {
            if (auto revision = session_revision(requested->get_ref<const std::string&>())) return revision;
        }
        return kNewestSessionRevision;
    }
    std::optional<std::string> header = decoded_header(headers, "mcp-protocol-version");
    // No header and an unknown one differ: the first falls back to the default revision, the
    // second to the newest.
    if (!header) return kDefaultSessionRevision;
    if (auto revision = session_revision(*header)) return revision;
    return kNewestSessionRevision;
}

std::string decode_header_value(std::string_view raw) {
    // Prefix and suffix take 9 + 2 characters, so 12 leaves at least one to decode. The
    // 10-character "=?base64?=" would pass both other tests by sharing its '?', and the length
    // below would wrap around.
    if (raw.size() < 12 || !raw.starts_with(kEncodedPrefix) || !raw.ends_with(kEncodedSuffix)) return std::string(raw);
    std::string_view encoded = raw.substr(kEncodedPrefix.size(), raw.size() - kEncodedPrefix.size() - kEncodedSuffix.size());
    if (auto decoded = decode_base64_header(encoded)) return std::move(*decoded);
    return std::string(raw);
}

// Nothing means the method needs no name header. An empty string means it needs one but the body
// has no usable name: a tools/call without a name still fails when the header is absent, and
// passes this check only with an empty one.
std::optional<std::string> expected_mcp_name(std::string_view method, const Json& params) {
    std::string_view key;
    if (method == "tools/call" || method == "prompts/get") {
        key = "name";
    } else if (method == "resources/read") {
        key = "uri";
    } else {
        return std::nullopt;
    }
    const Json* value = member(params, key);
    if (!value || !value->is_string()) return std::string();
    return value->get<std::string>();
}

std::variant<ValidatedRequest, ValidationError> mcp_validate_request(const Json& body, const RequestHeaders& headers) {
    if (!body.is_object()) return InvalidRequest{};
    const Json* jsonrpc = member(body, "jsonrpc");
    if (!jsonrpc || !jsonrpc->is_string() || jsonrpc->get_ref<const std::string&>() != "2.0") return InvalidRequest{};
    const Json* method = member(body, "method");
    if (!method || !method->is_string()) return InvalidRequest{};

    ValidatedRequest request;
    request.method = method->get<std::string>();
    const Json* id = member(body, "id");
    request.id = id ? *id : Json(nullptr);
    // Decided by the member's absence, not its value: "id": null is still a request, though
    // request.id is null in both cases.
    request.is_notification = id == nullptr;
    const Json* params = member(body, "params");
    request.params = params ? *params : Json::object();

    const Json* meta = member(request.params, "_meta");
    if (!meta || !meta->is_object()) {
        // Reached also when params has a `_meta` that is not an object; a misplaced one beside it
        // then decides which error is reported.
        if (member(body, "_meta")) return MetaOutsideParams{};
        return MissingMeta{kMetaProtocolVersionKey};
    }
    const Json* version = member(*meta, kMetaProtocolVersionKey);
    if (!version || !version->is_string()) return MissingMeta{kMetaProtocolVersionKey};
    // Only presence is checked here; the value may be of any JSON type.
    if (!member(*meta, kMetaClientCapabilitiesKey)) return MissingMeta{kMetaClientCapabilitiesKey};
    const std::string& revision = version->get_ref<const std::string&>();

    std::optional<std::string> header_version = decoded_header(headers, "mcp-protocol-version");
    if (!header_version || *header_version != revision) return HeaderMismatch{};
    std::optional<std::string> header_method = decoded_header(headers, "mcp-method");
    if (!header_method || *header_method != request.method) return HeaderMismatch{};
    if (std::optional<std::string> name = expected_mcp_name(request.method, request.params)) {
        std::optional<std::string> header_name = decoded_header(headers, "mcp-name");
        if (!header_name || *header_name != *name) return HeaderMismatch{};
    }
    // After the header checks: consistent headers naming another revision
    // learn which one is supported; inconsistent ones are reported first.
    if (revision != kMetaRevision) return UnsupportedVersion{revision};
    return request;
}

// The id comes from the caller because a ValidationError holds none. std::visit needs an overload
// for each alternative, so a new error kind does not compile until it has its reply here.
ErrorReply validation_error_response(const Json& id, const ValidationError& error) {
    struct Visitor {
        const Json& id;
        Json operator()(const InvalidRequest&) const { return mcp_error_response(id, kInvalidRequest); }
        Json operator()(const MissingMeta& e) const {
            return mcp_error_response(id, kInvalidParams, Json{{"missing", std::string(e.key)}});
        }
        Json operator()(const MetaOutsideParams&) const {
            Json data = Json::object();
            data["missing"] = std::string(kMetaProtocolVersionKey);
            data["hint"] = std::string(kMetaOutsideParamsHint);
            return mcp_error_response(id, kInvalidParams, data);
        }
        Json operator()(const HeaderMismatch&) const { return mcp_error_response(id, kHeaderMismatch); }
        Json operator()(const UnsupportedVersion& e) const {
            Json data = Json::object();
            data["supported"] = Json::array({std::string(kMetaRevision)});
            data["requested"] = e.requested;
            return mcp_error_response(id, kUnsupportedProtocolVersion, data);
        }
    };
    return {400, std::visit(Visitor{id}, error)};
}

}  // namespace zolvet::mcp
