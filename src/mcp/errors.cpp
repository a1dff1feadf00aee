/*
 * Builds the JSON-RPC error object; the id is copied as given, so a null id is written as null,
 * not left out.
 */
#include "mcp/errors.h"

namespace zolvet::mcp {

Json mcp_error_response(const Json& id, std::int32_t code, std::string_view message, const std::optional<Json>& data) {
    Json error = Json::object();
    error["code"] = code;
    error["message"] = message;
    if (data) error["data"] = *data;
    Json out = Json::object();
    out["jsonrpc"] = "2.0";
    out["id"] = id;
    out["error"] = std::move(error);
    return out;
}

}  // namespace zolvet::mcp
