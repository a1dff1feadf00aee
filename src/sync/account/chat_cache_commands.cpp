// The chat message cache commands. Each reads the clock once before it takes
// the account database lock, and runs whole on the blocking pool: its
// database work holds the lock from start to end (for a reconcile, the whole
// transaction), so no runtime worker waits on it. Every command but the
// sweep names the account it acts for and is refused when the open database
// belongs to another one.
#include "sync/account/chat_cache_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/args.h"
#include "lib/dispatcher.h"
#include "sync/account/chat_cache.h"
#include "sync/db/schema.h"
#include "sync/db/sync_db.h"

namespace zolvet::lib {

// Decoded in full before anything is written: a fractional or out-of-range
// integer, or a value of another type, fails the whole call.
template <>
struct ArgDecoder<sync::CachedMessageIn> {
    static sync::CachedMessageIn decode(const Json& v) {
        RecordReader reader(v, "struct CachedMessageIn");
        sync::CachedMessageIn m;
        m.uid = reader.required<std::string>("uid");
        m.id = reader.required<std::optional<std::int64_t>>("id");
        m.server_seq = reader.required<std::optional<std::int64_t>>("serverSeq");
        m.data = reader.required<Json>("data");
        m.expires_at_ms = reader.required<std::optional<std::int64_t>>("expiresAtMs");
        return m;
    }
};

}  // namespace zolvet::lib

namespace zolvet::sync {
namespace {

using lib::Invocation;

Json chat_cache_load(Invocation& in) {
    auto db = in.state<SyncDb>("db");
    auto account_id = in.arg<std::string>("accountId");
    auto channel_id = in.arg<std::string>("channelId");
    auto limit = in.arg<std::uint64_t>("limit");
    std::int64_t now = unix_ms_or_zero();
    std::vector<Json> messages = with_sync_conn_for_target(*db, account_id, [&](Connection& conn) {
        return load_cached_messages(conn, account_id, channel_id, limit, now);
    });
    Json list = Json::array();
    for (auto& m : messages) list.push_back(std::move(m));
    return Json{{"messages", std::move(list)}};
}

Json chat_cache_reconcile(Invocation& in) {
    auto db = in.state<SyncDb>("db");
    auto account_id = in.arg<std::string>("accountId");
    auto channel_id = in.arg<std::string>("channelId");
    auto messages = in.arg<std::vector<CachedMessageIn>>("messages");
    bool reaches_tip = in.opt<bool>("reachesTip").value_or(false);
    std::int64_t known_tip = in.opt<std::int64_t>("knownTip").value_or(0);
    auto exempt_uids = in.opt<std::vector<std::string>>("exemptUids").value_or(std::vector<std::string>{});
    std::optional<std::int64_t> tip;
    if (reaches_tip) tip = known_tip;
    std::int64_t now = unix_ms_or_zero();
    with_sync_conn_for_target(*db, account_id, [&](Connection& conn) {
        reconcile_cached_messages(conn, account_id, channel_id, messages, now, tip, exempt_uids);
    });
    return nullptr;
}

Json chat_cache_delete(Invocation& in) {
    auto db = in.state<SyncDb>("db");
    auto account_id = in.arg<std::string>("accountId");
    auto channel_id = in.arg<std::string>("channelId");
    auto id = in.arg<std::int64_t>("id");
    with_sync_conn_for_target(*db, account_id,
                              [&](Connection& conn) { delete_cached_message(conn, account_id, channel_id, id); });
    return nullptr;
}

Json chat_cache_clear(Invocation& in) {
    auto db = in.state<SyncDb>("db");
    auto account_id = in.arg<std::string>("accountId");
    auto channel_id = in.opt<std::string>("channelId");
    with_sync_conn_for_target(*db, account_id,
                              [&](Connection& conn) { clear_cached_messages(conn, account_id, channel_id); });
    return nullptr;
}

Json chat_cache_sweep(Invocation& in) {
    auto db = in.state<SyncDb>("db");
    std::int64_t now = unix_ms_or_zero();
    return with_sync_conn(*db, [&](Connection& conn) { return purge_expired_chat_cache(conn, now); });
}

}  // namespace

void register_chat_cache_commands(lib::CommandRegistry& commands) {
    commands.bind("chat_cache_load", lib::on_blocking_pool(&chat_cache_load));
    commands.bind("chat_cache_reconcile", lib::on_blocking_pool(&chat_cache_reconcile));
    commands.bind("chat_cache_delete", lib::on_blocking_pool(&chat_cache_delete));
    commands.bind("chat_cache_clear", lib::on_blocking_pool(&chat_cache_clear));
    commands.bind("chat_cache_sweep", lib::on_blocking_pool(&chat_cache_sweep));
}

}  // namespace zolvet::sync
