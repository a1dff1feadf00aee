#include "vault/items/change_notify.h"

#include <exception>

#include "lib/app.h"
#include "vault/cloud/kick.h"

namespace zolvet::vault {

void notify_vault_changed(lib::App& app, std::string_view item_id, std::string_view op) noexcept {
    notify_vault_changed_value(app, Json(std::string(item_id)), op);
}

void notify_vault_changed_value(lib::App& app, const Json& item_id, std::string_view op) noexcept {
    try {
        Json payload = Json::object();
        payload["id"] = item_id;
        payload["op"] = op;
        app.emit(kVaultChangedEvent, payload);
    } catch (const std::exception&) {
        // The event is a hint for the interface; the write it reports stands.
    }
    vault_sync::kick_vault_sync(app);
}

}  // namespace zolvet::vault
