// Where a bearer token may be sent: encrypted to any host, or in the clear
// only to this machine. Shared by every caller that sends the signed-in
// account's token (the sync transport, team vault items).
#pragma once

#include <string>

#include "net/http/client.h"

namespace zolvet::sync {

struct TokenDestination {
    std::string scheme;  // lower case
    bool loopback = false;
};

// https, or plain http to a loopback address. A text that is no absolute
// URL never reaches curl, which would guess a scheme for it. Throws Error
// "builder error: ..." for such a text and "insecure base URL" for any
// other scheme or host.
TokenDestination check_token_destination(const std::string& url);

// A loopback destination is always reached directly: a proxy named by the
// environment would otherwise see the token (in the clear on plain http)
// and answer in the cloud's name.
void route_loopback_directly(http::HttpClient& client, const TokenDestination& destination);

}  // namespace zolvet::sync
