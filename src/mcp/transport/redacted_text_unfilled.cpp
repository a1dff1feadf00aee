// Stands in for the secret redaction until it is built: the compact text as
// it is. Replace this file by the redaction's definition of
// redacted_json_text().
#include "mcp/transport/redacted_text.h"

namespace zolvet::mcp {

std::string redacted_json_text(const Json& value) { return to_compact(value); }

}  // namespace zolvet::mcp
