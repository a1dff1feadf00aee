// The one serialisation of everything the endpoint sends: a JSON value as
// compact text with its secrets replaced.
//
// redacted_json_text is defined by the secret redaction; until it exists,
// redacted_text_unfilled.cpp writes the compact text unchanged.
#pragma once

#include <string>

#include "core/json.h"

namespace zolvet::mcp {

std::string redacted_json_text(const Json& value);
// The same for a value the caller gives up: redacted in place, not copied.
std::string redacted_json_text(Json&& value);

}  // namespace zolvet::mcp
