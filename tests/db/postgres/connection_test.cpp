/*
 * Checks how connection settings become PostgreSQL client parameters, how the client library's
 * connect failures become the program's error texts, and how JSON values become typed statement
 * parameters. The parameter tests vary one minimal config and read the resulting list back as a
 * map. The other two walk tables of input and expected output.
 */
#include "db/postgres/connection.h"

#include <gtest/gtest.h>

#include <map>

#include "db/common/pool.h"
#include "db/postgres/executor.h"

namespace zolvet::db_postgres {
namespace {

using Params = std::map<std::string, std::string>;

Params parameters_of(db_common::ServerConfig config) {
    auto list = connection_parameters(postgres_settings(std::move(config)), 10);
    Params out;
    for (auto& [key, value] : list) {
        // The map would hide a repeated key, so emplace reports it: its second result is false
        // when the key is already there.
        EXPECT_TRUE(out.emplace(key, value).second) << key << " given twice";
    }
    return out;
}

db_common::ServerConfig base() {
    db_common::ServerConfig c;
    c.host = "db.example";
    c.port = 5432;
    c.user = "u";
    return c;
}

TEST(PostgresConnectionParameters, FixedSessionSettingsAndOptionalCredentials) {
    Params p = parameters_of(base());
    EXPECT_EQ(p["host"], "db.example");
    EXPECT_EQ(p["port"], "5432");
    EXPECT_EQ(p["user"], "u");
    EXPECT_EQ(p["connect_timeout"], "10");
    EXPECT_EQ(p["client_encoding"], "UTF8");
    // The doubled backslash is a single one in the value. The server splits options at spaces, and
    // the escape keeps "ISO, MDY" together.
    EXPECT_EQ(p["options"], "-c DateStyle=ISO,\\ MDY -c TimeZone=UTC -c extra_float_digits=3");
    // No password and no database are sent unless given.
    EXPECT_FALSE(p.contains("password"));
    // operator[] would insert an empty entry for a missing key, so absence is tested with
    // contains.
    EXPECT_FALSE(p.contains("dbname"));
    auto c = base();
    c.password = "pw";
    c.database = "app";
    p = parameters_of(c);
    EXPECT_EQ(p["password"], "pw");
    EXPECT_EQ(p["dbname"], "app");
}

TEST(PostgresConnectionParameters, TlsModes) {
    struct Case {
        std::optional<std::string> mode;
        std::optional<std::string> root;
        std::string sslmode;
        std::string sslrootcert;
        bool client_files;
    };
    // /dev/null is not a directory, so no file can exist under this path. Naming it keeps libpq
    // from picking up a root file in the user's folder, which would make require verify.
    const std::string none = "/dev/null/no-root-cert";
    const Case cases[] = {
        {std::nullopt, std::nullopt, "prefer", none, true},
        {"disable", "/ca.pem", "disable", none, false},
        {"allow", "/ca.pem", "disable", none, false},
        {"prefer", "/ca.pem", "prefer", none, true},
        // A root given with require does not make it verify, nor does one in the user's folder.
        {"require", "/ca.pem", "require", none, true},
        {" Verify-CA ", "/ca.pem", "verify-ca", "/ca.pem", true},
        {"verify_ca", std::nullopt, "verify-ca", kSystemCaBundle, true},
        {"VERIFY_FULL", "/ca.pem", "verify-full", "/ca.pem", true},
    };
    // Modes are matched trimmed, in any case, with underscores read as hyphens: " Verify-CA "
    // gives verify-ca. allow becomes disable, and a verifying mode without a root gets
    // kSystemCaBundle.
    for (const auto& c : cases) {
        auto config = base();
        config.ssl_mode = c.mode;
        config.ssl_root_cert = c.root;
        // Both client files are set in each case, so only the mode can explain their absence.
        config.ssl_client_cert = "/client.pem";
        config.ssl_client_key = "/client.key";
        Params p = parameters_of(config);
        SCOPED_TRACE(c.mode.value_or("(none)"));
        EXPECT_EQ(p["sslmode"], c.sslmode);
        EXPECT_EQ(p["sslrootcert"], c.sslrootcert);
        EXPECT_EQ(p.contains("sslcert") && p.contains("sslkey"), c.client_files);
    }
}

TEST(PostgresConnectionErrors, ClientTextsBecomeTheCommandTexts) {
    // The text after "failed:" picks the error family: FATAL is an answer from the server, SSL or
    // certificate trouble is a TLS error, and a refused connection is a communication error. The
    // address prefix and the hint lines are dropped, while a failed name lookup has no prefix and
    // stays whole.
    const std::pair<const char*, std::string> cases[] = {
        {"connection to server at \"127.0.0.1\", port 5 failed: FATAL:  password authentication failed for user "
         "\"u\"\n",
         "error returned from database: password authentication failed for user \"u\""},
        {"connection to server at \"127.0.0.1\", port 5 failed: Connection refused\n\tIs the server running on that "
         "host and accepting TCP/IP connections?\n",
         "error communicating with database: Connection refused"},
        {"connection to server at \"127.0.0.1\", port 5 failed: server does not support SSL, but SSL was required\n",
         "error occurred while attempting to establish a TLS connection: server does not support TLS"},
        // Prefer tries twice; the last attempt's failure is the one reported.
        {"connection to server at \"h\", port 5 failed: SSL error: unexpected eof\nconnection to server at \"h\", "
         "port 5 failed: FATAL:  no pg_hba.conf entry\n",
         "error returned from database: no pg_hba.conf entry"},
        {"connection to server at \"h\", port 5 failed: SSL error: certificate verify failed\n",
         "error occurred while attempting to establish a TLS connection: certificate verify failed"},
        {"connection to server at \"h\", port 5 failed: root certificate file \"/x\" does not exist\nEither provide "
         "the file or change sslmode.\n",
         "error occurred while attempting to establish a TLS connection: root certificate file \"/x\" does not exist"},
        {"connection to server at \"h\", port 5 failed: timeout expired\n", std::string(db_common::kPoolTimedOut)},
        {"could not translate host name \"nowhere\" to address: Name or service not known\n",
         "error communicating with database: could not translate host name \"nowhere\" to address: Name or service "
         "not known"},
    };
    for (const auto& [client, expected] : cases) EXPECT_EQ(connect_error(client), expected) << client;
}

TEST(PostgresParameters, EachJsonValueHasItsDeclaredType) {
    struct Case {
        const char* json;
        unsigned int type;
        std::optional<std::string> value;
        bool binary;
    };
    // Integers within signed 64 bits keep exact digits: 9007199254740993 is 2^53 + 1, which a
    // double cannot hold. 18446744073709551615 is beyond that range and becomes a rounded 701. An
    // object marked as bytes is binary only with valid base64; without its padding it goes out as
    // JSON text.
    const Case cases[] = {
        {"null", 25, std::nullopt, false},
        {"true", 16, "t", false},
        {"9007199254740993", 20, "9007199254740993", false},
        {"-9223372036854775808", 20, "-9223372036854775808", false},
        {"9223372036854775807", 20, "9223372036854775807", false},
        {"18446744073709551615", 701, "1.8446744073709552e+19", false},
        {"2.0", 701, "2", false},
        {"2e0", 701, "2", false},
        {"0.1", 701, "0.1", false},
        {"\"x\"", 25, "x", false},
        {"[1,\"a\"]", 25, "[1,\"a\"]", false},
        {"{\"b\":1,\"a\":[]}", 25, "{\"b\":1,\"a\":[]}", false},
        {"{\"__type\":\"bytes\",\"b64\":\"AAE=\"}", 17, std::string("\0\1", 2), true},
        {"{\"__type\":\"bytes\",\"b64\":\"AAE\"}", 25, "{\"__type\":\"bytes\",\"b64\":\"AAE\"}", false},
    };
    for (const auto& c : cases) {
        BoundParam p = bind_param(Json::parse(c.json));
        EXPECT_EQ(p.type, c.type) << c.json;
        // JSON null must give no value at all, which differs from an empty string.
        EXPECT_EQ(p.value, c.value) << c.json;
        EXPECT_EQ(p.binary, c.binary) << c.json;
    }
}

}  // namespace
}  // namespace zolvet::db_postgres
