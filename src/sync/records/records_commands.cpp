// The extension record commands (list, save, compare-and-set, delete, set
// replacement), the extension storage file and the task board files.
// Every body runs whole on the blocking pool (database work under the account
// database lock, file work). The sync task of the scope is woken
// only after the lock has been released and only when the work succeeded.
#include "sync/records/records_commands.h"

#include <fmt/format.h>

#include "lib/app.h"
#include "lib/args.h"
#include "lib/dispatcher.h"
#include "sync/db/engine_notify.h"
#include "sync/records/extension_storage.h"
#include "sync/db/on_db_thread.h"
#include "sync/db/sync_db.h"
#include "sync/records/records_outbox.h"
#include "sync/records/records_query.h"
#include "sync/records/records_store.h"
#include "sync/records/task_boards.h"

namespace zolvet::lib {

// A record arrives as an object by member name, or as an array of 2 to 5
// positional values (id, record_type, parent_id, sort_key, data).
template <>
struct ArgDecoder<sync::RecordInput> {
    // Both forms fill the same fields. The positional form needs only the first two values:
    // ["a","note"] gives id "a", type "note", no parent, no sort key and null data.
    static sync::RecordInput decode(const Json& v) {
        sync::RecordInput r;
        if (v.is_array()) {
            // Both length checks come before any element is read, so the indexing below stays
            // within the array.
            if (v.size() < 2) {
                throw DecodeFailure(fmt::format("invalid length {}, expected struct RecordInput with 5 elements", v.size()));
            }
            if (v.size() > 5) throw DecodeFailure(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
            r.id = ArgDecoder<std::string>::decode(v[0]);
            r.record_type = ArgDecoder<std::string>::decode(v[1]);
            if (v.size() > 2) r.parent_id = ArgDecoder<std::optional<std::string>>::decode(v[2]);
            if (v.size() > 3) r.sort_key = ArgDecoder<std::optional<std::string>>::decode(v[3]);
            // Data is kept as raw JSON. Leaving it out and sending null give the same record, here
            // and in the object form.
            r.data = v.size() > 4 ? v[4] : Json(nullptr);
            return r;
        }
        RecordReader reader(v, "struct RecordInput");
        r.id = reader.required<std::string>("id");
        r.record_type = reader.required<std::string>("record_type");
        r.parent_id = reader.optional<std::string>("parent_id");
        r.sort_key = reader.optional<std::string>("sort_key");
        // Looked up directly instead of through the reader, because any JSON value is accepted and
        // needs no decoding.
        auto data = v.find("data");
        r.data = data == v.end() ? Json(nullptr) : *data;
        return r;
    }
};

}  // namespace zolvet::lib

namespace zolvet::sync {
namespace {

using lib::Invocation;

// Shared by both list commands so that they accept the same arguments. Record type and scope id
// may be absent and then stay empty in the filter.
RecordFilter read_filter(Invocation& in) {
    RecordFilter f;
    f.workspace_id = in.arg<std::string>("workspaceId");
    f.extension_id = in.arg<std::string>("extensionId");
    f.record_type = in.opt<std::string>("recordType");
    f.scope_id = in.opt<std::string>("scopeId");
    return f;
}

// The arguments are decoded before the connection is requested, so a malformed call fails without
// occupying the database. A read changes nothing that would need syncing, so no task is woken.
Json extension_records_list(Invocation& in) {
    auto db = in.state<SyncDb>("db");
    RecordFilter filter = read_filter(in);
    return with_sync_read(*db, [&](Connection& conn) { return list_records(conn, filter); });
}

// Takes the same filter and the same read path as the plain list; only the query called on the
// connection differs.
Json extension_records_list_meta(Invocation& in) {
    auto db = in.state<SyncDb>("db");
    RecordFilter filter = read_filter(in);
    return with_sync_read(*db, [&](Connection& conn) { return list_records_meta(conn, filter); });
}

// The locals live in the coroutine's frame, so the lambda's references stay valid while the write
// runs elsewhere. `in` is itself a reference and is used again after the suspension, so the caller
// has to keep the invocation alive until the coroutine ends.
boost::asio::awaitable<Json> extension_records_upsert(Invocation& in) {
    auto db = in.state<SyncDb>("db");
    auto workspace_id = in.arg<std::string>("workspaceId");
    auto extension_id = in.arg<std::string>("extensionId");
    auto record = in.arg<RecordInput>("record");
    // Saves arriving together share one commit; each is answered after it,
    // and a save that fails is rolled back alone.
    auto write = [&](Connection& conn) { return upsert_record(conn, workspace_id, extension_id, record); };
    // A failed write throws out of this co_await and thereby skips the notification; a successful
    // one resumes here after its commit.
    SaveOutcome outcome = co_await on_shared_write(*db, write);
    notify_scope_task(in.app(), workspace_id);
    co_return outcome.to_json();
}

// The expected revision goes into the same callback as the record, so comparing and writing happen
// in one turn on the connection. Reading the revision in a separate step would let another save
// slip in between.
boost::asio::awaitable<Json> extension_records_cas_upsert(Invocation& in) {
    auto db = in.state<SyncDb>("db");
    auto workspace_id = in.arg<std::string>("workspaceId");
    auto extension_id = in.arg<std::string>("extensionId");
    auto record = in.arg<RecordInput>("record");
    auto expected_rev = in.opt<std::string>("expectedRev");
    auto write = [&](Connection& conn) {
        return cas_upsert_record(conn, workspace_id, extension_id, record, expected_rev);
    };
    // The resulting revision is the whole answer, returned as a JSON string; a save that throws
    // gives no revision and wakes no task.
    std::string rev = co_await on_shared_write(*db, write);
    notify_scope_task(in.app(), workspace_id);
    co_return rev;
}

// The delete reports nothing back, so the scope's task is woken after every call that does not
// throw, and the answer is null.
boost::asio::awaitable<Json> extension_records_delete(Invocation& in) {
    auto db = in.state<SyncDb>("db");
    auto workspace_id = in.arg<std::string>("workspaceId");
    auto extension_id = in.arg<std::string>("extensionId");
    auto record_id = in.arg<std::string>("recordId");
    auto write = [&](Connection& conn) { delete_record(conn, workspace_id, extension_id, record_id); };
    co_await on_shared_write(*db, write);
    notify_scope_task(in.app(), workspace_id);
    co_return nullptr;
}

// Unlike the single saves this is a plain function that blocks until the whole set is written,
// which is why it is registered with a wrapper that moves it off the calling thread.
Json extension_records_sync_scope(Invocation& in) {
    auto db = in.state<SyncDb>("db");
    auto workspace_id = in.arg<std::string>("workspaceId");
    auto extension_id = in.arg<std::string>("extensionId");
    auto scope_id = in.arg<std::string>("scopeId");
    auto records = in.arg<std::vector<RecordInput>>("records");
    // All records go through one callback, and the result is copied out before the connection is
    // given back, so the code below works without it.
    ScopeSyncResult result = with_sync_conn(*db, [&](Connection& conn) {
        return sync_scope_records(conn, workspace_id, extension_id, scope_id, records);
    });
    // The result tells whether anything was written. With changed at 0 there is nothing new to
    // send, and waking the task would be wasted work.
    if (result.changed != 0) notify_scope_task(in.app(), workspace_id);
    return result.to_json();
}

// Keeps a missing file apart from an empty one: no value becomes null, an empty text becomes "".
Json optional_text(std::optional<std::string> v) { return v ? Json(std::move(*v)) : Json(nullptr); }

// Works on the file alone and never asks for the database. An extension that has stored nothing
// yet gets null.
Json extension_storage_read(Invocation& in) {
    auto slug = in.arg<std::string>("slug");
    return optional_text(read_extension_storage(in.app(), slug));
}

// Null here means the file was replaced; a refused size or slug, or a failed write, leaves as an
// exception. The file belongs to no record scope, so no sync task is notified.
Json extension_storage_write(Invocation& in) {
    auto slug = in.arg<std::string>("slug");
    auto data = in.arg<std::string>("data");
    write_extension_storage(in.app(), slug, data);
    return nullptr;
}

Json task_board_list(Invocation& in) {
    auto slug = in.arg<std::string>("slug");
    // Started as an explicit array so that an extension without boards answers [] and not null.
    Json out = Json::array();
    for (const auto& entry : list_task_boards(in.app(), slug)) out.push_back(entry.to_json());
    return out;
}

// Passes through optional_text like the storage file, so a caller can tell a board without text
// from one whose text is empty.
Json task_board_read(Invocation& in) {
    auto slug = in.arg<std::string>("slug");
    auto board_id = in.arg<std::string>("boardId");
    return optional_text(read_task_board(in.app(), slug, board_id));
}

// The text is passed on as it came, without being parsed here. Null is answered only after the
// write has returned.
Json task_board_write(Invocation& in) {
    auto slug = in.arg<std::string>("slug");
    auto board_id = in.arg<std::string>("boardId");
    auto data = in.arg<std::string>("data");
    write_task_board(in.app(), slug, board_id, data);
    return nullptr;
}

// Nothing is reported about what was removed; a failure shows only as an exception.
Json task_board_delete(Invocation& in) {
    auto slug = in.arg<std::string>("slug");
    auto board_id = in.arg<std::string>("boardId");
    delete_task_board(in.app(), slug, board_id);
    return nullptr;
}

}  // namespace

// The names are what callers send, so changing one breaks them. The bound bodies come in two
// kinds, coroutines and blocking functions, and a new command must be registered according to its
// kind.
void register_records_commands(lib::CommandRegistry& commands) {
    commands.bind("extension_records_list", lib::on_blocking_pool(&extension_records_list));
    commands.bind("extension_records_list_meta", lib::on_blocking_pool(&extension_records_list_meta));
    // These three are bound bare because they are coroutines that suspend while the shared write
    // runs; a blocking wrapper would hold a pool thread for nothing.
    commands.bind("extension_records_upsert", &extension_records_upsert);
    commands.bind("extension_records_cas_upsert", &extension_records_cas_upsert);
    commands.bind("extension_records_delete", &extension_records_delete);
    // The only blocking body here that writes to the database, hence its own wrapper instead of
    // the plain pool one used for reads and files.
    commands.bind("extension_records_sync_scope", on_account_db(&extension_records_sync_scope));
    commands.bind("extension_storage_read", lib::on_blocking_pool(&extension_storage_read));
    commands.bind("extension_storage_write", lib::on_blocking_pool(&extension_storage_write));
    commands.bind("task_board_list", lib::on_blocking_pool(&task_board_list));
    commands.bind("task_board_read", lib::on_blocking_pool(&task_board_read));
    commands.bind("task_board_write", lib::on_blocking_pool(&task_board_write));
    commands.bind("task_board_delete", lib::on_blocking_pool(&task_board_delete));
}

}  // namespace zolvet::sync
