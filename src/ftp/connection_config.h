// The record a remote file session is opened from, and the reading of a
// stored connection object (a vault item's data) into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/wiping_allocator.h"

namespace zolvet::ftp {

struct FtpConnectionConfig {
    std::string protocol;  // "ftp", "ftps" or "sftp"
    std::string host;
    std::string username;
    std::optional<WipedString> password;
    std::optional<WipedString> private_key;
    std::optional<WipedString> passphrase;
    std::optional<std::string> initial_path;
    std::uint16_t port = 0;
};

bool is_known_protocol(std::string_view protocol);

// Throws "not an SFTP connection", "unknown protocol: ...", "connection has
// no host" or "connection port is not a number".
FtpConnectionConfig parse_connection_config(std::string_view item_type, const Json& data);

}  // namespace zolvet::ftp
