/*
 * Decodes a server's connection settings from JSON and prepares them for the MySQL and PostgreSQL
 * client libraries. Object and array input meet in one field reader driven by the position in the
 * key table, so both forms decode a value identically. TLS mode words stay plain text while the
 * record is read; the per-engine parsers judge them separately, so a bad mode does not fail the
 * decoding. The text and certificate checks are separate calls too, and reading a record does not
 * run them.
 */
#include "db/common/server_config.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/bounded_read.h"
#include "core/c_text.h"
#include "core/error.h"
#include "core/white_space.h"
#include "db/common/cells.h"

namespace zolvet::db_common {
namespace {

// The order is a contract: read_field switches on these positions, array input follows them, and
// read_server_config treats positions 0 and 2 as required. A new key needs a change in all of
// these.
constexpr std::array<std::string_view, 9> kKeys = {"host",     "port",        "user",          "password",    "database",
                                                  "sslMode",  "sslRootCert", "sslClientCert", "sslClientKey"};

std::string_view record_name(ServerEngine engine) {
    return engine == ServerEngine::Mysql ? "struct MysqlConfig" : "struct PostgresConfig";
}

// An explicit null counts as absent; any other value goes through the string decoder.
std::optional<std::string> optional_text(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return lib::ArgDecoder<std::string>::decode(v);
}

// `index` is a position in kKeys. The default branch stands for position 8, so callers must stay
// below the table's size.
void read_field(ServerConfig& config, std::size_t index, const Json& v) {
    switch (index) {
        case 0: config.host = lib::ArgDecoder<std::string>::decode(v); break;
        case 1: config.port = lib::ArgDecoder<std::uint16_t>::decode(v); break;
        case 2: config.user = lib::ArgDecoder<std::string>::decode(v); break;
        case 3: config.password = lib::ArgDecoder<std::string>::decode(v); break;
        case 4: config.database = optional_text(v); break;
        case 5: config.ssl_mode = optional_text(v); break;
        case 6: config.ssl_root_cert = optional_text(v); break;
        case 7: config.ssl_client_cert = optional_text(v); break;
        default: config.ssl_client_key = optional_text(v); break;
    }
}

std::string cleaned_mode(std::string_view text) {
    std::string out(trim_white_space(text));
    // Lowers ASCII letters by hand, so the locale has no influence and other bytes pass unchanged:
    // " Verify-CA " becomes "verify-ca".
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Quotes the cleaned word, not the raw input: " TLS9 " is reported as "tls9". Being noreturn, it
// lets the parsers end without a return value.
[[noreturn]] void unknown_mode(const std::string& cleaned, std::string_view tail) {
    std::string quoted;
    append_text_cell(quoted, cleaned);
    throw Error(fmt::format("Unknown TLS mode {}. Use {}.", quoted, tail));
}

// The libraries read these texts to a NUL; refused here, before anything connects.
void refuse_nul_in(std::string_view key, std::string_view text) {
    refuse_nul(text, fmt::format("error with configuration: `{}`", key));
}

void refuse_nul_if_given(std::string_view key, const std::optional<std::string>& text) {
    if (text) refuse_nul_in(key, std::string_view(*text));
}

}  // namespace

// The first offending text in this order is the one reported. The port is a number and needs no
// check.
void check_connection_texts(const ServerConfig& config) {
    refuse_nul_in("host", config.host);
    refuse_nul_in("user", config.user);
    refuse_nul_in("password", config.password);
    refuse_nul_if_given("database", config.database);
    refuse_nul_if_given("sslMode", config.ssl_mode);
    refuse_nul_if_given("sslRootCert", config.ssl_root_cert);
    refuse_nul_if_given("sslClientCert", config.ssl_client_cert);
    refuse_nul_if_given("sslClientKey", config.ssl_client_key);
}

// Checks again at the point of hand-over, so a caller that skipped check_connection_texts still
// cannot pass on a shortened text. The pointer carries no ownership: keep `text` alive while it is
// in use.
const char* config_c_text(const std::string& text, std::string_view key) {
    refuse_nul_in(key, text);
    return c_text(text, "");
}

// An empty but present text is not treated as absent; it takes the string overload.
const char* config_c_text(const std::optional<std::string>& text, std::string_view key) {
    return text ? config_c_text(*text, key) : nullptr;
}

void check_certificate_file(const std::optional<std::string>& path) {
    if (!path) return;
    try {
        // Opened only to learn whether it is refused; the result is dropped, as the library opens
        // the path itself. Links are followed, so a link to a regular certificate file is
        // accepted.
        open_regular_file(*path, FileLinks::Follow);
    } catch (const std::system_error& e) {
        if (e.code() == FileReadRefusal::not_regular) {
            throw Error(fmt::format("error with configuration: {}: {}", *path, e.code().message()));
        }
        // Missing or unreadable: the library says so in its own words.
    }
}

ServerConfig read_server_config(const Json& value, ServerEngine engine) {
    ServerConfig config;
    // Set before any field is read, so an object without `port` keeps it. An array always supplies
    // its own port, being at least three long.
    config.port = engine == ServerEngine::Mysql ? 3306 : 5432;
    if (value.is_array()) {
        if (value.size() < 3 || value.size() > kKeys.size()) {
            throw lib::DecodeFailure(
                fmt::format("invalid length {}, expected {} with 9 elements", value.size(), record_name(engine)));
        }
        // With ["db", 3307, "root"] the host, port and user are set, the password stays empty and
        // the optional fields stay absent.
        for (std::size_t i = 0; i < value.size(); ++i) read_field(config, i, value[i]);
        return config;
    }
    if (!value.is_object()) lib::invalid_type(value, record_name(engine));
    // Walks the known keys rather than the input, so the first error reported follows kKeys order,
    // whatever order the object has.
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        auto it = value.find(kKeys[i]);
        if (it == value.end()) {
            // Only host and user are mandatory; other missing keys keep the record's defaults.
            if (i == 0 || i == 2) throw lib::DecodeFailure(fmt::format("missing field `{}`", kKeys[i]));
            continue;
        }
        read_field(config, i, *it);
    }
    return config;
}

// An empty text matches nothing and throws, so a caller with no mode set must choose its default
// itself. "allow" is refused here, though PostgreSQL takes it.
MysqlTlsMode parse_mysql_tls_mode(std::string_view text) {
    std::string mode = cleaned_mode(text);
    if (mode == "disable") return MysqlTlsMode::Disabled;
    if (mode == "prefer") return MysqlTlsMode::Preferred;
    if (mode == "require") return MysqlTlsMode::Required;
    if (mode == "verify_ca" || mode == "verify-ca") return MysqlTlsMode::VerifyCa;
    if (mode == "verify_full" || mode == "verify-full") return MysqlTlsMode::VerifyIdentity;
    unknown_mode(mode, "disable, prefer, require, verify_ca or verify_full");
}

PostgresTlsMode parse_postgres_tls_mode(std::string_view text) {
    std::string mode = cleaned_mode(text);
    if (mode == "disable") return PostgresTlsMode::Disable;
    if (mode == "allow") return PostgresTlsMode::Allow;
    if (mode == "prefer") return PostgresTlsMode::Prefer;
    if (mode == "require") return PostgresTlsMode::Require;
    if (mode == "verify_ca" || mode == "verify-ca") return PostgresTlsMode::VerifyCa;
    if (mode == "verify_full" || mode == "verify-full") return PostgresTlsMode::VerifyFull;
    unknown_mode(mode, "disable, allow, prefer, require, verify_ca or verify_full");
}

std::string tls_error_hint(std::string error_text) {
    // The match is case-sensitive; without the marker the text comes back unchanged.
    if (error_text.find("CaUsedAsEndEntity") == std::string::npos) return error_text;
    error_text +=
        "\n\nThis looks like a self-signed server certificate being used as its own CA. That works with psql but not "
        "here: verify_ca and verify_full need a CA certificate that signed a separate server certificate. Use "
        "`require` if you want encryption without verifying the server's identity.";
    return error_text;
}

}  // namespace zolvet::db_common
