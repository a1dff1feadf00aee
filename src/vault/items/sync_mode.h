// Whether one item syncs: its own mode when it is exactly "on" or "off",
// otherwise ("inherit", none, anything else) the scope's default being
// exactly "on". Pure; any thread.
#pragma once

#include <optional>
#include <string_view>

namespace zolvet::vault {

bool sync_is_on(std::optional<std::string_view> item_mode, std::string_view scope_default);

}  // namespace zolvet::vault
