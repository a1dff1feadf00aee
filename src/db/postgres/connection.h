// One Postgres connection of an extension's pool, opened from a server
// record with the TLS the record asks for, and the pool and registry that
// hold them. A connection is used by one thread at a time (the pool hands it
// out); opening, pinging and every statement block.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/common/pool.h"
#include "db/common/pool_registry.h"
#include "db/common/server_config.h"
#include "db/postgres/cells.h"

namespace zolvet::db_postgres {

// Where verify modes look for trusted roots when the record names none.
inline constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

inline constexpr std::string_view kNotConnected = "Not connected";
inline constexpr std::string_view kNoTls =
    "error occurred while attempting to establish a TLS connection: server does not support TLS";
inline constexpr std::string_view kKeyAndCertTogether =
    "error with configuration: user auth key and certs must be given together";

struct PostgresSettings {
    db_common::ServerConfig config;
    db_common::PostgresTlsMode tls = db_common::PostgresTlsMode::Prefer;
};

// Parses the TLS mode (throws Error with the mode message before any network work).
PostgresSettings postgres_settings(db_common::ServerConfig config);

// The libpq connection parameters of a record, in order (keyword, value).
std::vector<std::pair<std::string, std::string>> connection_parameters(const PostgresSettings& settings,
                                                                        int connect_timeout_s);

// The type names of result columns by OID, learnt from pg_type for types
// the converter does not know by itself. One per connection: what an OID
// names is the server's, and a server re-created on the same address may
// give the same OID to another type; the names die with the connection.
class TypeCache {
public:
    // True and `out` filled when every column's type is known without asking the server.
    bool known(const PGresult* result, std::vector<ColumnType>& out);
    // Asks pg_type for the columns' unknown types on `conn` (idle), then fills `out`.
    // Throws Error with the client's text.
    void resolve(PGconn* conn, const PGresult* result, std::vector<ColumnType>& out);

private:
    std::mutex mu_;  // guards types_
    std::unordered_map<Oid, ColumnType> types_;
};

// Turns a failed statement into the text the commands answer: a server error
// as "error returned from database: <primary message>", anything else as
// "error communicating with database: <client's text>".
std::string statement_error(PGconn* conn, const PGresult* result);
// The same for a failed connection attempt (TLS, time-out and server refusals).
std::string connect_error(const char* client_text);

class PostgresConnection {
public:
    // Throws Error with the client's text, the TLS hint applied.
    static std::unique_ptr<PostgresConnection> open(const PostgresSettings& settings,
                                                    db_common::PoolClock::time_point deadline);
    PostgresConnection(const PostgresConnection&) = delete;
    PostgresConnection& operator=(const PostgresConnection&) = delete;
    ~PostgresConnection();

    PGconn* handle() const { return conn_; }
    TypeCache& types() const { return *types_; }
    bool encrypted() const { return PQsslInUse(conn_) != 0; }
    // One protocol round trip without a statement (a pipeline sync). Throws
    // Error with the client's text.
    void ping();
    // From another thread: breaks off the call blocking on this connection
    // (its socket is shut down); the connection is then good only for closing.
    void cut();
    // Fit to serve the next caller: open and outside any transaction.
    bool reusable() const;
    // A call runs its statements on this connection: the hand-back restores
    // the session afterwards.
    void begin_call() { ran_statements_ = true; }
    // Brings the session back to its start-up settings; false when the
    // connection is unfit or the reset fails (it must be closed, not reused).
    bool reset_for_reuse();

private:
    explicit PostgresConnection(PGconn* conn) : conn_(conn), types_(std::make_unique<TypeCache>()) {}
    PGconn* conn_;
    bool ran_statements_ = false;
    std::unique_ptr<TypeCache> types_;
};

using PostgresPool = db_common::Pool<PostgresConnection>;
using PostgresPoolHandle = std::shared_ptr<PostgresPool>;

// `lane`: the database workers' lane of the pool's key.
PostgresPoolHandle make_postgres_pool(PostgresSettings settings, std::string lane);

// The process-wide registry of open Postgres pools.
db_common::PoolRegistry<PostgresPoolHandle>& postgres_pools();

}  // namespace zolvet::db_postgres
