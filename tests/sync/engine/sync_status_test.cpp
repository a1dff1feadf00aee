/*
 * Checks the status event sent through an app's emitter: its name, and its compact payload text,
 * which fixes the member order. A recording emitter stands behind a real app, and two calls cover
 * a team and a plain scope.
 */
#include "sync/engine/sync_status.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/runtime.h"
#include "lib/app.h"

namespace zolvet::sync {
namespace {

// Must be created before the app that is given it, and outlive it.
struct Recorder final : Emitter {
    std::vector<std::pair<std::string, Json>> events;
    void emit(std::string_view name, const Json& payload) override { events.emplace_back(name, payload); }
};

TEST(SyncStatusEvent, PayloadKeysInOrderForEveryScopeKind) {
    Runtime runtime;
    Recorder recorder;
    lib::App app(runtime, recorder, lib::AppPaths{});
    emit_sync_status(app, "team:t1", scope_state::kOffline, 0, std::string("server: local db: disk I/O error"));
    emit_sync_status(app, "w1", scope_state::kPushing, 12, std::nullopt);
    ASSERT_EQ(recorder.events.size(), 2u);
    EXPECT_EQ(recorder.events[0].first, "sync:status");
    EXPECT_EQ(to_compact(recorder.events[0].second),
              R"({"workspaceId":"team:t1","state":"offline","pending":0,"lastError":"server: local db: disk I/O error"})");
    // A missing error is sent as an explicit null, so the member is present in both payloads.
    EXPECT_EQ(to_compact(recorder.events[1].second),
              R"({"workspaceId":"w1","state":"pushing","pending":12,"lastError":null})");
}

}  // namespace
}  // namespace zolvet::sync
