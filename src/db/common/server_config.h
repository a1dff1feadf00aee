// Connection settings of the database servers (MySQL, Postgres): the
// settings record the connect commands read, the words of each engine's TLS
// mode, and the hint added to a connection error when a server presents a
// self-signed certificate as its own CA. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "lib/args.h"

namespace zolvet::db_common {

enum class ServerEngine { Mysql, Postgres };

// The nine keys of MysqlConfig and PostgresConfig, in their order.
struct ServerConfig {
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    std::string password;  // empty: no password is handed to the client
    std::optional<std::string> database;
    std::optional<std::string> ssl_mode;
    std::optional<std::string> ssl_root_cert;
    std::optional<std::string> ssl_client_cert;
    std::optional<std::string> ssl_client_key;
};

// Reads the record from an object (unknown keys ignored; `password` must be
// a string when present) or from an array of its values in key order (at
// least host, port and user). The port defaults to 3306 or 5432. Throws
// lib::DecodeFailure with the reader's message.
ServerConfig read_server_config(const Json& value, ServerEngine engine);

struct MysqlConfig : ServerConfig {};
struct PostgresConfig : ServerConfig {};

enum class MysqlTlsMode { Disabled, Preferred, Required, VerifyCa, VerifyIdentity };
enum class PostgresTlsMode { Disable, Allow, Prefer, Require, VerifyCa, VerifyFull };

// Trimmed, ASCII-lowered and matched; anything else throws Error
// `Unknown TLS mode "<text>". Use disable, prefer, require, verify_ca or verify_full.`
// (Postgres also lists allow).
MysqlTlsMode parse_mysql_tls_mode(std::string_view text);
PostgresTlsMode parse_postgres_tls_mode(std::string_view text);

// What every connect checks before the record reaches a client library,
// which reads its texts as C strings and opens its certificate files
// itself: a text holding a NUL byte would name another host, user or
// database than the one asked for, and a FIFO or device as a certificate
// file would hold the connect for ever. Throws Error
// "error with configuration: `<key>` must not contain a NUL character", or
// "error with configuration: <path>: not a regular file" for a file the
// library is about to open (a missing or unreadable one is left to the
// library's own message).
void check_connection_texts(const ServerConfig& config);
// One of those texts as the client library takes it (core/c_text.h), refused
// with the same text; nullptr for an absent one.
const char* config_c_text(const std::string& text, std::string_view key);
const char* config_c_text(const std::optional<std::string>& text, std::string_view key);
void check_certificate_file(const std::optional<std::string>& path);

// The error text, followed by two line feeds and the self-signed-CA advice
// when it names "CaUsedAsEndEntity".
std::string tls_error_hint(std::string error_text);

}  // namespace zolvet::db_common

namespace zolvet::lib {

template <>
struct ArgDecoder<db_common::MysqlConfig> {
    static db_common::MysqlConfig decode(const Json& v) {
        return {db_common::read_server_config(v, db_common::ServerEngine::Mysql)};
    }
};

template <>
struct ArgDecoder<db_common::PostgresConfig> {
    static db_common::PostgresConfig decode(const Json& v) {
        return {db_common::read_server_config(v, db_common::ServerEngine::Postgres)};
    }
};

}  // namespace zolvet::lib
