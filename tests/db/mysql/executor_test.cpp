/*
 * Checks, without a server, how MySQL column metadata becomes a type name and how a text value
 * becomes JSON under such a name. The metadata is built by hand and the values are passed in as
 * the server would send them in text form. A value that does not fit its type is expected as an
 * __undecoded marker that carries the type name.
 */
#include "db/mysql/executor.h"

#include <mysql.h>

#include <gtest/gtest.h>

#include <cstring>

namespace zolvet::db_mysql {
namespace {

MYSQL_FIELD field(enum_field_types type, unsigned int flags = 0, unsigned long length = 11,
                  unsigned int charset = 45) {
    MYSQL_FIELD f;
    // Zeroes the whole struct first, so members that the helper does not set are null or 0 instead
    // of garbage.
    std::memset(&f, 0, sizeof f);
    f.type = type;
    f.flags = flags;
    f.length = length;
    f.charsetnr = charset;
    return f;
}

TEST(MysqlTypeName, FromTheFieldMetadata) {
    struct Case {
        MYSQL_FIELD field;
        std::string_view expected;
    };
    // One type code can give several names: TINY is BOOLEAN at length 1 and TINYINT at length 4,
    // and STRING becomes BINARY, ENUM or CHAR by its flags and charset. BIT and YEAR get no
    // UNSIGNED suffix although the flag is set.
    const Case cases[] = {
        {field(MYSQL_TYPE_TINY, 0, 1), "BOOLEAN"},
        {field(MYSQL_TYPE_TINY, 0, 4), "TINYINT"},
        {field(MYSQL_TYPE_LONGLONG, UNSIGNED_FLAG, 20), "BIGINT UNSIGNED"},
        {field(MYSQL_TYPE_INT24, UNSIGNED_FLAG), "MEDIUMINT UNSIGNED"},
        {field(MYSQL_TYPE_NEWDECIMAL), "DECIMAL"},
        {field(MYSQL_TYPE_BLOB, BINARY_FLAG, 65535, 63), "BLOB"},
        {field(MYSQL_TYPE_BLOB, 0, 65535, 45), "TEXT"},
        {field(MYSQL_TYPE_VAR_STRING, BINARY_FLAG, 8, 63), "VARBINARY"},
        {field(MYSQL_TYPE_VAR_STRING, 0, 80, 45), "VARCHAR"},
        {field(MYSQL_TYPE_STRING, BINARY_FLAG, 4, 63), "BINARY"},
        {field(MYSQL_TYPE_STRING, ENUM_FLAG, 4, 45), "ENUM"},
        {field(MYSQL_TYPE_STRING, 0, 4, 45), "CHAR"},
        {field(MYSQL_TYPE_GEOMETRY, BINARY_FLAG, 0, 63), "GEOMETRY"},
        {field(MYSQL_TYPE_BIT, UNSIGNED_FLAG, 4, 63), "BIT"},
        {field(MYSQL_TYPE_YEAR, UNSIGNED_FLAG, 4, 63), "YEAR"},
    };
    for (const auto& c : cases) EXPECT_EQ(mysql_type_name(c.field), c.expected) << c.expected;
}

std::string cell(std::string_view text, std::string_view type) {
    std::string out;
    append_mysql_cell(out, text.data(), text.size(), type);
    return out;
}

TEST(MysqlCell, TextValuesByTypeName) {
    struct Case {
        std::string_view text, type, expected;
    };
    // Integers beyond 9007199254740991 in magnitude are quoted, because a reader that stores
    // numbers as doubles could not keep them exact. FLOAT is read in single precision and then
    // widened, which turns 0.1 into 0.10000000149011612. BIT bytes are read high byte first: 1 *
    // 256 + 0 = 256. Times outside one day and zero dates give the marker.
    const Case cases[] = {
        {"9007199254740991", "BIGINT", "9007199254740991"},
        {"-9007199254740992", "BIGINT", R"("-9007199254740992")"},
        {"18446744073709551615", "BIGINT UNSIGNED", R"("18446744073709551615")"},
        {"0", "BOOLEAN", "false"},
        {"0.0000001000", "DECIMAL", R"("1.000E-7")"},
        {"-12.50", "DECIMAL", R"("-12.50")"},
        {"100", "DECIMAL", R"("100")"},
        {"0.1", "FLOAT", "0.10000000149011612"},
        {"23:59:59", "TIME", R"("23:59:59")"},
        {"12:00:00.250000", "TIME", R"("12:00:00.250")"},
        {"24:00:00", "TIME", R"({"__undecoded":"TIME"})"},
        {"-01:00:00", "TIME", R"({"__undecoded":"TIME"})"},
        {"0000-00-00", "DATE", R"({"__undecoded":"DATE"})"},
        {"0000-00-00 00:00:00", "DATETIME", R"({"__undecoded":"DATETIME"})"},
        {"2024-03-01 14:05:09.000000", "TIMESTAMP", R"("2024-03-01 14:05:09")"},
        {std::string_view("\x01\x00", 2), "BIT", "256"},
        {"{\"a\":", "JSON", R"({"__undecoded":"JSON"})"},
        {"\xff", "VARCHAR", R"({"__undecoded":"VARCHAR"})"},
        {"abc", "ENUM", R"("abc")"},
        {"x", "GEOMETRY", R"({"__undecoded":"GEOMETRY"})"},
        {"12x", "INT", R"({"__undecoded":"INT"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(cell(c.text, c.type), c.expected) << c.type << " " << c.text;
    std::string out;
    // A null pointer stands for SQL NULL, which is different from an empty text of length 0.
    append_mysql_cell(out, nullptr, 0, "INT");
    EXPECT_EQ(out, "null");
}

}  // namespace
}  // namespace zolvet::db_mysql
