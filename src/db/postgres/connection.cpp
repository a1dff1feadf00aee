#include "db/postgres/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "core/error.h"
#include "core/utf8.h"
#include "db/postgres/connect_params.h"
#include "db/postgres/plaintext_gate.h"

namespace zolvet::db_postgres {
namespace {

using db_common::PostgresTlsMode;

// A file that cannot exist (/dev/null is no folder): without it, a
// ~/.postgresql/root.crt would silently turn require into verification.
constexpr const char* kNoRootCert = "/dev/null/no-root-cert";
constexpr std::string_view kTlsPrefix = "error occurred while attempting to establish a TLS connection: ";
constexpr std::string_view kDbPrefix = "error returned from database: ";
constexpr std::string_view kIoPrefix = "error communicating with database: ";

const char* sslmode_word(PostgresTlsMode mode) {
    switch (mode) {
        case PostgresTlsMode::Disable:
        case PostgresTlsMode::Allow: return "disable";  // allow never tries TLS here
        case PostgresTlsMode::Prefer: return "prefer";
        case PostgresTlsMode::Require: return "require";
        case PostgresTlsMode::VerifyCa: return "verify-ca";
        case PostgresTlsMode::VerifyFull: return "verify-full";
    }
    return "prefer";
}

bool uses_tls(PostgresTlsMode mode) { return mode != PostgresTlsMode::Disable && mode != PostgresTlsMode::Allow; }
bool verifies(PostgresTlsMode mode) { return mode == PostgresTlsMode::VerifyCa || mode == PostgresTlsMode::VerifyFull; }

std::string first_line(std::string_view text) {
    auto end = text.find('\n');
    if (end != std::string_view::npos) text = text.substr(0, end);
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return std::string(text);
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string ascii_upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

struct ResultFree {
    void operator()(PGresult* result) const { PQclear(result); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultFree>;

// "prefer" as libpq runs it, but a server that declines TLS (or whose TLS
// fails) is logged in to through the gate, which lets the password be
// proved and never sent: TLS first; on any failure but an unreachable
// server, the gated login without TLS, as libpq's own second attempt.
PGconn* connect_preferring_tls(const std::vector<std::pair<std::string, std::string>>& parameters,
                               const std::string& host, std::uint16_t port, db_common::PoolClock::time_point deadline) {
    std::vector<std::pair<std::string, std::string>> required = parameters;
    for (auto& [key, value] : required) {
        if (key == "sslmode") value = "require";
    }
    ConnectParams params = connect_params(required);
    PGconn* tls = PQconnectdbParams(params.keywords.data(), params.values.data(), 0);
    if (!tls || PQstatus(tls) == CONNECTION_OK) return tls;
    std::string_view text = PQerrorMessage(tls);
    bool unreachable = text.find("Connection refused") != std::string_view::npos ||
                       text.find("timeout expired") != std::string_view::npos ||
                       text.find("could not translate host name") != std::string_view::npos;
    if (unreachable) return tls;
    PQfinish(tls);
    return connect_plaintext_gated(parameters, host, port, deadline);
}

// "prefer" for a host list, host by host as libpq goes through one: each
// TCP host through connect_preferring_tls, so no host of the list gets the
// password in clear; a Unix socket (a path, an abstract name, or the
// default an empty entry means) carries nothing on a wire and connects as
// libpq does. The first host that logs in wins; else the last failure counts.
PGconn* connect_preferring_tls_each(const std::vector<std::pair<std::string, std::string>>& parameters,
                                    const std::string& hosts, std::uint16_t port,
                                    db_common::PoolClock::time_point deadline) {
    PGconn* failed = nullptr;
    std::optional<Error> thrown;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = hosts.find(',', start);
        std::string host = hosts.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::vector<std::pair<std::string, std::string>> mine = parameters;
        for (auto& [key, value] : mine) {
            if (key == "host") value = host;
        }
        PGconn* conn = nullptr;
        try {
            if (host.empty() || host.front() == '/' || host.front() == '@') {
                ConnectParams params = connect_params(mine);
                conn = PQconnectdbParams(params.keywords.data(), params.values.data(), 0);
            } else {
                conn = connect_preferring_tls(mine, host, port, deadline);
            }
        } catch (const Error& e) {
            thrown = e;
        }
        if (conn && PQstatus(conn) == CONNECTION_OK) {
            if (failed) PQfinish(failed);
            return conn;
        }
        if (conn) {
            if (failed) PQfinish(failed);
            failed = conn;
            thrown.reset();
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (thrown) {
        if (failed) PQfinish(failed);
        throw *thrown;
    }
    return failed;
}

}  // namespace

PostgresSettings postgres_settings(db_common::ServerConfig config) {
    PostgresSettings settings;
    if (config.ssl_mode) settings.tls = db_common::parse_postgres_tls_mode(*config.ssl_mode);
    settings.config = std::move(config);
    return settings;
}

std::vector<std::pair<std::string, std::string>> connection_parameters(const PostgresSettings& settings,
                                                                        int connect_timeout_s) {
    const auto& c = settings.config;
    std::vector<std::pair<std::string, std::string>> out;
    out.emplace_back("host", c.host);
    out.emplace_back("port", std::to_string(c.port));
    out.emplace_back("user", c.user);
    if (!c.password.empty()) out.emplace_back("password", c.password);
    if (c.database) out.emplace_back("dbname", *c.database);
    out.emplace_back("connect_timeout", std::to_string(connect_timeout_s));
    // A path that stops carrying bytes (a NAT or firewall that forgot the
    // flow, a peer that went away) is noticed by the kernel: keep-alive
    // probes after 30 s of silence, and data unacknowledged for 60 s ends
    // the connection. A statement may run as long as it likes.
    out.emplace_back("keepalives", "1");
    out.emplace_back("keepalives_idle", "30");
    out.emplace_back("keepalives_interval", "10");
    out.emplace_back("keepalives_count", "3");
    out.emplace_back("tcp_user_timeout", "60000");
    out.emplace_back("client_encoding", "UTF8");
    // The cell readers read these forms. Settings sent at start-up win over
    // the server's and the role's own, and RESET keeps them. A float's text
    // form has its shortest exact digits only with extra_float_digits above
    // zero. The blank inside the DateStyle value is escaped for the options parser.
    out.emplace_back("options", "-c DateStyle=ISO,\\ MDY -c TimeZone=UTC -c extra_float_digits=3");
    out.emplace_back("sslmode", sslmode_word(settings.tls));
    out.emplace_back("sslrootcert", verifies(settings.tls) ? c.ssl_root_cert.value_or(kSystemCaBundle) : kNoRootCert);
    if (uses_tls(settings.tls)) {
        if (c.ssl_client_cert) out.emplace_back("sslcert", *c.ssl_client_cert);
        if (c.ssl_client_key) out.emplace_back("sslkey", *c.ssl_client_key);
    }
    return out;
}

// The server's and the client library's messages are in whatever encoding
// the server speaks before client_encoding takes hold (a refused login) or
// quote the user's bytes: they become valid UTF-8 here.
std::string statement_error(PGconn* conn, const PGresult* result) {
    if (result && PQresultErrorField(result, PG_DIAG_SQLSTATE)) {
        const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
        return std::string(kDbPrefix) + utf8_lossy(primary ? primary : "");
    }
    const char* text = result ? PQresultErrorMessage(result) : nullptr;
    if (!text || !*text) text = PQerrorMessage(conn);
    std::string line = utf8_lossy(first_line(text ? text : ""));
    if (line.empty()) line = "connection lost";
    return std::string(kIoPrefix) + line;
}

std::string connect_error(const char* client_text) {
    const std::string repaired = utf8_lossy(client_text ? client_text : "");
    std::string_view text = repaired;
    // libpq writes 'connection to server at "h", port p failed: <detail>', once per attempt: the last one counts.
    constexpr std::string_view kFailed = " failed: ";
    if (auto at = text.rfind(kFailed); at != std::string_view::npos && text.find("connection to server") < at) {
        text = text.substr(at + kFailed.size());
    }
    std::string detail = first_line(text);
    if (starts_with(detail, "FATAL:  ") || starts_with(detail, "ERROR:  ")) {
        return std::string(kDbPrefix) + detail.substr(8);
    }
    if (detail.find("server does not support SSL") != std::string::npos) return std::string(kNoTls);
    if (starts_with(detail, "SSL error: ")) return std::string(kTlsPrefix) + detail.substr(11);
    if (detail.find("certificate") != std::string::npos || detail.find("private key") != std::string::npos ||
        starts_with(detail, "SSL ") || starts_with(detail, "could not establish SSL")) {
        return std::string(kTlsPrefix) + detail;
    }
    if (detail == "timeout expired") return std::string(db_common::kPoolTimedOut);
    if (detail.empty()) detail = "connection failed";
    return std::string(kIoPrefix) + detail;
}

bool TypeCache::known(const PGresult* result, std::vector<ColumnType>& out) {
    const int count = PQnfields(result);
    out.assign(static_cast<std::size_t>(count), ColumnType{});
    bool all = true;
    std::lock_guard<std::mutex> lock(mu_);
    for (int i = 0; i < count; ++i) {
        const Oid oid = PQftype(result, i);
        if (auto name = builtin_type_name(oid)) {
            out[i].name = std::move(*name);
        } else if (auto it = types_.find(oid); it != types_.end()) {
            out[i] = it->second;
        } else {
            all = false;
        }
    }
    return all;
}

void TypeCache::resolve(PGconn* conn, const PGresult* result, std::vector<ColumnType>& out) {
    if (known(result, out)) return;
    std::string list = "{";
    std::vector<Oid> wanted;
    for (int i = 0; i < PQnfields(result); ++i) {
        if (!out[i].name.empty()) continue;
        const Oid oid = PQftype(result, i);
        if (std::find(wanted.begin(), wanted.end(), oid) != wanted.end()) continue;
        if (!wanted.empty()) list.push_back(',');
        list += std::to_string(oid);
        wanted.push_back(oid);
    }
    list.push_back('}');
    const char* values[1] = {list.c_str()};
    ResultPtr found(PQexecParams(conn,
                                 "SELECT t.oid::int8, t.typname::text, t.typtype::text FROM pg_catalog.pg_type t "
                                 "WHERE t.oid = ANY($1::oid[])",
                                 1, nullptr, values, nullptr, nullptr, 0));
    if (PQresultStatus(found.get()) != PGRES_TUPLES_OK) throw Error(statement_error(conn, found.get()));
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (int row = 0; row < PQntuples(found.get()); ++row) {
            const Oid oid = static_cast<Oid>(std::stoul(PQgetvalue(found.get(), row, 0)));
            types_[oid] = ColumnType{ascii_upper(PQgetvalue(found.get(), row, 1)),
                                     std::string_view(PQgetvalue(found.get(), row, 2)) == "e"};
        }
    }
    for (int i = 0; i < PQnfields(result); ++i) {
        if (!out[i].name.empty()) continue;
        const Oid oid = PQftype(result, i);
        std::lock_guard<std::mutex> lock(mu_);
        auto it = types_.find(oid);
        // A type dropped meanwhile has no name left: its number stands in.
        out[i] = it != types_.end() ? it->second : ColumnType{std::to_string(oid), false};
    }
}

std::unique_ptr<PostgresConnection> PostgresConnection::open(const PostgresSettings& settings,
                                                             db_common::PoolClock::time_point deadline) {
    const auto& c = settings.config;
    db_common::check_connection_texts(c);
    if (uses_tls(settings.tls) && c.ssl_client_cert.has_value() != c.ssl_client_key.has_value()) {
        throw Error(std::string(kKeyAndCertTogether));
    }
    // The files libpq will open, as connection_parameters hands them over.
    if (verifies(settings.tls)) db_common::check_certificate_file(c.ssl_root_cert);
    if (uses_tls(settings.tls)) {
        db_common::check_certificate_file(c.ssl_client_cert);
        db_common::check_certificate_file(c.ssl_client_key);
    }
    // The acquire time-out also bounds connecting (libpq's least is 2 s).
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - db_common::PoolClock::now()).count();
    const int timeout = static_cast<int>(std::clamp<long long>(left, 2, 10));
    auto parameters = connection_parameters(settings, timeout);
    PGconn* conn = nullptr;
    if (settings.tls == PostgresTlsMode::Prefer) {
        conn = connect_preferring_tls_each(parameters, c.host, c.port, deadline);
    } else {
        ConnectParams params = connect_params(parameters);
        conn = PQconnectdbParams(params.keywords.data(), params.values.data(), 0);
    }
    if (!conn) throw Error("out of memory");
    if (PQstatus(conn) != CONNECTION_OK) {
        std::string text = connect_error(PQerrorMessage(conn));
        PQfinish(conn);
        throw Error(db_common::tls_error_hint(std::move(text)));
    }
    // Server notices (a DROP ... IF EXISTS that found nothing) are no errors and nobody reads them.
    PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
    return std::unique_ptr<PostgresConnection>(new PostgresConnection(conn));
}

PostgresConnection::~PostgresConnection() { PQfinish(conn_); }

void PostgresConnection::ping() {
    if (PQstatus(conn_) != CONNECTION_OK) throw Error(statement_error(conn_, nullptr));
    if (!PQenterPipelineMode(conn_) || !PQpipelineSync(conn_)) throw Error(statement_error(conn_, nullptr));
    bool synced = false;
    std::string error;
    // The sync's answer, then the end of the pipeline's results.
    while (PGresult* raw = PQgetResult(conn_)) {
        ResultPtr result(raw);
        if (PQresultStatus(raw) == PGRES_PIPELINE_SYNC) {
            synced = true;
            break;
        }
        if (error.empty()) error = statement_error(conn_, raw);
    }
    PQexitPipelineMode(conn_);
    if (!synced) throw Error(error.empty() ? statement_error(conn_, nullptr) : error);
}

void PostgresConnection::cut() {
    const int fd = PQsocket(conn_);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

bool PostgresConnection::reusable() const {
    return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE &&
           PQpipelineStatus(conn_) == PQ_PIPELINE_OFF;
}

bool PostgresConnection::reset_for_reuse() {
    const bool ran_statements = ran_statements_;
    ran_statements_ = false;
    if (!reusable()) return false;
    if (!ran_statements) return true;
    // What a call set in its session (DateStyle, extra_float_digits, a role,
    // set_config, prepared statements, temporary tables) ends with the call;
    // the start-up settings are the session's defaults, so they come back.
    ResultPtr result(PQexec(conn_, "DISCARD ALL"));
    return PQresultStatus(result.get()) == PGRES_COMMAND_OK && reusable();
}

PostgresPoolHandle make_postgres_pool(PostgresSettings settings, std::string lane) {
    auto shared = std::make_shared<const PostgresSettings>(std::move(settings));
    db_common::PoolConnector<PostgresConnection> connector;
    connector.open = [shared](db_common::PoolClock::time_point deadline) {
        return PostgresConnection::open(*shared, deadline);
    };
    connector.ping = [](PostgresConnection& conn) {
        conn.ping();
        return true;
    };
    connector.cut = [](PostgresConnection& conn) { conn.cut(); };
    connector.reset = [](PostgresConnection& conn) { return conn.reset_for_reuse(); };
    db_common::PoolSettings pool_settings;
    pool_settings.lane = std::move(lane);
    return PostgresPool::create(std::move(pool_settings), std::move(connector));
}

db_common::PoolRegistry<PostgresPoolHandle>& postgres_pools() {
    static db_common::PoolRegistry<PostgresPoolHandle> registry;
    return registry;
}

}  // namespace zolvet::db_postgres
