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
#include "mcp/transport/redacted_text.h"

namespace zolvet::mcp {

inline constexpr std::string_view kRedactedMarker = "<REDACTED>";
inline constexpr std::string_view kRedactedPrivateKeyMarker = "<REDACTED PRIVATE KEY>";

// The six redaction steps applied in order; time linear in the text.
std::string redact_secrets(std::string_view text);

// Redacts every string of the value in place, object keys included. An
// object whose keys change is rebuilt in its order; two keys that become
// equal leave one entry, at the first key's place, holding the later value.
void redact_json_value(Json& value);

// redacted_json_text (mcp/transport/redacted_text.h), the one writer of
// every JSON body and stream event the endpoint sends, is defined here.

}  // namespace zolvet::mcp
