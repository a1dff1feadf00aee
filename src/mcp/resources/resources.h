// Documents and task boards as MCP resources: the resource URI
// "zolvet://<kind>/<scope>/<id>" with its percent coding, the annotations of
// a read resource and the paging cursor of resources/list. The contents come
// from the interface's tools; this is the part the server builds and checks
// itself. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace zolvet::mcp {

enum class ResourceKind { Documents, Boards };

struct ResourceRef {
    ResourceKind kind;
    std::string scope;  // decoded; always passes is_valid_scope
    std::string id;     // decoded; 1 to 200 of A-Z a-z 0-9 - . : _
    bool operator==(const ResourceRef&) const = default;
};

inline constexpr std::string_view kResourceScheme = "zolvet://";
inline constexpr std::size_t kMaxResourceIdBytes = 200;

// "documents" or "boards".
std::string_view resource_kind_word(ResourceKind kind);

// None for anything that is not a resource URI in its exact form.
std::optional<ResourceRef> parse_resource_uri(std::string_view uri);
// The canonical URI; parse_resource_uri of it gives the record back.
std::string format_resource_uri(ResourceKind kind, std::string_view scope, std::string_view id);

// Letters, digits, "-", ".", "_" and "~" stay; every other byte becomes "%XX"
// with upper-case hex digits.
std::string percent_encode(std::string_view text);
// "%XX" in either case; none for a "%" not followed by two hex digits or a
// result that is not valid UTF-8.
std::optional<std::string> percent_decode(std::string_view text);

// {audience, priority, lastModified?}.
Json resource_annotations(ResourceKind kind, bool agent_note, std::optional<std::int64_t> last_change_ms);

// The position's decimal digits in Base64url without padding ("MA" for 0).
std::string base64url_encode(std::uint64_t position);
// The empty text is 0; none for a text that is not such a cursor.
std::optional<std::uint64_t> base64url_decode(std::string_view cursor);

}  // namespace zolvet::mcp
