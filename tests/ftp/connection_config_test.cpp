/*
 * Checks how a connection type and a JSON record become an FtpConnectionConfig, and which records
 * are refused. Both tests go through read, which parses the JSON text before the code under test
 * sees it. Refusals are compared with the exact error text, so a changed message fails here too.
 */
#include "ftp/connection_config.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace zolvet::ftp {
namespace {

FtpConnectionConfig read(std::string_view data, std::string_view type = "sftp") {
    return parse_connection_config(type, Json::parse(data));
}

TEST(ConnectionConfig, PortRules) {
    struct Case {
        std::string_view data;
        std::uint16_t port;
    };
    // With no protocol named the record reads as sftp, so a missing or blank port gives 22; ftp
    // and ftps give 21. Text is trimmed and may carry one plus sign: " 2121 " gives 2121.
    const Case cases[] = {
        {R"({"host":"h"})", 22},
        {R"({"host":"h","protocol":"ftps"})", 21},
        {R"({"host":"h","protocol":"ftp","port":null})", 21},
        {R"({"host":"h","port":"   "})", 22},
        {R"({"host":"h","port":" 2121 "})", 2121},
        {R"({"host":"h","port":"+22"})", 22},
        {R"({"host":"h","port":65535})", 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(read(c.data).port, c.port);
    }
    for (std::string_view bad : {R"("0")", R"("-21")", R"("70000")", "21.5", "true", "0", "70000", "-1", "[]",
                                 "{}", R"("2x")", R"("++2")"}) {
        SCOPED_TRACE(bad);
        // The value is pasted in as raw JSON, so 21.5 arrives as a number and "0" with its quotes
        // as a string.
        std::string data = std::string(R"({"host":"h","port":)") + std::string(bad) + "}";
        try {
            read(data);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.text(), "connection port is not a number");
        }
    }
}

TEST(ConnectionConfig, FieldsAndRefusals) {
    FtpConnectionConfig c = read(R"({"host":"h","username":"u","password":"","privateKey":"k","initialPath":"/x"})");
    EXPECT_EQ(c.protocol, "sftp");
    EXPECT_EQ(c.username, "u");
    // An empty password counts as none.
    EXPECT_FALSE(c.password.has_value());
    EXPECT_TRUE(c.private_key.has_value());
    EXPECT_EQ(c.initial_path, "/x");

    struct Bad {
        std::string_view type, data, error;
    };
    for (const Bad& b : {Bad{"password", R"({"host":"h"})", "not an SFTP connection"},
                         Bad{"sftp", R"({"host":"h","protocol":"FTP"})", "unknown protocol: FTP"},
                         Bad{"sftp", R"({"host":""})", "connection has no host"},
                         Bad{"sftp", R"({"host":5})", "connection has no host"}}) {
        SCOPED_TRACE(b.data);
        try {
            read(b.data, b.type);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.text(), b.error);
        }
    }
}

}  // namespace
}  // namespace zolvet::ftp
