// What the cloud service answers besides push and pull pages: error bodies of
// any status, the bootstrap document written into a workspace, and the
// changes the interface relays from a broadcast. An error is a TargetError
// whose text is valid UTF-8, quoting at most 300 characters of an error
// status's body; a document is applied to a real database or refused with
// our error.
// Input: one byte choosing the status, one byte of flags, then the body.
#include <array>

#include "core/error.h"
#include "core/utf8_check.h"
#include "fuzz/fuzz.h"
#include "sync/db/schema.h"
#include "sync/db/sqlite.h"
#include "sync/db/sync_db.h"
#include "sync/engine/bootstrap.h"
#include "sync/engine/cloud_target.h"
#include "sync/engine/pull_cursor.h"
#include "sync/engine/remote.h"
#include "sync/engine/wire_records.h"

namespace engine = zolvet::sync;

namespace {

constexpr std::array<long, 16> kStatuses = {200, 201, 204, 299, 0, 100, 301, 400, 401, 403, 404, 413, 422, 429, 500, 999};
constexpr std::size_t kErrorPrefixBytes = 64;  // "<status> <reason phrase>: "

engine::Connection& database() {
    static engine::Connection conn = [] {
        engine::Connection opened = engine::Connection::open_memory();
        engine::run_migrations(opened);
        return opened;
    }();
    return conn;
}

// The account database a bootstrap is applied to, empty for every input.
engine::SyncDb& fresh_account_database() {
    static engine::SyncDb db(engine::SyncDbState{{}, std::nullopt, engine::Connection::open_memory()});
    engine::with_sync_slot(db, [](std::optional<engine::SyncDbState>& slot) {
        slot->conn = engine::Connection::open_memory();
        engine::run_migrations(slot->conn);
    });
    return db;
}

std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text) count += (c & 0xC0) != 0x80;
    return count;
}

// The record lists a bootstrap document carries, as the engine reads them.
constexpr std::array<std::string_view, 6> kBootstrapLists = {
    "collections", "requests", "environments", "variable_scopes", "schema_nodes", "extension_documents"};

void apply_bootstrap(std::string_view body) {
    engine::BootstrapDocument reply;
    try {
        reply = engine::decode_bootstrap_document(body, kBootstrapLists);
    } catch (const engine::WireDecodeError&) {
        return;
    }
    const std::int64_t max_seq = engine::bootstrap_max_seq(reply.members);
    if (!reply.members.is_object() || !reply.members.contains("max_seq")) FUZZ_CHECK(max_seq == 0);
    try {
        const engine::BootstrapFill fill{"w1", "Fuzzed", "s1", "u1", max_seq};
        const zolvet::Json summary =
            engine::apply_bootstrap_staged(fresh_account_database(), engine::kLocalTarget, fill, reply, {});
        for (const auto& [list, count] : summary.items()) {
            std::size_t entries = 0;
            for (const auto& [name, texts] : reply.lists) {
                if (name == list) entries = texts.size();
            }
            FUZZ_CHECK(count == entries);
        }
    } catch (const zolvet::Error&) {
    }
}

void apply_broadcast(const zolvet::Json& changes) {
    std::vector<engine::RemoteChange> list;
    try {
        list = engine::remote_changes_from_json(changes);
    } catch (const engine::WireDecodeError&) {
        return;
    }
    engine::Transaction tx(database());
    try {
        auto applied = engine::apply_pulled_changes_at_cursor(database(), "w1", engine::kCloudTarget, list);
        FUZZ_CHECK(applied.entity_ids.size() <= list.size());
    } catch (const zolvet::Error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    engine::CloudResponse response;
    response.status = kStatuses[data[0] % kStatuses.size()];
    if (data[1] & 1) response.body_failure = "connection reset";
    response.body = std::string(zolvet::fuzz::as_text(data + 2, size - 2));

    zolvet::Json document;
    try {
        document = engine::read_cloud_reply(response, &engine::decode_json_document);
    } catch (const engine::TargetError& e) {
        const bool success = response.status >= 200 && response.status <= 299;
        FUZZ_CHECK(zolvet::is_valid_utf8(e.text()) && zolvet::is_valid_utf8(e.detail()));
        if (!success) FUZZ_CHECK(code_points(e.detail()) <= 300 + kErrorPrefixBytes);
        if (response.status == 401) {
            FUZZ_CHECK(e.kind() == engine::TargetError::Kind::Auth || e.kind() == engine::TargetError::Kind::Server);
        }
        if (!success) FUZZ_CHECK(e.kind() != engine::TargetError::Kind::Offline);
        if (success) FUZZ_CHECK(e.kind() == engine::TargetError::Kind::Server);
        return 0;
    }
    FUZZ_CHECK(response.status >= 200 && response.status <= 299 && !response.body_failure);
    if (data[1] & 2) {
        apply_broadcast(document.is_object() && document.contains("changes") ? document["changes"] : document);
    } else {
        apply_bootstrap(response.body);
    }
    return 0;
}
