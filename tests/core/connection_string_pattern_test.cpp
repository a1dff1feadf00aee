#include "core/connection_string_pattern.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace zolvet {
namespace {

TEST(ConnectionStringPattern, CapturesTheFiveGroups) {
    std::string scheme, user, password, host, end;
    ASSERT_TRUE(RE2::PartialMatch("see postgres://admin:s3cret@db.local/app", connection_string_pattern(), &scheme,
                                  &user, &password, &host, &end));
    EXPECT_EQ(scheme, "postgres://");
    EXPECT_EQ(user, "admin");
    EXPECT_EQ(password, "s3cret");
    EXPECT_EQ(host, "db.local");
    EXPECT_EQ(end, "/");
    EXPECT_TRUE(RE2::PartialMatch("POSTGRES://ADMIN:S3CRET@DB.LOCAL/APP", connection_string_pattern()));
    EXPECT_TRUE(RE2::PartialMatch("redis://u:p@h", connection_string_pattern()));
}

TEST(ConnectionStringPattern, NeedsAPasswordWithoutBlanks) {
    EXPECT_FALSE(RE2::PartialMatch("postgres://admin@db.local/app", connection_string_pattern()));
    EXPECT_FALSE(RE2::PartialMatch("postgres://admin:s3 cret@db.local/app", connection_string_pattern()));
    // Any Unicode white space ends the password, not only ASCII blanks.
    EXPECT_FALSE(RE2::PartialMatch("postgres://admin:s3\u00A0cret@db.local/app", connection_string_pattern()));
    EXPECT_FALSE(RE2::PartialMatch("postgres://admin:s3\u3000cret@db.local/app", connection_string_pattern()));
    EXPECT_FALSE(RE2::PartialMatch("postgres://admin:s3\vcret@db.local/app", connection_string_pattern()));
}

}  // namespace
}  // namespace zolvet
