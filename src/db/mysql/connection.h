// One MySQL/MariaDB connection of an extension's pool, opened from a server
// record with the TLS the record asks for. Used by one thread at a time (the
// pool hands it out); opening, pinging and every statement block.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "db/common/pool.h"
#include "db/common/pool_registry.h"
#include "db/common/server_config.h"

struct st_mysql;

namespace zolvet::db_mysql {

// Where verify modes look for trusted roots when the record names none.
inline constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

struct MysqlSettings {
    db_common::ServerConfig config;
    std::optional<db_common::MysqlTlsMode> tls;  // nullopt: the default (TLS when offered)
};

// Parses the TLS mode (throws Error with the mode message before any network work).
MysqlSettings mysql_settings(db_common::ServerConfig config);

class MysqlConnection {
public:
    // Throws Error with the client's text, the TLS hint applied.
    static std::unique_ptr<MysqlConnection> open(const MysqlSettings& settings, db_common::PoolClock::time_point deadline);
    MysqlConnection(const MysqlConnection&) = delete;
    MysqlConnection& operator=(const MysqlConnection&) = delete;
    ~MysqlConnection();

    st_mysql* handle() const { return db_; }
    // The server's id of this session.
    std::int64_t server_id() const;
    bool encrypted() const;
    // Throws Error with the client's text.
    void ping();
    // From another thread: breaks off the call blocking on this connection
    // (its socket is shut down); the connection is then good only for closing.
    void cut();
    // Autocommit on and no transaction open, as the server reports it.
    bool plain_session() const;
    // A call runs its statements on this connection: the hand-back restores
    // the session afterwards.
    void begin_call() { ran_statements_ = true; }
    // Brings the session back to its start (a transaction left open is
    // rolled back, a call's session settings end); false when that fails
    // (the connection must be closed, not reused).
    bool reset_for_reuse();

private:
    explicit MysqlConnection(st_mysql* db) : db_(db) {}
    // Back in the database the connection started in; false when it started
    // in none and a call chose one (no statement leaves a database).
    bool restore_database();
    // The role the server reports for the session (nullopt: none); throws
    // Error when it cannot say (a server without roles).
    std::optional<std::string> current_role();
    st_mysql* db_;
    std::string database_;  // the connection's start database; "" for none
    bool ran_statements_ = false;
    bool knows_roles_ = false;               // the server answers CURRENT_ROLE()
    std::optional<std::string> login_role_;  // the role the session started with
};

using MysqlPool = db_common::Pool<MysqlConnection>;
using MysqlPoolHandle = std::shared_ptr<MysqlPool>;

// `lane`: the database workers' lane of the pool's key.
MysqlPoolHandle make_mysql_pool(MysqlSettings settings, std::string lane);

// The process-wide registry of open MySQL pools.
db_common::PoolRegistry<MysqlPoolHandle>& mysql_pools();

}  // namespace zolvet::db_mysql
