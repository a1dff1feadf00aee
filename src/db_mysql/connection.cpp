/*
 * Opens single MySQL sessions and builds the pools that hand them out. Settings are parsed once,
 * shared unchanged by a pool's connector, and used by MysqlConnection::open for each new session.
 * Options must be set between mysql_init and mysql_real_connect, and whether TLS is really in use
 * can be checked only after connecting. Failures become Error, mostly with the client library's
 * own message.
 */
#include "db_mysql/connection.h"

#include <mysql.h>

#include <algorithm>
#include <mutex>

#include "core/error.h"

namespace zolvet::db_mysql {
namespace {

// Thrown when the login worked but the session has no cipher although the mode demands one.
constexpr std::string_view kNoTls =
    "error occurred while attempting to establish a TLS connection: server does not support TLS";

bool wants_verified_tls(db_common::MysqlTlsMode mode) {
    return mode == db_common::MysqlTlsMode::VerifyCa || mode == db_common::MysqlTlsMode::VerifyIdentity;
}

// The pointer belongs to the optional and is good only while that lives unchanged. Null means "not
// given"; an empty string still gives a non-null pointer.
const char* opt_c_str(const std::optional<std::string>& value) { return value ? value->c_str() : nullptr; }

}  // namespace

// The mode is read before the configuration is moved away. Without one, tls stays empty and open()
// takes Preferred.
MysqlSettings mysql_settings(db_common::ServerConfig config) {
    MysqlSettings settings;
    if (config.ssl_mode) settings.tls = db_common::parse_mysql_tls_mode(*config.ssl_mode);
    settings.config = std::move(config);
    return settings;
}

std::unique_ptr<MysqlConnection> MysqlConnection::open(const MysqlSettings& settings,
                                                       db_common::PoolClock::time_point deadline) {
    using db_common::MysqlTlsMode;
    // mysql_init would set the library up on first use, racing other first users.
    static std::once_flag library_ready;
    std::call_once(library_ready, [] { mysql_library_init(0, nullptr, nullptr); });
    MYSQL* db = mysql_init(nullptr);
    if (!db) throw Error("out of memory");
    // From here the handle has an owner, so every later throw closes it.
    std::unique_ptr<MysqlConnection> conn(new MysqlConnection(db));
    const auto& c = settings.config;

    // The acquire time-out also bounds connecting.
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - db_common::PoolClock::now()).count();
    // Whole seconds, rounded towards zero: 29.9 s left gives 29, and 0.4 s gives 0, raised to 1. A
    // deadline 5 s past gives -5, which would become a huge unsigned number without the lower
    // bound.
    unsigned int timeout = static_cast<unsigned int>(std::clamp<long long>(left, 1, 3600));
    mysql_optionsv(db, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    // A server could otherwise ask for any file the user can read.
    unsigned int no_local_infile = 0;
    mysql_optionsv(db, MYSQL_OPT_LOCAL_INFILE, &no_local_infile);

    const MysqlTlsMode mode = settings.tls.value_or(MysqlTlsMode::Preferred);
    if (mode != MysqlTlsMode::Disabled) {
        // A CA makes the client check the chain, so only the verify modes get one.
        std::optional<std::string> ca;
        if (wants_verified_tls(mode)) ca = c.ssl_root_cert.value_or(kSystemCaBundle);
        mysql_ssl_set(db, opt_c_str(c.ssl_client_key), opt_c_str(c.ssl_client_cert), opt_c_str(ca), nullptr, nullptr);
        // Preferred alone does not insist on TLS and may go on in plaintext.
        if (mode != MysqlTlsMode::Preferred) {
            my_bool enforce = 1;
            mysql_optionsv(db, MYSQL_OPT_SSL_ENFORCE, &enforce);
        }
        // VerifyCa stops at the certificate chain; this mode also wants the certificate to match
        // the host name.
        if (mode == MysqlTlsMode::VerifyIdentity) {
            my_bool verify = 1;
            mysql_optionsv(db, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
        }
    }
    // A null pointer tells the client that no password is given.
    const char* password = c.password.empty() ? nullptr : c.password.c_str();
    // Lets one text hold several statements and return several results. All results of a text must
    // be read before the session can take its next command.
    unsigned long flags = CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS;
    if (!mysql_real_connect(db, c.host.c_str(), c.user.c_str(), password, opt_c_str(c.database), c.port, nullptr,
                            flags)) {
        // The message is read while the handle is still open; conn closes it as the exception
        // leaves.
        throw Error(db_common::tls_error_hint(mysql_error(db)));
    }
    // The client falls back to plaintext when the server offers no TLS, even
    // when TLS was required: refuse such a session here.
    if (mode != MysqlTlsMode::Disabled && mode != MysqlTlsMode::Preferred && !conn->encrypted()) {
        throw Error(std::string(kNoTls));
    }
    return conn;
}

// Also frees the handle, which mysql_init allocated.
MysqlConnection::~MysqlConnection() { mysql_close(db_); }

// The number the server knows this session by, as a KILL statement takes it.
std::int64_t MysqlConnection::server_id() const { return static_cast<std::int64_t>(mysql_thread_id(db_)); }

// Both a null and an empty cipher name mean plaintext.
bool MysqlConnection::encrypted() const {
    const char* cipher = mysql_get_ssl_cipher(db_);
    return cipher && *cipher;
}

void MysqlConnection::ping() {
    if (mysql_ping(db_) != 0) throw Error(mysql_error(db_));
}

MysqlPoolHandle make_mysql_pool(MysqlSettings settings) {
    // The connector's copies share one constant settings object, which lives as long as any of
    // them.
    auto shared = std::make_shared<const MysqlSettings>(std::move(settings));
    db_common::PoolConnector<MysqlConnection> connector;
    connector.open = [shared](db_common::PoolClock::time_point deadline) {
        return MysqlConnection::open(*shared, deadline);
    };
    // Answers true or throws, never false.
    connector.ping = [](MysqlConnection& conn) {
        conn.ping();
        return true;
    };
    return MysqlPool::create({}, std::move(connector));
}

// Built on first use, which C++ makes thread-safe, and shared by all callers.
db_common::PoolRegistry<MysqlPoolHandle>& mysql_pools() {
    static db_common::PoolRegistry<MysqlPoolHandle> registry;
    return registry;
}

}  // namespace zolvet::db_mysql
