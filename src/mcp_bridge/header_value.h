// Header values of the MCP headers: plain printable ASCII stays as it is,
// anything else travels as "=?base64?" + Base64 of the UTF-8 bytes + "?=",
// which the endpoint decodes back.
#pragma once

#include <string>
#include <string_view>

namespace zolvet::mcp_bridge {

// A text that already looks encoded is encoded once more, so the endpoint's
// single decoding gives back exactly the text. The empty text stays empty.
std::string encode_header_value(std::string_view text);

}  // namespace zolvet::mcp_bridge
