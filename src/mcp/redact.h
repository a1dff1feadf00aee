// Secret redaction: the last step of every answer the MCP endpoint sends and
// of every event its notification streams write. Private key blocks,
// passwords in connection URLs, values of credential-named keys, tokens after
// an authorization scheme, well-known vendor tokens and media-key markup
// attributes are replaced. Stateless and lock-free: the compiled patterns are
// built once per process and shared read-only, so any thread may call these.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace zolvet::mcp {

inline constexpr std::string_view kRedactedMarker = "<REDACTED>";
inline constexpr std::string_view kRedactedPrivateKeyMarker = "<REDACTED PRIVATE KEY>";

// The six redaction steps applied in order; time linear in the text.
std::string redact_secrets(std::string_view text);

// Redacts every string of the value in place, object keys included. An
// object whose keys change is rebuilt in its order; two keys that become
// equal leave one entry, at the first key's place, holding the later value.
void redact_json_value(Json& value);

// A redacted copy of the value as compact JSON text: every JSON body and
// stream event leaving the MCP endpoint is written through this.
std::string redacted_json_text(const Json& value);

}  // namespace zolvet::mcp
