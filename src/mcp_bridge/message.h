// What the bridge reads of one agent message, and the request headers it
// sends with it. Pure functions of the message, called on the main thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace zolvet::mcp_bridge {

struct MessageFields {
    std::optional<Json> id;             // absent, or null in the message: none
    std::string method;                 // empty unless `method` is a string
    std::string protocol_version;       // params._meta["io.modelcontextprotocol/protocolVersion"]
    std::optional<std::string> name;    // tools/call, prompts/get: params.name; resources/read: params.uri
};

// Lookups on the top-level object; a message that is not an object has none.
MessageFields message_fields(const Json& message);

// The id to answer with: the message's id, or null.
Json answer_id(const MessageFields& fields);

// The client name an `initialize` announces (/params/clientInfo/name when it
// is a string), cut to its first 128 code points; nullopt otherwise.
std::optional<std::string> announced_client_name(const Json& message);

using Headers = std::vector<std::pair<std::string, std::string>>;

// The request's headers in the order they are set; values encoded where the
// endpoint decodes them. The token goes as it is.
Headers request_headers(const MessageFields& fields, std::string_view token,
                        const std::optional<std::string>& client_name);

// The client name of the latest `initialize`: the only thing the bridge
// carries from one message to the next. Only the main thread touches it.
class StoredClientName {
public:
    void store(std::string name);
    std::optional<std::string> get() const;

private:
    mutable std::mutex mu_;  // guards name_
    std::optional<std::string> name_;
};

inline constexpr std::size_t kClientNameCodePoints = 128;

}  // namespace zolvet::mcp_bridge
