#include "db/mysql/connection.h"

#include <mysql.h>
#include <mysql/plugin_auth.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/error.h"
#include "core/utf8.h"

namespace zolvet::db_mysql {
namespace {

constexpr std::string_view kNoTls =
    "error occurred while attempting to establish a TLS connection: server does not support TLS";

bool wants_verified_tls(db_common::MysqlTlsMode mode) {
    return mode == db_common::MysqlTlsMode::VerifyCa || mode == db_common::MysqlTlsMode::VerifyIdentity;
}


// The first authentication step of every connection that may use TLS. The
// client library decides on TLS only when it sends its first answer, and
// falls back to plaintext when the server offers none, even when TLS was
// required; whatever the server's plugin asks for (its clear-text plugin
// included) would then cross the wire unprotected. This step runs after the
// server's greeting and before any credential leaves: it refuses a server
// without TLS when the mode requires TLS, and under "prefer" limits a
// plaintext session to the plugins that never send the password itself.
// It answers with an empty packet of its own name, which makes the server
// switch to its real plugin (over TLS when the server offered it).
constexpr const char* kTlsGatePlugin = "zolvet_tls_gate";
// Plugins that prove the password without sending it (a hash or signature);
// caching_sha2_password is our own (below), which never sends it unprotected.
constexpr const char* kPlaintextSafePlugins = "mysql_native_password,client_ed25519,caching_sha2_password";
// Without ours (a library with the plugin built in), the library's own one
// is not let near a plaintext session.
constexpr const char* kPlaintextSafeWithoutOwnSha2 = "mysql_native_password,client_ed25519";
bool own_caching_sha2 = false;  // set once in prepare_library()
constexpr int kClientAuthenticationPlugin = 2;  // MYSQL_CLIENT_AUTHENTICATION_PLUGIN
constexpr unsigned int kAuthenticationInterface = 0x0100;

// The connect under way on this thread (mysql_real_connect runs the gate
// synchronously on the caller's thread).
struct GateCall {
    db_common::MysqlTlsMode mode = db_common::MysqlTlsMode::Preferred;
    bool refused = false;
};
thread_local GateCall* current_gate = nullptr;

int tls_gate_authenticate(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql) {
    GateCall* gate = current_gate;
    if (!gate) return CR_ERROR;
    if (!(mysql->server_capabilities & CLIENT_SSL)) {
        if (gate->mode != db_common::MysqlTlsMode::Preferred) {
            gate->refused = true;
            return CR_ERROR;
        }
        mysql_optionsv(mysql, MARIADB_OPT_RESTRICTED_AUTH,
                       own_caching_sha2 ? kPlaintextSafePlugins : kPlaintextSafeWithoutOwnSha2);
    }
    static const unsigned char kEmpty[1] = {0};
    if (vio->write_packet(vio, kEmpty, 0) != 0) return CR_ERROR;
    return CR_OK;
}

// caching_sha2_password, in place of the client library's: its fast path
// proves the password with a hash, but its full authentication sends the
// password itself, in clear, or encrypted to whatever RSA key the server
// hands out. Here the password leaves only over TLS or a local socket; on
// a plaintext TCP session only a "disabled" connect (the user's own choice)
// uses the server's key, and any other fails with the no-TLS text.
using Sha256 = std::array<unsigned char, 32>;

Sha256 sha256(std::initializer_list<std::pair<const unsigned char*, std::size_t>> parts) {
    Sha256 out{};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    for (const auto& [data, size] : parts) EVP_DigestUpdate(ctx.get(), data, size);
    EVP_DigestFinal_ex(ctx.get(), out.data(), nullptr);
    return out;
}

constexpr std::size_t kScrambleLength = 20;
constexpr unsigned char kFastAuthSuccess = 3;
constexpr unsigned char kPerformFullAuthentication = 4;
constexpr unsigned char kRequestPublicKey = 2;

bool over_protected_channel(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql) {
    MYSQL_PLUGIN_VIO_INFO info{};
    vio->info(vio, &info);
    if (info.protocol == MYSQL_PLUGIN_VIO_INFO::MYSQL_VIO_SOCKET) return true;  // local, nothing on a wire
    const char* cipher = mysql_get_ssl_cipher(mysql);
    return cipher && *cipher;
}

// The password, NUL included, XORed with the scramble and encrypted to the
// server's PEM public key with OAEP; empty when the key is unusable.
std::vector<unsigned char> encrypt_to_server_key(std::string_view pem, std::string_view password,
                                                 const unsigned char* scramble) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!bio) return {};
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                            &EVP_PKEY_free);
    if (!key) return {};
    std::vector<unsigned char> plain(password.begin(), password.end());
    plain.push_back(0);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] ^= scramble[i % kScrambleLength];
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                    &EVP_PKEY_CTX_free);
    std::size_t size = 0;
    std::vector<unsigned char> out;
    if (ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
        EVP_PKEY_encrypt(ctx.get(), nullptr, &size, plain.data(), plain.size()) == 1) {
        out.resize(size);
        if (EVP_PKEY_encrypt(ctx.get(), out.data(), &size, plain.data(), plain.size()) == 1) {
            out.resize(size);
        } else {
            out.clear();
        }
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    return out;
}

int caching_sha2_authenticate(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql) {
    unsigned char* packet = nullptr;
    int length = vio->read_packet(vio, &packet);
    if (length < static_cast<int>(kScrambleLength)) return CR_ERROR;
    unsigned char scramble[kScrambleLength];
    std::memcpy(scramble, packet, kScrambleLength);
    const std::string_view password = mysql->passwd ? std::string_view(mysql->passwd) : std::string_view();
    if (password.empty()) {
        static const unsigned char kNone[1] = {0};
        return vio->write_packet(vio, kNone, 1) == 0 ? CR_OK : CR_ERROR;
    }
    // SHA256(password) XOR SHA256(SHA256(SHA256(password)), scramble)
    const auto* bytes = reinterpret_cast<const unsigned char*>(password.data());
    Sha256 stage1 = sha256({{bytes, password.size()}});
    Sha256 stage2 = sha256({{stage1.data(), stage1.size()}});
    Sha256 proof = sha256({{stage2.data(), stage2.size()}, {scramble, kScrambleLength}});
    for (std::size_t i = 0; i < proof.size(); ++i) proof[i] ^= stage1[i];
    OPENSSL_cleanse(stage1.data(), stage1.size());
    if (vio->write_packet(vio, proof.data(), static_cast<int>(proof.size())) != 0) return CR_ERROR;
    length = vio->read_packet(vio, &packet);
    if (length != 1) return CR_ERROR;
    if (packet[0] == kFastAuthSuccess) return CR_OK;
    if (packet[0] != kPerformFullAuthentication) return CR_ERROR;
    if (over_protected_channel(vio, mysql)) {
        return vio->write_packet(vio, reinterpret_cast<const unsigned char*>(password.data()),
                                 static_cast<int>(password.size() + 1)) == 0
                   ? CR_OK
                   : CR_ERROR;
    }
    GateCall* gate = current_gate;
    if (!gate || gate->mode != db_common::MysqlTlsMode::Disabled) {
        if (gate) gate->refused = true;
        return CR_ERROR;
    }
    if (vio->write_packet(vio, &kRequestPublicKey, 1) != 0) return CR_ERROR;
    length = vio->read_packet(vio, &packet);
    if (length <= 0) return CR_ERROR;
    std::vector<unsigned char> sealed = encrypt_to_server_key(
        std::string_view(reinterpret_cast<const char*>(packet), static_cast<std::size_t>(length)), password, scramble);
    if (sealed.empty()) return CR_ERROR;
    return vio->write_packet(vio, sealed.data(), static_cast<int>(sealed.size())) == 0 ? CR_OK : CR_ERROR;
}

// The client library's authentication plugin record (its header that
// declares it pulls in headers Debian does not ship).
struct AuthenticationPlugin {
    int type;
    unsigned int interface_version;
    const char* name;
    const char* author;
    const char* desc;
    unsigned int version[3];
    const char* license;
    void* mysql_api;
    int (*init)(char*, size_t, int, va_list);
    int (*deinit)();
    int (*options)(const char*, const void*);
    int (*authenticate_user)(MYSQL_PLUGIN_VIO*, MYSQL*);
};

AuthenticationPlugin tls_gate_plugin{kClientAuthenticationPlugin,
                                     kAuthenticationInterface,
                                     kTlsGatePlugin,
                                     "zolvet",
                                     "refuses a server without TLS before credentials are sent",
                                     {1, 0, 0},
                                     "GPL",
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     &tls_gate_authenticate};

AuthenticationPlugin caching_sha2_plugin{kClientAuthenticationPlugin,
                                         kAuthenticationInterface,
                                         "caching_sha2_password",
                                         "zolvet",
                                         "caching_sha2_password that sends no password unprotected",
                                         {1, 0, 0},
                                         "GPL",
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         &caching_sha2_authenticate};

void prepare_library() {
    // mysql_init would set the library up on first use, racing other first users.
    static std::once_flag library_ready;
    std::call_once(library_ready, [] {
        mysql_library_init(0, nullptr, nullptr);
        MYSQL* scratch = mysql_init(nullptr);
        if (!scratch) return;
        mysql_client_register_plugin(scratch, reinterpret_cast<st_mysql_client_plugin*>(&tls_gate_plugin));
        // Registered before the library could load its own from the plugin folder.
        own_caching_sha2 =
            mysql_client_register_plugin(scratch, reinterpret_cast<st_mysql_client_plugin*>(&caching_sha2_plugin)) !=
            nullptr;
        mysql_close(scratch);
    });
}

// A path that stops carrying bytes (a NAT or firewall that forgot the
// flow, a peer that went away) is noticed by the kernel: keep-alive probes
// after 30 s of silence, and data unacknowledged for 60 s ends the
// connection. A statement may run for as long as it likes; only its bytes
// must get through.
void keep_path_alive(MYSQL* db) {
    const int fd = static_cast<int>(mysql_get_socket(db));
    if (fd < 0) return;
    const int on = 1, idle = 30, interval = 10, count = 3;
    const unsigned int unacknowledged_ms = 60'000;
    // A local socket takes none of these; the connection works the same without them.
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged_ms, sizeof unacknowledged_ms);
}

}  // namespace

MysqlSettings mysql_settings(db_common::ServerConfig config) {
    MysqlSettings settings;
    if (config.ssl_mode) settings.tls = db_common::parse_mysql_tls_mode(*config.ssl_mode);
    settings.config = std::move(config);
    return settings;
}

std::unique_ptr<MysqlConnection> MysqlConnection::open(const MysqlSettings& settings,
                                                       db_common::PoolClock::time_point deadline) {
    using db_common::MysqlTlsMode;
    prepare_library();
    MYSQL* db = mysql_init(nullptr);
    if (!db) throw Error("out of memory");
    std::unique_ptr<MysqlConnection> conn(new MysqlConnection(db));
    const auto& c = settings.config;
    db_common::check_connection_texts(c);

    // The acquire time-out also bounds connecting.
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - db_common::PoolClock::now()).count();
    unsigned int timeout = static_cast<unsigned int>(std::clamp<long long>(left, 1, 3600));
    mysql_optionsv(db, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    // A statement's text is sent at once unless the path is gone.
    unsigned int write_timeout = 60;
    mysql_optionsv(db, MYSQL_OPT_WRITE_TIMEOUT, &write_timeout);
    // A server could otherwise ask for any file the user can read.
    unsigned int no_local_infile = 0;
    mysql_optionsv(db, MYSQL_OPT_LOCAL_INFILE, &no_local_infile);

    const MysqlTlsMode mode = settings.tls.value_or(MysqlTlsMode::Preferred);
    if (mode != MysqlTlsMode::Disabled) {
        // A CA makes the client check the chain, so only the verify modes get one.
        std::optional<std::string> ca;
        if (wants_verified_tls(mode)) {
            db_common::check_certificate_file(c.ssl_root_cert);
            ca = c.ssl_root_cert.value_or(kSystemCaBundle);
        }
        db_common::check_certificate_file(c.ssl_client_key);
        db_common::check_certificate_file(c.ssl_client_cert);
        mysql_ssl_set(db, db_common::config_c_text(c.ssl_client_key, "sslClientKey"),
                      db_common::config_c_text(c.ssl_client_cert, "sslClientCert"),
                      db_common::config_c_text(ca, "sslRootCert"), nullptr, nullptr);
        if (mode != MysqlTlsMode::Preferred) {
            my_bool enforce = 1;
            mysql_optionsv(db, MYSQL_OPT_SSL_ENFORCE, &enforce);
        }
        if (mode == MysqlTlsMode::VerifyIdentity) {
            my_bool verify = 1;
            mysql_optionsv(db, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
        }
        mysql_optionsv(db, MYSQL_DEFAULT_AUTH, kTlsGatePlugin);
    }
    const char* password = c.password.empty() ? nullptr : db_common::config_c_text(c.password, "password");
    unsigned long flags = CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS;
    GateCall gate{mode, false};
    current_gate = &gate;
    MYSQL* connected = mysql_real_connect(db, db_common::config_c_text(c.host, "host"),
                                          db_common::config_c_text(c.user, "user"), password,
                                          db_common::config_c_text(c.database, "database"),
                                          c.port, nullptr, flags);
    current_gate = nullptr;
    conn->database_ = c.database.value_or("");
    if (!connected) {
        if (gate.refused) throw Error(std::string(kNoTls));
        throw Error(db_common::tls_error_hint(utf8_lossy(mysql_error(db))));
    }
    keep_path_alive(db);
    // The gate refuses such a server before logging in; this check stays for
    // a session that somehow ended up without a cipher.
    if (mode != MysqlTlsMode::Disabled && mode != MysqlTlsMode::Preferred && !conn->encrypted()) {
        throw Error(std::string(kNoTls));
    }
    // The server, the account or init_connect may start a session with
    // autocommit off; every call here commits its own statements, and the
    // hand-back would roll back what such a session left uncommitted.
    if (mysql_autocommit(db, 1) != 0 || !conn->plain_session()) throw Error(utf8_lossy(mysql_error(db)));
    // The role the login starts with (its default role), for the hand-back.
    try {
        conn->login_role_ = conn->current_role();
        conn->knows_roles_ = true;
    } catch (const Error&) {
        // A server without roles: nothing a call could leave behind.
    }
    return conn;
}

MysqlConnection::~MysqlConnection() { mysql_close(db_); }

std::int64_t MysqlConnection::server_id() const { return static_cast<std::int64_t>(mysql_thread_id(db_)); }

bool MysqlConnection::encrypted() const {
    const char* cipher = mysql_get_ssl_cipher(db_);
    return cipher && *cipher;
}

bool MysqlConnection::restore_database() {
    if (!database_.empty()) return mysql_select_db(db_, db_common::config_c_text(database_, "database")) == 0;
    if (mysql_query(db_, "SELECT DATABASE() IS NULL") != 0) return false;
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> result(mysql_store_result(db_), &mysql_free_result);
    MYSQL_ROW row = result ? mysql_fetch_row(result.get()) : nullptr;
    return row && row[0] && std::string_view(row[0]) == "1";
}

std::optional<std::string> MysqlConnection::current_role() {
    if (mysql_query(db_, "SELECT CURRENT_ROLE()") != 0) throw Error(utf8_lossy(mysql_error(db_)));
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> result(mysql_store_result(db_), &mysql_free_result);
    MYSQL_ROW row = result ? mysql_fetch_row(result.get()) : nullptr;
    if (!row) throw Error(utf8_lossy(mysql_error(db_)));
    if (!row[0]) return std::nullopt;
    return std::string(row[0], mysql_fetch_lengths(result.get())[0]);
}

bool MysqlConnection::plain_session() const {
    return (db_->server_status & SERVER_STATUS_AUTOCOMMIT) && !(db_->server_status & SERVER_STATUS_IN_TRANS);
}

bool MysqlConnection::reset_for_reuse() {
    const bool ran_statements = ran_statements_;
    ran_statements_ = false;
    if (!ran_statements) {
        if (plain_session()) return true;
        if (mysql_query(db_, "ROLLBACK") != 0) return false;
        return plain_session();
    }
    // What a call set in its session (autocommit, the time zone, character
    // sets, variables, a transaction left open) ends with the call: the
    // next caller gets the session a fresh connection has. The reset rolls
    // back an open transaction; it brings back the server's own autocommit,
    // which may be off, and its answer does not report the session's state.
    if (mysql_reset_connection(db_) != 0) return false;
    if (mysql_autocommit(db_, 1) != 0) return false;
    // The reset keeps the database a call's USE chose, where the next
    // caller's unqualified names would read and write.
    if (!restore_database() || !plain_session()) return false;
    // It keeps the role a call's SET ROLE chose too, and with it that role's
    // privileges: a session whose role is not the login's is closed.
    if (knows_roles_) {
        try {
            if (current_role() != login_role_) return false;
        } catch (const Error&) {
            return false;
        }
    }
    return true;
}

void MysqlConnection::ping() {
    if (mysql_ping(db_) != 0) throw Error(utf8_lossy(mysql_error(db_)));
}

void MysqlConnection::cut() { mariadb_cancel(db_); }

MysqlPoolHandle make_mysql_pool(MysqlSettings settings, std::string lane) {
    auto shared = std::make_shared<const MysqlSettings>(std::move(settings));
    db_common::PoolConnector<MysqlConnection> connector;
    connector.open = [shared](db_common::PoolClock::time_point deadline) {
        return MysqlConnection::open(*shared, deadline);
    };
    connector.ping = [](MysqlConnection& conn) {
        conn.ping();
        return true;
    };
    connector.cut = [](MysqlConnection& conn) { conn.cut(); };
    connector.reset = [](MysqlConnection& conn) { return conn.reset_for_reuse(); };
    db_common::PoolSettings pool_settings;
    pool_settings.lane = std::move(lane);
    return MysqlPool::create(std::move(pool_settings), std::move(connector));
}

db_common::PoolRegistry<MysqlPoolHandle>& mysql_pools() {
    static db_common::PoolRegistry<MysqlPoolHandle> registry;
    return registry;
}

}  // namespace zolvet::db_mysql
