#include "sync/engine/pull.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/log.h"
#include "lib/app.h"
#include "sync/engine/local_db.h"
#include "sync/engine/pull_cursor.h"
#include "sync/engine/remote.h"
#include "sync/engine/sync_status.h"
#include "sync/engine/vault_cycle.h"

namespace zolvet::sync {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kLogTarget = "zolvet::sync::pull";
}  // namespace

void emit_remote_applied(lib::App& app, std::string_view scope, const std::vector<std::string>& entity_ids) {
    if (entity_ids.empty()) return;
    try {
        Json payload = Json::object();
        payload["workspaceId"] = std::string(scope);
        payload["entityIds"] = entity_ids;
        app.emit(kRemoteAppliedEvent, payload);
    } catch (const std::exception& e) {
        // The interface may be gone; what was written stays written.
        log::debug(kLogTarget, "sync: {} remote-applied not delivered: {}", scope, e.what());
    }
}

asio::awaitable<bool> cloud_pull_task(lib::App& app, const std::string& scope, const CloudTarget& target) {
    bool applied_any = false;
    std::optional<std::int64_t> previous_cursor;
    for (;;) {
        // The mark is taken with the cursor: a writer that removes the
        // scope's rows or sync state from here on (a wipe, a restore) makes
        // this page stop instead of storing a cursor past rows now gone.
        auto [cursor, mark] = co_await on_local_db(app, target, [&](Connection& conn) {
            return std::pair(read_pull_cursor(conn, scope, kCloudTarget), ScopeMark::take(scope));
        });
        // A service that keeps saying "more" without moving the cursor would
        // be asked for the same page forever.
        if (previous_cursor && cursor <= *previous_cursor) {
            log::warn(kLogTarget, "sync: {} pull page did not advance the cursor past {}; pull ends", scope, cursor);
            co_return applied_any;
        }
        previous_cursor = cursor;
        emit_sync_status(app, scope, scope_state::kPulling, 0, std::nullopt);

        CloudRequest request = cloud_get(target, "pull", {{"since", std::to_string(cursor)}});
        asio::awaitable<CloudResponse> sending = send_cloud_request(app, target, std::move(request));
        CloudResponse response = co_await std::move(sending);
        PullResponse page = read_cloud_reply(response, &decode_pull_response);

        if (page.passkey_records && target.kind() == CloudKind::Vault) {
            bool flag = *page.passkey_records;
            co_await on_local_db(app, target, [&](Connection& conn) { set_vault_device_flag(conn, scope, flag); });
        }
        // In slices: a page of any size holds the database for a slice at a
        // time. The cursor is stored with the last slice, so a page that
        // failed midway is fetched again; what it wrote stays. An empty page
        // stores the larger of max_seq and the cursor sent.
        AppliedPage applied;
        applied.cursor = cursor;
        const bool empty = page.changes.empty();
        auto apply = [&](Connection& conn, std::size_t i) { apply_next_change(conn, scope, page.changes[i], applied); };
        auto store = [&](Connection& conn) {
            set_pull_cursor(conn, scope, kCloudTarget, empty ? std::max(page.max_seq, cursor) : applied.cursor);
        };
        asio::awaitable<ListEnd> applying =
            on_local_db_slices_to_cursor(app, target, mark, page.changes.size(), apply, store);
        if (co_await std::move(applying) == ListEnd::Stopped) {
            log::info(kLogTarget, "sync: {} rows or sync state were removed during a pull page; the pull ends there",
                      scope);
            co_return applied_any;
        }
        if (empty) co_return applied_any;
        if (!applied.entity_ids.empty()) {
            applied_any = true;
            emit_remote_applied(app, scope, applied.entity_ids);
        }
        if (applied.held_back || !page.has_more) co_return applied_any;
    }
}

}  // namespace zolvet::sync
