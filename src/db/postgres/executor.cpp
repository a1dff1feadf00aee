/*
 * Runs SQL on a pooled libpq connection and turns the streamed answer into records. The functions
 * that run a caller's SQL hold a RunConnection for the whole call; its destructor decides whether
 * the connection can serve again, and the RunState shared with the waiting command lets that
 * command cut the socket while the work is blocked. Rows go from read_stream through take_rows
 * into a ResultSet, finish_rows converts those still waiting for a type, and to_record builds the
 * record. finish_rows, finish_call and describe send queries of their own, so they must come after
 * read_stream has drained the connection.
 */
#include "db/postgres/executor.h"

#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "core/c_text.h"
#include "core/error.h"
#include "core/log.h"
#include "core/utf8.h"
#include "core/white_space.h"
#include "db/common/cells.h"
#include "db/common/pool_registry.h"
#include "db/common/run_steps.h"
#include "db/postgres/cells.h"
#include "db/postgres/connection.h"

namespace zolvet::db_postgres {
namespace {

using db_common::QueryResult;

// PQsendQuery, which scripts go through, takes a text and nothing else, so bound values would have
// nowhere to go.
constexpr std::string_view kMultiWithParams = "multiStatement queries do not accept bound parameters";
constexpr std::string_view kEndedInTransaction = "the call ended inside a transaction: its changes were rolled back";
// A longer wait is only logged; it does not fail the run.
constexpr std::chrono::seconds kSlowAcquire{2};
constexpr std::string_view kNoCopy = "error communicating with database: COPY is not supported by this client";

// Type OIDs of the declared parameter types.
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt4Oid = 23;
constexpr Oid kTextOid = 25;
constexpr Oid kFloat8Oid = 701;

using SharedResult = std::shared_ptr<PGresult>;
// Shared ownership lets rows in ResultSet::pending keep their result alive after the reading loop
// has moved on. PQclear accepts null, so a null result from libpq needs no check here.
SharedResult share(PGresult* result) { return SharedResult(result, PQclear); }

// The pooled connection of one run. Work whose command has gone, and a
// connection left inside a transaction or broken off mid-result, is closed
// rather than handed out again.
class RunConnection {
public:
    // Takes the lease already held in the state, or else waits for one from the pool. Throws when
    // the pool is missing or the command has already given up.
    RunConnection(const std::string& extension_id, const std::string& conn_id, std::shared_ptr<RunState> state)
        : state_(std::move(state)) {
        const auto asked = db_common::PoolClock::now();
        if (!db_common::take_run_connection(state_.get(), lease_)) {
            const std::string key = db_common::connection_key(extension_id, conn_id);
            auto pool = postgres_pools().lookup(key);
            if (!pool) throw Error(postgres_pools().missing_text(key));
            lease_ = (*pool)->acquire();
        }
        const auto waited = db_common::PoolClock::now() - asked;
        if (waited > kSlowAcquire) {
            log::warn("zolvet::db_postgres", "acquiring a connection took {} ms",
                      std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
        }
        if (state_) {
            // The abandoned check and the publishing of the socket share one lock, so abandon()
            // either is noticed here or finds a socket to shut down. Split in two, an abandon()
            // between them would leave the run going.
            std::lock_guard<std::mutex> lock(state_->mu);
            if (state_->abandoned) {
                // A constructor that throws gets no destructor call, so the decision made in
                // ~RunConnection has to be made by hand here.
                lease_.discard();
                throw Error("abandoned");
            }
            state_->active_socket = PQsocket(conn());
        }
        lease_->begin_call();
    }
    RunConnection(const RunConnection&) = delete;
    RunConnection& operator=(const RunConnection&) = delete;
    ~RunConnection() {
        // The running-query entry goes before the connection does.
        bool abandoned = false;
        if (state_) {
            std::lock_guard<std::mutex> lock(state_->mu);
            state_->running.reset();
            // Withdrawn under the lock while the lease is still ours. Otherwise a late abandon()
            // could shut down a socket that already serves another run.
            state_->active_socket = -1;
            abandoned = state_->abandoned;
        }
        // Reset explicitly because members are destroyed only after this body, which would be
        // later than the discard below.
        detached_.reset();
        if (abandoned || failed_ || !lease_->reusable()) lease_.discard();
    }

    PGconn* conn() const { return lease_->handle(); }
    TypeCache& types() const { return lease_->types(); }
    // Nothing is closed yet: the flag stays set until the destructor reads it, so the connection
    // remains usable for error texts and a ROLLBACK.
    void mark_failed() { failed_ = true; }
    // Called when the call's statements are done, before it answers. A
    // transaction begun and not committed ends at the hand-back, which
    // closes the connection and so rolls it back: the call must not answer
    // its writes as saved. The server assigns a transaction id at the first
    // write, so one without an id changed nothing and loses nothing.
    void finish_call() const {
        // libpq keeps this status locally, so a call that ends outside a transaction costs no
        // extra round trip.
        if (PQtransactionStatus(conn()) != PQTRANS_INTRANS) return;
        auto result = share(PQexec(conn(), "SELECT txid_current_if_assigned() IS NULL"));
        // After "BEGIN; SELECT 1" the id is NULL, the answer is "t" and the call passes; after
        // "BEGIN; INSERT ..." that inserts a row it is "f" and the call throws. A check that
        // itself fails counts as changed.
        const bool unchanged = PQresultStatus(result.get()) == PGRES_TUPLES_OK && PQntuples(result.get()) == 1 &&
                               std::string_view(PQgetvalue(result.get(), 0, 0)) == "t";
        if (!unchanged) throw Error(std::string(kEndedInTransaction));
    }

    // Learns the server process of this connection and registers the run under the query key.
    void register_running(const std::string& extension_id, const std::string& conn_id,
                          const std::optional<std::string>& query_id) {
        auto key = db_common::query_key(extension_id, query_id);
        // Without a key nothing could look the run up, so the query for the process id is saved
        // too.
        if (!key) return;
        std::int64_t pid = backend_pid();
        db_common::keep_running_query(state_.get(), detached_,
                                      db_common::register_running_query(*key, conn_id, pid));
    }

private:
    // Needs an idle connection, which is why registering comes before the caller's SQL is sent.
    std::int64_t backend_pid() {
        auto result = share(PQexec(conn(), "SELECT pg_backend_pid()"));
        if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) throw Error(statement_error(conn(), result.get()));
        std::int32_t pid = 0;
        // A missing row becomes an empty text, which from_chars rejects, so it ends in the same
        // error as an unreadable number.
        const char* text = PQntuples(result.get()) == 1 ? PQgetvalue(result.get(), 0, 0) : "";
        if (std::from_chars(text, text + std::strlen(text), pid).ec != std::errc{}) {
            throw Error("could not read the backend process id");
        }
        return pid;
    }

    std::shared_ptr<RunState> state_;
    PostgresPool::Lease lease_;
    std::optional<db_common::RunningQueryGuard> detached_;
    bool failed_ = false;
};

// The parameters of one statement in libpq's parallel arrays.
struct BoundParams {
    // Owns the bytes that values points into. It is filled completely before the first pointer is
    // taken and must not change afterwards.
    std::vector<BoundParam> params;
    std::vector<Oid> types;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;

    // Index i of each array describes parameter $i+1. For the JSON values 7 and null the arrays
    // become types {20, 25}, values {"7", nullptr}, lengths {1, 0} and formats {0, 0}.
    explicit BoundParams(const std::vector<Json>& json) {
        params.reserve(json.size());
        for (const auto& value : json) params.push_back(bind_param(value));
        for (const auto& p : params) {
            types.push_back(p.type);
            // libpq reads a text-format value to its NUL whatever its length says.
            values.push_back(!p.value ? nullptr : p.binary ? p.value->data() : c_text(*p.value, "query parameter"));
            lengths.push_back(p.value ? static_cast<int>(p.value->size()) : 0);
            formats.push_back(p.binary ? 1 : 0);
        }
    }
    int count() const { return static_cast<int>(params.size()); }
};

// Reads the count from the command tag: "INSERT 0 3" gives 3 and "SELECT 5" gives 5. Commands
// without a count, such as CREATE TABLE, have an empty text here and give 0.
std::uint64_t row_count(const PGresult* result) {
    const char* text = PQcmdTuples(const_cast<PGresult*>(result));
    std::uint64_t count = 0;
    if (text && *text) std::from_chars(text, text + std::strlen(text), count);
    return count;
}

// One result set while it streams in. Until the column types are known (a
// type only pg_type can name is looked up once the stream has ended), kept
// rows wait as the server's results.
struct ResultSet {
    // Filled from the first result that carries a row, so an empty list also tells the callers
    // that no row has arrived.
    std::vector<std::string> columns;
    std::vector<ColumnType> types;
    bool types_known = false;
    // The result whose column descriptions finish_rows resolves; set only when the cache did not
    // know the types.
    SharedResult type_source;
    // Each entry is a result and the row's index in it; the shared pointer keeps the cells
    // readable until they are converted.
    std::vector<std::pair<SharedResult, int>> pending;
    db_common::RowBuffer rows;
    // Counts written and pending rows alike, so the limit holds whichever way a row goes.
    std::size_t kept = 0;
    bool truncated = false;
};

// Appends one row as a JSON array, with a comma before each cell but the first. The cell count
// comes from types, so they must be resolved first: an empty list would write "[]" whatever the
// row holds.
void write_row(db_common::RowBuffer& rows, const PGresult* result, int row, const std::vector<ColumnType>& types) {
    std::string& out = rows.open_row();
    out.push_back('[');
    for (int col = 0; col < static_cast<int>(types.size()); ++col) {
        if (col) out.push_back(',');
        postgres_cell_to_json(out, result, row, col, types[col]);
    }
    out.push_back(']');
    rows.close_row();
}

void take_rows(TypeCache& cache, ResultSet& set, const SharedResult& result, std::optional<std::uint32_t> max_rows) {
    const int count = PQntuples(result.get());
    // In single-row mode each result set ends with a result of zero rows. A set that had no rows
    // at all therefore leaves columns empty, and its names can only come from describe.
    if (count == 0) return;
    if (set.columns.empty()) {
        for (int i = 0; i < PQnfields(result.get()); ++i) set.columns.push_back(utf8_lossy(PQfname(result.get(), i)));
        // Only the cache can be asked at this point: the connection is in the middle of a result
        // stream and cannot take a lookup query.
        set.types_known = cache.known(result.get(), set.types);
        if (!set.types_known) set.type_source = result;
    }
    for (int row = 0; row < count; ++row) {
        // With max_rows 2 and three rows, the first two are kept and the third sets truncated; a
        // set of exactly two is not truncated. Surplus rows are still received, because the stream
        // has to be read to its end.
        if (max_rows && set.kept >= *max_rows) {
            set.truncated = true;
            continue;
        }
        ++set.kept;
        if (set.types_known) {
            write_row(set.rows, result.get(), row, set.types);
        } else {
            set.pending.emplace_back(result, row);
        }
    }
}

// Converts the rows that waited for their types; the connection is idle.
void finish_rows(PGconn* conn, TypeCache& cache, ResultSet& set) {
    // Nothing is pending when the types were known from the start or no row was kept, and then no
    // lookup is sent.
    if (set.pending.empty()) return;
    // One lookup serves the whole set, since its rows share the same columns.
    cache.resolve(conn, set.type_source.get(), set.types);
    for (const auto& [result, row] : set.pending) write_row(set.rows, result.get(), row, set.types);
    set.pending.clear();
    set.type_source.reset();
}

// Reads every result of the query just sent, handing rows and statement
// completions on in order. The first error is thrown once the stream is
// drained, so the connection is idle again (or marked broken).
void read_stream(RunConnection& run, const std::function<void(const SharedResult&)>& on_rows,
                 const std::function<void(std::uint64_t)>& on_done) {
    PGconn* conn = run.conn();
    std::optional<std::string> error;
    try {
        // libpq returns null once the command is finished, and until then the connection cannot
        // take another one.
        while (PGresult* raw = PQgetResult(conn)) {
            SharedResult result = share(raw);
            const ExecStatusType status = PQresultStatus(raw);
            // During a COPY libpq can hand out the same COPY status again and again, so the loop
            // has to be left here. That leaves the stream undrained, hence the failed mark.
            if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
                run.mark_failed();
                if (!error) error = std::string(kNoCopy);
                break;
            }
            // After an error the remaining results are read only to drain them; neither callback
            // sees them.
            if (error) continue;
            switch (status) {
                // One row, with more to come: the statement's completion arrives later as
                // PGRES_TUPLES_OK, which in this mode carries the count but no rows.
                case PGRES_SINGLE_TUPLE: on_rows(result); break;
                case PGRES_TUPLES_OK:
                    on_rows(result);
                    on_done(row_count(raw));
                    break;
                case PGRES_COMMAND_OK: on_done(row_count(raw)); break;
                // Neither callback runs, so a text without any statement adds no completion and no
                // record.
                case PGRES_EMPTY_QUERY: break;
                default: error = statement_error(conn, raw); break;
            }
        }
    } catch (...) {
        // A callback threw with results still unread, so the connection is not idle and must not
        // go back to the pool.
        run.mark_failed();
        throw;
    }
    // Also the path after abandon(): the socket is shut down, libpq reports the loss as an error
    // result and the connection is bad by now.
    if (PQstatus(conn) != CONNECTION_OK) run.mark_failed();
    if (error) throw Error(std::move(*error));
}

// Rows come one result each: nothing holds a whole result set in the
// client's buffers, and rows over the limit are dropped as they arrive.
void send_text(RunConnection& run, const std::string& sql) {
    // Only sends; the caller must follow with read_stream before using the connection for anything
    // else.
    if (!PQsendQuery(run.conn(), c_text(sql, "SQL"))) {
        run.mark_failed();
        throw Error(statement_error(run.conn(), nullptr));
    }
    // libpq accepts this only between the send and the first PQgetResult.
    PQsetSingleRowMode(run.conn());
}

// The result columns of `sql` without running it; empty when it cannot be prepared.
std::vector<std::string> describe(PGconn* conn, const std::string& sql, const std::vector<Oid>& types) {
    // The unnamed statement is replaced by the next one prepared, so nothing has to be
    // deallocated. A text with several statements cannot be prepared and yields no names; a
    // failure is not thrown because the query itself has already succeeded.
    auto prepared = share(PQprepare(conn, "", c_text(sql, "SQL"), static_cast<int>(types.size()), types.data()));
    if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) return {};
    auto described = share(PQdescribePrepared(conn, ""));
    if (PQresultStatus(described.get()) != PGRES_COMMAND_OK) return {};
    std::vector<std::string> names;
    for (int i = 0; i < PQnfields(described.get()); ++i) names.push_back(utf8_lossy(PQfname(described.get(), i)));
    return names;
}

// Carries over only converted rows: any still in pending would be lost, so finish_rows has to run
// first.
QueryResult to_record(ResultSet&& set, std::uint64_t affected) {
    QueryResult out;
    out.columns = std::move(set.columns);
    out.rows = std::move(set.rows);
    out.affected_rows = affected;
    out.truncated = set.truncated;
    return out;
}

QueryResult run_prepared(RunConnection& run, const PostgresRunRequest& request) {
    PGconn* conn = run.conn();
    BoundParams bound(request.params);
    // Binary results: the converter reads each type's own wire form.
    if (!PQsendQueryParams(conn, c_text(request.sql, "SQL"), bound.count(), bound.types.data(), bound.values.data(),
                           bound.lengths.data(), bound.formats.data(), 1)) {
        run.mark_failed();
        throw Error(statement_error(conn, nullptr));
    }
    PQsetSingleRowMode(conn);  // as for plain texts
    ResultSet set;
    // Counts every row the server reports, not just those kept: a SELECT of 250 rows with max_rows
    // 100 gives 100 rows, 250 affected and truncated set.
    std::uint64_t affected = 0;
    read_stream(
        run, [&](const SharedResult& r) { take_rows(run.types(), set, r, request.max_rows); },
        [&](std::uint64_t n) { affected += n; });
    finish_rows(conn, run.types(), set);
    // No row came, so the names are asked for separately, with the same declared types so that the
    // parameters resolve as they did in the run.
    if (set.columns.empty()) set.columns = describe(conn, request.sql, bound.types);
    return to_record(std::move(set), affected);
}

// Folds a whole script into one record: the rows of the last set that had any, and the counts of
// all statements. An INSERT of 3 rows followed by a SELECT of 2 gives the two selected rows and 5
// affected.
QueryResult run_script(RunConnection& run, const PostgresRunRequest& request) {
    send_text(run, request.sql);
    ResultSet current;
    ResultSet last;
    std::uint64_t affected = 0;
    bool truncated = false;
    auto close_current = [&] {
        truncated = truncated || current.truncated;
        // A statement without rows does not replace last, so a closing UPDATE keeps the rows of
        // the SELECT before it.
        if (!current.columns.empty()) last = std::move(current);
        // Moving leaves kept and truncated at their old values; without a fresh set the next
        // statement would start with part of its limit used up.
        current = ResultSet{};
    };
    read_stream(
        run, [&](const SharedResult& r) { take_rows(run.types(), current, r, request.max_rows); },
        [&](std::uint64_t n) {
            affected += n;
            close_current();
        });
    close_current();
    // Sets that were replaced are never converted, so their unknown types cost no lookup.
    finish_rows(run.conn(), run.types(), last);
    // Before the describe, whose failed prepare would abort an open transaction.
    run.finish_call();
    if (last.columns.empty()) last.columns = describe(run.conn(), request.sql, {});
    QueryResult out = to_record(std::move(last), affected);
    // Overrides the last set's own flag: a cut in any earlier set counts as well.
    out.truncated = truncated;
    return out;
}

}  // namespace

// Uses shutdown rather than close because the descriptor belongs to libpq, and a closed number
// could be reused by another socket. If the work holds no connection yet, the flag alone stops it:
// the RunConnection constructor sees it and throws.
void RunState::abandon() {
    std::lock_guard<std::mutex> lock(mu);
    abandoned = true;
    running.reset();
    // The work then fails on its next read or write and closes the connection.
    if (active_socket >= 0) ::shutdown(active_socket, SHUT_RDWR);
}

// The order of the tests matters: is_number_integer is also true for unsigned values, so those are
// handled first. SQL NULL is a value left at nullopt.
BoundParam bind_param(const Json& value) {
    BoundParam out;
    if (value.is_null()) {
        out.type = kTextOid;
    } else if (value.is_boolean()) {
        out.type = kBoolOid;
        out.value = value.get<bool>() ? "t" : "f";
    } else if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        // 9223372036854775807 still fits int8. One more does not, and goes as float8
        // "9.223372036854776e+18", rounded to a double's precision.
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            out.type = kInt8Oid;
            out.value = std::to_string(n);
        } else {
            out.type = kFloat8Oid;
            out.value = fmt::format("{}", static_cast<double>(n));
        }
    } else if (value.is_number_integer()) {
        out.type = kInt8Oid;
        out.value = std::to_string(value.get<std::int64_t>());
    } else if (value.is_number_float()) {
        out.type = kFloat8Oid;
        // fmt writes the shortest text that reads back as the same double, so 0.1 is sent as
        // "0.1".
        out.value = fmt::format("{}", value.get<double>());
    } else if (value.is_string()) {
        out.type = kTextOid;
        out.value = value.get<std::string>();
    } else if (auto bytes = db_common::decode_bytes_param(value)) {
        // Sent raw with its length, so zero bytes pass and no escaping is needed.
        out.type = kByteaOid;
        out.value = std::move(*bytes);
        out.binary = true;
    } else {
        // Arrays and other objects travel as their JSON text, declared as text.
        out.type = kTextOid;
        out.value = to_compact(value);
    }
    return out;
}

QueryResult postgres_query_executor(const PostgresRunRequest& request) {
    // Refused before a connection is taken, so a bad request does not wait for the pool.
    if (request.multi_statement && !request.params.empty()) throw Error(std::string(kMultiWithParams));
    RunConnection run(request.extension_id, request.conn_id, request.state);
    // Registered before the SQL is sent, so a cancel can find the run from its first moment.
    run.register_running(request.extension_id, request.conn_id, request.query_id);
    if (request.multi_statement) return run_script(run, request);
    QueryResult result = run_prepared(run, request);
    // run_script makes this check itself; here it comes before the return, so a result with
    // unsaved writes is never handed out.
    run.finish_call();
    return result;
}

std::vector<QueryResult> postgres_run_on_session(const PostgresMultiRequest& request) {
    std::vector<QueryResult> records;
    if (!request.params.empty()) {
        PostgresRunRequest single{request.extension_id, request.conn_id, request.sql, request.params,
                                  request.query_id,     request.max_rows, false,      request.state};
        records.push_back(postgres_query_executor(single));
        return records;
    }
    // Both texts before either runs: a refused query must not leave its context's changes behind.
    refuse_nul(request.sql, "SQL");
    if (request.context_sql) refuse_nul(*request.context_sql, "SQL");
    RunConnection run(request.extension_id, request.conn_id, request.state);
    run.register_running(request.extension_id, request.conn_id, request.query_id);
    // Runs on the same connection, so session settings made here apply to the main text. Its rows
    // are dropped, but its error is thrown and the main text is then not sent.
    if (request.context_sql && !trim_white_space(*request.context_sql).empty()) {
        send_text(run, *request.context_sql);
        read_stream(run, [](const SharedResult&) {}, [](std::uint64_t) {});
    }
    send_text(run, request.sql);
    // Sets are collected first and converted later, because a type lookup needs the stream to be
    // over.
    std::vector<std::pair<ResultSet, std::uint64_t>> finished;
    ResultSet current;
    read_stream(
        run, [&](const SharedResult& r) { take_rows(run.types(), current, r, request.max_rows); },
        [&](std::uint64_t n) {
            // Every completion becomes a record, rows or not: an UPDATE of 4 rows gives one
            // without columns and with 4 affected. The row limit starts anew for each set.
            finished.emplace_back(std::move(current), n);
            current = ResultSet{};
        });
    // A result set that no completion closed still counts.
    if (!current.columns.empty() || current.kept > 0) finished.emplace_back(std::move(current), 0);
    for (auto& [set, count] : finished) {
        finish_rows(run.conn(), run.types(), set);
        records.push_back(to_record(std::move(set), count));
    }
    run.finish_call();
    // Only a single record is worth describing: a text of several statements cannot be prepared.
    if (records.size() == 1 && records[0].columns.empty() && records[0].rows.empty()) {
        records[0].columns = describe(run.conn(), request.sql, {});
    }
    return records;
}

std::uint64_t postgres_execute_batch(const std::string& extension_id, const std::string& conn_id,
                                     const std::vector<db_common::BatchStatement>& statements,
                                  std::shared_ptr<RunState> state) {
    // The batch is not registered under a query key, so what stops it early is the state's
    // abandon().
    for (const auto& item : statements) refuse_nul(item.sql, "SQL");  // every statement before any runs
    RunConnection run(extension_id, conn_id, std::move(state));
    PGconn* conn = run.conn();
    auto exec = [&](const char* sql) {
        auto result = share(PQexec(conn, sql));
        if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) throw Error(statement_error(conn, result.get()));
    };
    // Outside the try block: if BEGIN fails there is no transaction to roll back.
    exec("BEGIN");
    std::uint64_t total = 0;
    try {
        for (const auto& item : statements) {
            BoundParams bound(item.params);
            auto result = share(PQexecParams(conn, c_text(item.sql, "SQL"), bound.count(), bound.types.data(),
                                             bound.values.data(), bound.lengths.data(), bound.formats.data(), 0));
            switch (PQresultStatus(result.get())) {
                case PGRES_COMMAND_OK:
                // Rows a statement returns are ignored, but their number is added: an UPDATE of 2
                // and a SELECT of 3 total 5.
                case PGRES_TUPLES_OK: total += row_count(result.get()); break;
                case PGRES_EMPTY_QUERY: break;
                case PGRES_COPY_IN:
                case PGRES_COPY_OUT:
                // The connection is still in COPY mode, so it is closed whatever the ROLLBACK
                // below reports.
                case PGRES_COPY_BOTH: run.mark_failed(); throw Error(std::string(kNoCopy));
                default: throw Error(statement_error(conn, result.get()));
            }
        }
        // Inside the try block because COMMIT can fail too, for example on a deferred constraint.
        exec("COMMIT");
    } catch (...) {
        // The connection must not serve other work inside this transaction.
        auto rolled = share(PQexec(conn, "ROLLBACK"));
        // If the ROLLBACK fails, closing the connection makes the server end the transaction. The
        // caller still gets the first error, not this one.
        if (PQresultStatus(rolled.get()) != PGRES_COMMAND_OK) run.mark_failed();
        throw;
    }
    return total;
}

bool postgres_cancel_backend(const std::string& pool_key, std::int64_t backend_pid,
                             const std::function<bool()>& still_current) {
    // The backend to cancel is busy with its query, so the request has to travel on a second
    // connection.
    auto pool = postgres_pools().lookup(pool_key);
    if (!pool) return false;
    try {
        auto lease = (*pool)->acquire();
        // acquire() may have waited. By now the query may be over and its backend serving another
        // one, which the cancel would hit instead.
        if (!still_current()) return false;
        const std::string pid = std::to_string(backend_pid);
        const Oid types[1] = {kInt4Oid};
        const char* values[1] = {pid.c_str()};
        auto result = share(PQexecParams(lease->handle(), "SELECT pg_cancel_backend($1)", 1, types, values, nullptr,
                                         nullptr, 0));
        // True says that the cancel statement ran, not that the query has stopped.
        return PQresultStatus(result.get()) == PGRES_TUPLES_OK;
    } catch (const Error&) {
        return false;
    }
}

}  // namespace zolvet::db_postgres
