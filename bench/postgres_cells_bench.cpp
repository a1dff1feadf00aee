// The Postgres cell converter alone: 1,000,000 rows (int, text of about 20
// characters, timestamp, numeric(12,2), bool) fetched once from a private
// cluster (started from tests/support) in text and in binary form, then
// turned into JSON rows; prints the median of each and the time psql takes
// to fetch and print the same rows as CSV, for scale.
//
// usage: postgres_cells_bench [rows] [rounds]
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "db/postgres/cells.h"
#include "support/local_postgres.h"

using namespace zolvet;
using Clock = std::chrono::steady_clock;

namespace {

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Compares the cost of turning libpq results into JSON for both wire formats. The query runs twice
// over one connection and both results stay in memory, so the timed conversions involve no server
// work. Each timing goes through median_ms, which sorts the samples and returns the one at size/2:
// the third of five, or the upper middle one of an even count. It needs at least one run, as an
// empty list has no such element.
template <class F>
double median_ms(int runs, F&& work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Column types are looked up once before the rows, since they are the same for every row of a
// result. The returned size adds up the row arrays alone, with no separators between rows.
std::size_t convert(const PGresult* result) {
    std::vector<db_postgres::ColumnType> types;
    for (int c = 0; c < PQnfields(result); ++c) {
        types.push_back({db_postgres::builtin_type_name(PQftype(result, c)).value_or("?")});
    }
    // One buffer serves all rows: clearing it per row lets its storage be reused, which keeps
    // allocation out of most of the measurement.
    std::string out;
    std::size_t bytes = 0;
    for (int r = 0; r < PQntuples(result); ++r) {
        out.clear();
        out.push_back('[');
        for (int c = 0; c < PQnfields(result); ++c) {
            if (c) out.push_back(',');
            db_postgres::postgres_cell_to_json(out, result, r, c, types[static_cast<std::size_t>(c)]);
        }
        out.push_back(']');
        bytes += out.size();
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    const long rows = argc > 1 ? std::atol(argv[1]) : 1'000'000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    test::LocalPostgres server;
    PGconn* conn = PQconnectdb(server.conninfo().c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        std::fprintf(stderr, "%s", PQerrorMessage(conn));
        return 1;
    }
    // Row 42 becomes 42, 'row number 000000042' (11 + 9 = 20 characters), 2024-01-01 00:00:42,
    // 52.50 and true. The text must stay free of double quotes, dollar signs and backticks,
    // because it is also placed inside a double-quoted shell argument below.
    const std::string sql =
        "SELECT i, 'row number ' || lpad(i::text, 9, '0'), timestamp '2024-01-01' + i * interval '1 second',"
        " (i * 1.25)::numeric(12,2), i % 2 = 0 FROM generate_series(1, " +
        std::to_string(rows) + ") AS i";
    ResultPtr text(PQexec(conn, sql.c_str()), &PQclear);
    // The final 1 asks for every column in binary; PQexec has no such parameter and returns this
    // SELECT as text.
    ResultPtr binary(PQexecParams(conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1), &PQclear);
    if (PQresultStatus(text.get()) != PGRES_TUPLES_OK || PQresultStatus(binary.get()) != PGRES_TUPLES_OK) {
        std::fprintf(stderr, "%s", PQerrorMessage(conn));
        return 1;
    }
    std::size_t text_bytes = 0, binary_bytes = 0;
    double text_ms = median_ms(rounds, [&] { text_bytes = convert(text.get()); });
    double binary_ms = median_ms(rounds, [&] { binary_bytes = convert(binary.get()); });
    // -X skips the user's psqlrc, whose settings could change the output or the time.
    const std::string psql = "psql -X -q --csv -d '" + server.conninfo() + "' -c \"" + sql + "\" > /dev/null";
    // These rounds also pay for process start, connecting and running the query, which the
    // conversion figures leave out.
    double psql_ms = median_ms(rounds, [&] {
        if (std::system(psql.c_str()) != 0) std::fprintf(stderr, "psql failed\n");
    });
    PQfinish(conn);
    std::printf("%ld rows, median of %d\n", rows, rounds);
    std::printf("convert text results:   %8.1f ms (%zu bytes of JSON)\n", text_ms, text_bytes);
    std::printf("convert binary results: %8.1f ms (%zu bytes of JSON)\n", binary_ms, binary_bytes);
    std::printf("psql --csv, whole query: %7.1f ms\n", psql_ms);
    return 0;
}
