// ftp_connect_vault: opens a session from a saved connection (an item of
// the user's own vault or a team reference) without the interface ever
// holding its password or key.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/json.h"

namespace zolvet::lib {
class Invocation;
}

namespace zolvet::ftp {
boost::asio::awaitable<Json> ftp_connect_vault(lib::Invocation& in);
}
