#pragma once

#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/json.h"
#include "lib/app.h"
#include "lib/dispatcher.h"

namespace zolvet::vault {

// Every vault command's blocking work answers "vault task failed: <what>"
// when it fails abnormally.
inline constexpr std::string_view kVaultOperation = "vault";

template <class F>
boost::asio::awaitable<Json> on_pool(lib::Invocation& in, F work) {
    co_return co_await in.app().runtime().blocking(kVaultOperation, std::move(work));
}

}  // namespace zolvet::vault
