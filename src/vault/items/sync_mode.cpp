/*
 * Decides whether an item syncs; an empty item_mode equals neither literal, so the default
 * decides.
 */
#include "vault/items/sync_mode.h"

namespace zolvet::vault {

bool sync_is_on(std::optional<std::string_view> item_mode, std::string_view scope_default) {
    if (item_mode == "on") return true;
    if (item_mode == "off") return false;
    return scope_default == "on";
}

}  // namespace zolvet::vault
