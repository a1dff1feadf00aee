/*
 * Sends SQL values through a local PostgreSQL server and checks the JSON cell made from each. The
 * server is shared by the suite, while every fixture test has its own session, so settings and
 * temporary tables end with the test. both_formats fetches a query once as text and once in binary
 * and expects equal type names and cells; cell_of narrows that to one expression. Type names come
 * from a built-in table or, for other OIDs, from the catalog. Two further tests need no server:
 * one builds damaged results with libpq, the other looks up OIDs.
 */
#include "db/postgres/cells.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "support/local_postgres.h"

namespace zolvet::db_postgres {
namespace {

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

// One server for the whole test program; every test opens its own session.
class PostgresCells : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new test::LocalPostgres(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        // The session settings the client's connections carry.
        std::string info = server_->conninfo() + " options='-c DateStyle=ISO,\\\\ MDY -c TimeZone=UTC'";
        // The two backslashes in the finished string are unescaped twice: conninfo quoting leaves
        // one, and that one keeps the space in "ISO, MDY" from splitting the option.
        conn_ = PQconnectdb(info.c_str());
        ASSERT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
    }
    // Also runs when SetUp has failed, and PQfinish must be called even for a connection that
    // could not be opened. Ending the session rolls back an open transaction.
    void TearDown() override { PQfinish(conn_); }

    // Only for statements that return no rows: a SELECT would report PGRES_TUPLES_OK and fail
    // here. The assertion leaves this helper, not the calling test.
    void exec(const std::string& sql) {
        ResultPtr result(PQexec(conn_, sql.c_str()), &PQclear);
        ASSERT_EQ(PQresultStatus(result.get()), PGRES_COMMAND_OK) << sql << ": " << PQerrorMessage(conn_);
    }

    // The client's naming of a column's type: built-in names by OID, others
    // from pg_type (upper case), enumerations flagged.
    ColumnType column_type(Oid oid) {
        if (auto name = builtin_type_name(oid)) return {*name, false};
        // The OID travels as a text parameter and the SQL casts it back, so no parameter type or
        // binary layout has to be given.
        std::string oid_text = std::to_string(oid);
        const char* values[] = {oid_text.c_str()};
        ResultPtr result(PQexecParams(conn_, "SELECT typname, typtype FROM pg_type WHERE oid = $1::oid", 1, nullptr,
                                      values, nullptr, nullptr, 0),
                         &PQclear);
        EXPECT_EQ(PQntuples(result.get()), 1);
        std::string name = PQgetvalue(result.get(), 0, 0);
        // toupper is undefined for negative values, so the characters are taken as unsigned char.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
        // typtype is "e" for enumerations, and this flag tells the converter about them since
        // their names are not known in advance.
        return {name, std::string_view(PQgetvalue(result.get(), 0, 1)) == "e"};
    }

    struct Table {
        std::vector<std::string> types;              // column type names
        std::vector<std::vector<std::string>> rows;  // JSON cells
    };

    Table convert(PGresult* result) {
        EXPECT_EQ(PQresultStatus(result), PGRES_TUPLES_OK) << PQresultErrorMessage(result);
        Table table;
        std::vector<ColumnType> types;
        for (int c = 0; c < PQnfields(result); ++c) {
            // A lookup may run its own query on this session while result is in use. That works
            // because libpq has already stored the whole result on the client.
            types.push_back(column_type(PQftype(result, c)));
            table.types.push_back(types.back().name);
        }
        for (int r = 0; r < PQntuples(result); ++r) {
            auto& row = table.rows.emplace_back();
            for (int c = 0; c < PQnfields(result); ++c) {
                std::string cell;
                postgres_cell_to_json(cell, result, r, c, types[static_cast<std::size_t>(c)]);
                row.push_back(cell);
            }
        }
        return table;
    }

    // `sql` through the simple protocol (text results) and as a prepared
    // statement with binary results; both must give the same cells.
    Table both_formats(const std::string& sql) {
        ResultPtr text(PQexec(conn_, sql.c_str()), &PQclear);
        ResultPtr binary(PQexecParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1), &PQclear);
        Table from_text = convert(text.get());
        Table from_binary = convert(binary.get());
        // Makes sure that the second result really came in binary; otherwise the comparison would
        // only match text against text.
        for (int c = 0; c < PQnfields(binary.get()); ++c) EXPECT_EQ(PQfformat(binary.get(), c), 1);
        EXPECT_EQ(from_text.types, from_binary.types) << sql;
        EXPECT_EQ(from_text.rows, from_binary.rows) << sql;
        // If the two differ, the test has already failed and the binary cells are still returned,
        // so the caller's checks go on.
        return from_binary;
    }

    // One expression's cell, checked in both formats.
    std::string cell_of(const std::string& expression) {
        Table table = both_formats("SELECT " + expression);
        // The placeholder is not a JSON cell that a test expects, so a wrong shape fails the
        // caller's comparison instead of indexing out of range.
        if (table.rows.size() != 1 || table.rows[0].size() != 1) return "<no single cell>";
        return table.rows[0][0];
    }

    static inline test::LocalPostgres* server_ = nullptr;
    PGconn* conn_ = nullptr;
};

struct Expected {
    std::string_view column_type;  // SQL type of the column
    std::string_view literal;      // value stored
    std::string_view type_name;    // the converter's name for it
    std::string_view cell;         // JSON of the cell
};

// One column of every type name the converter knows, and a few it leaves undecoded.
constexpr Expected kEveryType[] = {
    {"bool", "true", "BOOL", "true"},
    {"int2", "-32768", "INT2", "-32768"},
    {"int4", "2147483647", "INT4", "2147483647"},
    {"oid", "4294967295", "OID", "4294967295"},
    {"int8", "-9223372036854775808", "INT8", R"("-9223372036854775808")"},
    {"float4", "1.5", "FLOAT4", "1.5"},
    {"float8", "-2.25e-300", "FLOAT8", "-2.25e-300"},
    {"numeric(12,2)", "1234.5", "NUMERIC", R"("1234.50")"},
    {"date", "'2024-02-29'", "DATE", R"("2024-02-29")"},
    {"time", "'14:05:09.25'", "TIME", R"("14:05:09.250")"},
    {"timestamp", "'2024-03-01 14:05:09.123456'", "TIMESTAMP", R"("2024-03-01 14:05:09.123456")"},
    {"timestamptz", "'2024-03-01 15:05:09+01'", "TIMESTAMPTZ", R"("2024-03-01T14:05:09+00:00")"},
    {"json", R"('{"b": 1, "a": [true, null, "x"]}')", "JSON", R"({"b":1,"a":[true,null,"x"]})"},
    {"jsonb", R"('{"bb": 1, "a": {"c": 2.5}}')", "JSONB", R"({"a":{"c":2.5},"bb":1})"},
    {"uuid", "'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'", "UUID", R"("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")"},
    {"bytea", R"('\x00ff10')", "BYTEA", R"({"__type":"bytes","len":3,"b64":"AP8Q"})"},
    {"int2[]", "'{1,-2}'", "INT2[]", "[1,-2]"},
    {"int4[]", "'{}'", "INT4[]", "[]"},
    {"int8[]", "'{9007199254740991,9007199254740992}'", "INT8[]", R"([9007199254740991,"9007199254740992"])"},
    {"text[]", R"(ARRAY['a b', 'x"y', 'c\d', '', 'NULL', ' pad ', 'é{,}'])", "TEXT[]",
     R"(["a b","x\"y","c\\d","","NULL"," pad ","é{,}"])"},
    {"name[]", "'{pg_class,\"Mixed Case\"}'", "NAME[]", R"(["pg_class","Mixed Case"])"},
    {"char(3)[]", "ARRAY['a']", "BPCHAR[]", R"(["a  "])"},
    {"varchar(10)[]", "'{one,two}'", "VARCHAR[]", R"(["one","two"])"},
    {"text", "E'line\\nbreak \"q\"'", "TEXT", R"("line\nbreak \"q\"")"},
    {"varchar(10)", "'ünï'", "VARCHAR", R"("ünï")"},
    {"char(4)", "'ab'", "BPCHAR", R"("ab  ")"},
    {"name", "'pg_type'", "NAME", R"("pg_type")"},
    {"citext", "'MiXeD'", "CITEXT", R"("MiXeD")"},
    {"mood", "'sad \"really\"'", "MOOD", R"("sad \"really\"")"},
    {"interval", "'1 day'", "INTERVAL", R"({"__undecoded":"INTERVAL"})"},
    {"inet", "'10.0.0.1'", "INET", R"({"__undecoded":"INET"})"},
    {"money", "12.5", "MONEY", R"({"__undecoded":"MONEY"})"},
    {"timetz", "'12:00+02'", "TIMETZ", R"({"__undecoded":"TIMETZ"})"},
    {"bool[]", "'{t}'", "BOOL[]", R"({"__undecoded":"BOOL[]"})"},
    {"\"char\"", "'x'", "CHAR", R"({"__undecoded":"CHAR"})"},
};

TEST_F(PostgresCells, EveryTypeReadsTheSameInBothFormats) {
    exec("BEGIN");  // never committed: the session's end rolls the fixture back
    exec("CREATE EXTENSION citext");
    // The type is created at run time, so its OID has no built-in name and column_type has to ask
    // the catalog. The quotes in the label test JSON escaping.
    exec("CREATE TYPE mood AS ENUM ('happy', 'sad \"really\"')");
    std::string columns, values, nulls;
    for (std::size_t i = 0; i < std::size(kEveryType); ++i) {
        // The first entry gets no separator. For i = 1 the three strings grow by ", c1 int2", ",
        // -32768" and ", NULL".
        const char* sep = i ? ", " : "";
        columns += sep + ("c" + std::to_string(i)) + " " + std::string(kEveryType[i].column_type);
        values += sep + std::string(kEveryType[i].literal);
        nulls += sep + std::string("NULL");
    }
    exec("CREATE TEMP TABLE every_type (" + columns + ")");
    // Two rows: the sample values and then a NULL for every column, so each type is also checked
    // for null.
    exec("INSERT INTO every_type VALUES (" + values + "), (" + nulls + ")");

    Table table = both_formats("SELECT * FROM every_type");
    // These two sizes are asserted because the loop below indexes both rows and the type list by
    // position.
    ASSERT_EQ(table.rows.size(), 2u);
    ASSERT_EQ(table.types.size(), std::size(kEveryType));
    for (std::size_t i = 0; i < std::size(kEveryType); ++i) {
        SCOPED_TRACE(kEveryType[i].column_type);
        EXPECT_EQ(table.types[i], kEveryType[i].type_name);
        EXPECT_EQ(table.rows[0][i], kEveryType[i].cell);
        EXPECT_EQ(table.rows[1][i], "null");
    }
    // A separate query covers the unknown pseudo-type, which a table column cannot have.
    EXPECT_EQ(cell_of("'as typed'::unknown"), R"("as typed")");
}

TEST_F(PostgresCells, NumbersByTheirRules) {
    struct Case {
        std::string_view expression, cell;
    };
    // Floats that JSON cannot express become null, but a numeric NaN or infinity becomes the
    // marker. Numerics are strings and keep their scale: 12.50 stays "12.50". Small ones switch to
    // an exponent: 0.000001 is still plain, while 0.0000001000 has the digits 1000 at scale 10 and
    // gives "1.000E-7". An int8 is a bare number up to 9007199254740991 and a string from
    // 9007199254740992 on.
    const Case cases[] = {
        {"'NaN'::float8", "null"},
        {"'Infinity'::float8", "null"},
        {"'-Infinity'::float8", "null"},
        {"'NaN'::float4", "null"},
        {"0.1::float4", "0.10000000149011612"},
        {"0.1::float8", "0.1"},
        {"3::float8", "3.0"},
        {"9007199254740991::int8", "9007199254740991"},
        {"9007199254740992::int8", R"("9007199254740992")"},
        {"(-9007199254740992)::int8", R"("-9007199254740992")"},
        {"12.50::numeric", R"("12.50")"},
        {"100::numeric", R"("100")"},
        {"0.00::numeric", R"("0.00")"},
        {"(-0.5)::numeric", R"("-0.5")"},
        {"0.000001::numeric", R"("0.000001")"},
        {"0.0000001000::numeric", R"("1.000E-7")"},
        {"(-0.00000000012345)::numeric", R"("-1.2345E-10")"},
        {"1e20::numeric", R"("100000000000000000000")"},
        {"123456789012345678901234567890.000000000000000000000001::numeric",
         R"("123456789012345678901234567890.000000000000000000000001")"},
        {"round(2.5::numeric, 0)", R"("3")"},
        {"'NaN'::numeric", R"({"__undecoded":"NUMERIC"})"},
        {"'Infinity'::numeric", R"({"__undecoded":"NUMERIC"})"},
        {"'-Infinity'::numeric", R"({"__undecoded":"NUMERIC"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        EXPECT_EQ(cell_of(std::string(c.expression)), c.cell);
    }
}

TEST_F(PostgresCells, DatesAndTimesInUtcWithTheirFractions) {
    struct Case {
        std::string_view expression, cell;
    };
    // Instants are moved to UTC: 15:05:09+01 gives 14:05:09. Fractions are written with no digits,
    // three or six, so .12 becomes .120 and .1205 becomes .120500. Years count through zero, which
    // makes 1 BC 0000 and 44 BC -0043, and a five-digit year gets a plus sign. 24:00 and the
    // infinities have no such form and give the marker.
    const Case cases[] = {
        {"'2024-03-01 15:05:09+01'::timestamptz", R"("2024-03-01T14:05:09+00:00")"},
        {"'2024-03-01 15:05:09.12+01'::timestamptz", R"("2024-03-01T14:05:09.120+00:00")"},
        {"'2024-03-01 15:05:09.1205+01'::timestamptz", R"("2024-03-01T14:05:09.120500+00:00")"},
        {"'2024-03-01 00:30:00-05:30'::timestamptz", R"("2024-03-01T06:00:00+00:00")"},
        {"'1999-12-31 23:59:59.999999'::timestamp", R"("1999-12-31 23:59:59.999999")"},
        {"'0044-03-15 12:00:00.5 BC'::timestamp", R"("-0043-03-15 12:00:00.500")"},
        {"'0001-01-01 BC'::date", R"("0000-01-01")"},
        {"'10000-01-01'::date", R"("+10000-01-01")"},
        {"'12:00:00.000001'::time", R"("12:00:00.000001")"},
        {"'00:00'::time", R"("00:00:00")"},
        {"'24:00'::time", R"({"__undecoded":"TIME"})"},
        {"'infinity'::date", R"({"__undecoded":"DATE"})"},
        {"'-infinity'::timestamp", R"({"__undecoded":"TIMESTAMP"})"},
        {"'infinity'::timestamptz", R"({"__undecoded":"TIMESTAMPTZ"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        EXPECT_EQ(cell_of(std::string(c.expression)), c.cell);
    }
}

TEST_F(PostgresCells, InstantsDoNotDependOnTheSessionTimeZone) {
    // The text form carries the session's offset (historic ones in seconds);
    // the cell is the same instant in UTC.
    struct Case {
        std::string_view zone, expression, cell;
    };
    // The zones make the text form differ from the expected cell. In St. John's, 01:00 UTC on
    // 2024-01-01 prints as 21:30 on 2023-12-31 with offset -03:30, so undoing the offset must
    // carry through day, month and year.
    const Case cases[] = {
        {"Asia/Kolkata", "'2024-03-01 14:05:09.25+00'::timestamptz", R"("2024-03-01T14:05:09.250+00:00")"},
        {"America/St_Johns", "'2024-01-01 01:00:00+00'::timestamptz", R"("2024-01-01T01:00:00+00:00")"},
        {"Europe/Amsterdam", "'1850-01-01 00:00:00+00'::timestamptz", R"("1850-01-01T00:00:00+00:00")"},
        {"Europe/Amsterdam", "'0044-03-15 12:00:00+00 BC'::timestamptz", R"("-0043-03-15T12:00:00+00:00")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        // The setting stays for the session, so each case sets its own zone before its expression
        // is read.
        exec("SET TimeZone = '" + std::string(c.zone) + "'");
        EXPECT_EQ(cell_of(std::string(c.expression)), c.cell);
    }
}

TEST_F(PostgresCells, ByteaIsAlwaysTaggedInEitherTextOutput) {
    // The setting changes only how the server writes bytea as text, so the cell must be the same
    // under both.
    for (std::string_view output : {"hex", "escape"}) {
        SCOPED_TRACE(output);
        exec("SET bytea_output = " + std::string(output));
        EXPECT_EQ(cell_of("'hello'::bytea"), R"({"__type":"bytes","len":5,"b64":"aGVsbG8="})");
        // These four bytes are hard for the escape form, which writes 00 and ff as octal and
        // doubles the backslash 5c. In base64 the first three give AFwn and the last gives /w==.
        EXPECT_EQ(cell_of(R"('\x005c27ff'::bytea)"), R"({"__type":"bytes","len":4,"b64":"AFwn/w=="})");
        EXPECT_EQ(cell_of("''::bytea"), R"({"__type":"bytes","len":0,"b64":""})");
    }
}

TEST_F(PostgresCells, UndecodedTypesStillGiveNullForNull) {
    // The NULL row stands between two undecoded ones, so a cell's null must be tested for every
    // row and before its type is considered.
    Table table = both_formats(
        "SELECT v, a FROM (VALUES (interval '1 day', ARRAY[1, NULL]::int4[]), (NULL, NULL),"
        " (interval '2 hours', ARRAY[NULL, 2]::int4[])) AS t(v, a)");
    // A NULL cell is null, but a NULL inside an array makes the whole array undecoded.
    const std::vector<std::vector<std::string>> expected = {
        {R"({"__undecoded":"INTERVAL"})", R"({"__undecoded":"INT4[]"})"},
        {"null", "null"},
        {R"({"__undecoded":"INTERVAL"})", R"({"__undecoded":"INT4[]"})"},
    };
    EXPECT_EQ(table.rows, expected);
}

TEST_F(PostgresCells, ArraysWithNullsOrMoreDimensionsAreUndecoded) {
    struct Case {
        std::string_view expression, cell;
    };
    // Only one-dimensional arrays without NULL elements become JSON arrays. The index range in
    // '[0:2]={7,8,9}' is dropped because JSON arrays have no lower bound, and an empty array gives
    // [].
    const Case cases[] = {
        {"ARRAY['a', NULL]::text[]", R"({"__undecoded":"TEXT[]"})"},
        {"ARRAY[NULL]::int8[]", R"({"__undecoded":"INT8[]"})"},
        {"'{{1,2},{3,4}}'::int4[]", R"({"__undecoded":"INT4[]"})"},
        {"'[0:2]={7,8,9}'::int2[]", "[7,8,9]"},
        {"'{}'::varchar[]", "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        EXPECT_EQ(cell_of(std::string(c.expression)), c.cell);
    }
}

TEST_F(PostgresCells, TextFormsOutsideIsoDatesAreUndecodedNotMisread) {
    // A script may change DateStyle; a text it does not write as ISO is not guessed at.
    exec("SET DateStyle = 'German'");
    // Asked for as text only, since DateStyle does not affect binary dates and both_formats would
    // see two different cells. In this style the date reads 01.03.2024.
    ResultPtr result(PQexec(conn_, "SELECT '2024-03-01'::date"), &PQclear);
    Table table = convert(result.get());
    ASSERT_EQ(table.rows.size(), 1u);
    EXPECT_EQ(table.rows[0][0], R"({"__undecoded":"DATE"})");
}

TEST_F(PostgresCells, BuiltinNamesMatchTheServerCatalog) {
    // Builds the expected names in SQL: a type whose name starts with an underscore and has an
    // element type is named after that element plus "[]". The backslash keeps LIKE from treating
    // the underscore as a wildcard. The left join keeps types without an element type, and
    // coalesce gives them a value, since a comparison with NULL would drop them. Composite types
    // and arrays of them are left out.
    ResultPtr result(PQexec(conn_,
                            "SELECT t.oid, CASE WHEN t.typname LIKE '\\_%' AND t.typelem <> 0"
                            " THEN upper(e.typname) || '[]' ELSE upper(t.typname) END"
                            " FROM pg_type t LEFT JOIN pg_type e ON e.oid = t.typelem"
                            " WHERE t.oid < 10000 AND t.typtype <> 'c' AND coalesce(e.typtype, 'b') <> 'c'"),
                     &PQclear);
    ASSERT_EQ(PQresultStatus(result.get()), PGRES_TUPLES_OK) << PQerrorMessage(conn_);
    // Without a minimum, an empty catalog result would let the loop below pass without checking a
    // name.
    ASSERT_GT(PQntuples(result.get()), 100);
    for (int r = 0; r < PQntuples(result.get()); ++r) {
        Oid oid = static_cast<Oid>(std::stoul(PQgetvalue(result.get(), r, 0)));
        EXPECT_EQ(builtin_type_name(oid), std::optional<std::string>(PQgetvalue(result.get(), r, 1))) << oid;
    }
}

// Values no server sends: a damaged or unexpected cell is the marker, never a crash.
TEST(PostgresCellValues, MalformedValuesGiveTheMarker) {
    struct Case {
        std::string_view type;
        int format;  // 0 text, 1 binary
        std::string_view bytes, cell;
    };
    using namespace std::string_view_literals;
    // Each damaged value breaks one rule of its type: a 4-byte integer has only three bytes, 40000
    // exceeds the int2 maximum of 32767, and 2023 has no 29 February. The sv suffix keeps the zero
    // bytes, where a view made from a plain literal would stop at the first. The last row is a
    // good value, which shows that results built by hand can convert.
    const Case cases[] = {
        {"INT4", 1, "\x00\x00\x01"sv, R"({"__undecoded":"INT4"})"},
        {"INT4", 0, "12x", R"({"__undecoded":"INT4"})"},
        {"INT2", 0, "40000", R"({"__undecoded":"INT2"})"},
        {"BOOL", 0, "yes", R"({"__undecoded":"BOOL"})"},
        {"NUMERIC", 1, "\x00\x01\x00\x00\x00\x00\x27\x10"sv, R"({"__undecoded":"NUMERIC"})"},  // digit 10000
        {"NUMERIC", 0, "1.", R"({"__undecoded":"NUMERIC"})"},
        {"DATE", 0, "2023-02-29", R"({"__undecoded":"DATE"})"},
        {"TIMESTAMPTZ", 0, "2024-03-01 14:05:09", R"({"__undecoded":"TIMESTAMPTZ"})"},
        {"JSONB", 1, "\x02{}"sv, R"({"__undecoded":"JSONB"})"},
        {"JSON", 0, "{\"a\":", R"({"__undecoded":"JSON"})"},
        {"UUID", 0, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a1", R"({"__undecoded":"UUID"})"},
        {"BYTEA", 0, "\\x0", R"({"__undecoded":"BYTEA"})"},
        {"BYTEA", 0, "\\9", R"({"__undecoded":"BYTEA"})"},
        {"TEXT", 0, "\xff", R"({"__undecoded":"TEXT"})"},
        {"TEXT[]", 0, "{a,\"b}", R"({"__undecoded":"TEXT[]"})"},
        {"INT4[]", 1, "\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x19\x00\x00\x00\x00\x00\x00\x00\x01"sv,
         R"({"__undecoded":"INT4[]"})"},  // elements of TEXT
        {"TEXT", 0, "plain", R"("plain")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.format));
        // libpq accepts a null connection here and makes an empty result, so a value can be
        // planted without a server.
        ResultPtr result(PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK), &PQclear);
        PGresAttDesc column{};
        // The libpq struct wants a non-const pointer, but PQsetResultAttrs copies the name and
        // does not write to it.
        column.name = const_cast<char*>("v");
        column.format = c.format;
        ASSERT_TRUE(PQsetResultAttrs(result.get(), 1, &column));
        // Row 0 does not exist yet, and setting a value one past the last row appends it. The
        // explicit length carries zero bytes along.
        ASSERT_TRUE(
            PQsetvalue(result.get(), 0, 0, const_cast<char*>(c.bytes.data()), static_cast<int>(c.bytes.size())));
        std::string out;
        postgres_cell_to_json(out, result.get(), 0, 0, ColumnType{std::string(c.type)});
        EXPECT_EQ(out, c.cell);
    }
}

TEST(PostgresTypeNames, UnknownOidsAreLeftToTheCatalog) {
    // 1007 is the fixed OID of the int4 array type. 0 is the invalid OID, and 16384 is where
    // PostgreSQL starts numbering user-created objects, so neither can have a built-in name.
    EXPECT_EQ(builtin_type_name(1007), "INT4[]");
    EXPECT_EQ(builtin_type_name(0), std::nullopt);
    EXPECT_EQ(builtin_type_name(16384), std::nullopt);
}

}  // namespace
}  // namespace zolvet::db_postgres
