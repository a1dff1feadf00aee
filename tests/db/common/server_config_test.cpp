/*
 * Pins how server records are read from JSON, which words name a TLS mode, and the exact texts of
 * the errors. A record may be an object or a positional array, and the engine passed in decides
 * the default port. Thrown failures are turned into strings so that they can be compared.
 */
#include "db/common/server_config.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zolvet::db_common {
namespace {

std::string decode_error(const char* text, ServerEngine engine) {
    try {
        read_server_config(Json::parse(text), engine);
    } catch (const lib::DecodeFailure& e) {
        return e.what();
    }
    // Reached when the record was accepted, so a missing refusal shows up as a text mismatch.
    return "<no error>";
}

TEST(ServerConfig, ObjectAndArrayForms) {
    // Unknown keys are ignored, a null database counts as absent, and the missing port and
    // password fall back to 3306 and an empty string.
    auto mysql = read_server_config(Json::parse(R"({"host":"db","user":"u","extra":1,"database":null})"),
                                    ServerEngine::Mysql);
    EXPECT_EQ(mysql.port, 3306);
    EXPECT_EQ(mysql.password, "");
    EXPECT_FALSE(mysql.database);
    // Position decides the field here: the second item is the port, the fourth the password, the
    // sixth the SSL mode.
    auto pg = read_server_config(Json::parse(R"(["h", 6000, "u", "pw", "d", "require"])"), ServerEngine::Postgres);
    EXPECT_EQ(pg.port, 6000);
    EXPECT_EQ(pg.password, "pw");
    EXPECT_EQ(pg.ssl_mode, "require");
    EXPECT_EQ(read_server_config(Json::parse(R"({"host":"h","user":"u"})"), ServerEngine::Postgres).port, 5432);
}

TEST(ServerConfig, RefusedRecords) {
    EXPECT_EQ(decode_error(R"({"user":"u"})", ServerEngine::Mysql), "missing field `host`");
    EXPECT_EQ(decode_error(R"({"host":"h"})", ServerEngine::Mysql), "missing field `user`");
    // A missing password reads as empty, but an explicit null is refused.
    EXPECT_EQ(decode_error(R"({"host":"h","user":"u","password":null})", ServerEngine::Mysql),
              "invalid type: null, expected a string");
    // The port must fit 16 bits, so 65535 is the largest value.
    EXPECT_EQ(decode_error(R"({"host":"h","user":"u","port":70000})", ServerEngine::Mysql),
              "invalid value: integer `70000`, expected u16");
    EXPECT_EQ(decode_error(R"(["h", 1])", ServerEngine::Mysql),
              "invalid length 2, expected struct MysqlConfig with 9 elements");
}

TEST(TlsModes, WordsAndMessages) {
    // Words are trimmed, matched without regard to case, and may use a hyphen for the underscore.
    EXPECT_EQ(parse_mysql_tls_mode("  Verify-Full "), MysqlTlsMode::VerifyIdentity);
    EXPECT_EQ(parse_postgres_tls_mode("allow"), PostgresTlsMode::Allow);
    EXPECT_EQ(parse_postgres_tls_mode("verify_ca"), PostgresTlsMode::VerifyCa);
    EXPECT_EQ(test::error_of([] { parse_mysql_tls_mode("allow"); }),
              R"(Unknown TLS mode "allow". Use disable, prefer, require, verify_ca or verify_full.)");
    EXPECT_EQ(test::error_of([] { parse_postgres_tls_mode(" SSL "); }),
              R"(Unknown TLS mode "ssl". Use disable, allow, prefer, require, verify_ca or verify_full.)");
    EXPECT_EQ(test::error_of([] { parse_postgres_tls_mode("   "); }),
              R"(Unknown TLS mode "". Use disable, allow, prefer, require, verify_ca or verify_full.)");
    // The trailing newline is trimmed away, while the quote and backslash appear escaped in the
    // message.
    EXPECT_EQ(test::error_of([] { parse_mysql_tls_mode("a\"b\\\n"); }),
              R"(Unknown TLS mode "a\"b\\". Use disable, prefer, require, verify_ca or verify_full.)");
}

TEST(TlsHint, OnlyForASelfSignedCa) {
    EXPECT_EQ(tls_error_hint("connection refused"), "connection refused");
    std::string hinted = tls_error_hint("invalid peer certificate: CaUsedAsEndEntity");
    // The original message stays in front; the hint adds 280 bytes after it.
    EXPECT_EQ(hinted.size(), std::string("invalid peer certificate: CaUsedAsEndEntity").size() + 280);
    EXPECT_NE(hinted.find("CaUsedAsEndEntity\n\nThis looks like"), std::string::npos);
}

}  // namespace
}  // namespace zolvet::db_common
