// The schema check of tool results (and the type test of arguments): a
// small fixed part of JSON Schema (type, enum, required, properties,
// additionalProperties, items), applied recursively, stopping at the first
// violation with a one-line message that names the path of the value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace zolvet::mcp {

// "null", "boolean", "integer" (no fraction or exponent, within 64 bits),
// "number", "string", "array", "object"; any other name accepts every value.
bool schema_type_matches(std::string_view type_name, const Json& value);

// Nothing when `value` conforms to `schema`, else the first violation, such
// as "$.filters[2].name has the wrong type". A schema that is not an object
// accepts everything. Recursion follows the schema, which is ours.
std::optional<std::string> validate_tool_arguments(const Json& schema, const Json& value, std::string_view path);

}  // namespace zolvet::mcp
