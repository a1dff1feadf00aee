/*
 * Runs SQL for an extension on a connection leased from the MySQL pool and turns the answers into
 * QueryResult records whose rows are JSON arrays in text form. Single statements and batches go
 * through the prepared protocol with bound parameters; multi-statement texts go through the text
 * protocol, one result after another. Both paths sort columns by the same type names and share the
 * cell writers, and a value that does not fit its type becomes the undecoded marker instead of an
 * error. A RunConnection spans each run: it leases the connection, publishes its handle in
 * RunState so another thread can cut it, and checks for an open transaction before the answer
 * leaves. Killing a query takes a second connection, since the first is busy.
 */
#include "db/mysql/executor.h"

#include <mysql.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "core/c_text.h"
#include "core/error.h"
#include "core/utf8.h"
#include "core/utf8_check.h"
#include "core/white_space.h"
#include "db/common/cells.h"
#include "db/common/pool_registry.h"
#include "db/common/run_steps.h"
#include "db/mysql/connection.h"

namespace zolvet::db_mysql {
namespace {

using db_common::QueryResult;
using db_common::take_char;
using db_common::take_digits;

// The text path sends the SQL as it stands and binds nothing, so a request with both is refused
// before a connection is taken.
constexpr std::string_view kMultiWithParams = "multiStatement queries do not accept bound parameters";
// The cast makes the id signed, to fit the std::int64_t it is parsed into and registered under.
constexpr std::string_view kConnectionIdSql = "SELECT CAST(CONNECTION_ID() AS SIGNED)";
// A field in this character set holds bytes, not text; it is what separates BLOB from TEXT,
// VARBINARY from VARCHAR and BINARY from CHAR.
constexpr unsigned int kBinaryCharset = 63;
// A column's fetch buffer starts at most this large; longer values are read again in full.
constexpr unsigned long kInitialBuffer = 4096;

constexpr std::string_view kRolledBack =
    "autocommit was turned off and the call ended inside a transaction: its changes were rolled back";
constexpr std::string_view kEndedInTransaction =
    "the call ended inside a transaction: its changes were rolled back";

// The server writes its messages in the session's character set, which a
// call may change, and quotes the user's values in them.
[[noreturn]] void fail(MYSQL* db) { throw Error(utf8_lossy(mysql_error(db))); }
// A server error met while rows stream in is kept on the connection, not the statement.
[[noreturn]] void fail(MYSQL_STMT* stmt) {
    const char* text = mysql_stmt_error(stmt);
    // An empty text means the statement recorded no error of its own; stmt->mysql is tested
    // because a statement can outlive its link to the connection.
    if ((!text || !*text) && stmt->mysql) text = mysql_error(stmt->mysql);
    throw Error(utf8_lossy(text ? text : ""));
}

// The pooled connection of one run. Work whose command has gone closes its
// connection rather than handing it out again.
class RunConnection {
public:
    // take_run_connection gets the first chance to fill the lease; the pool is looked up when it
    // returns false. A pool that is not open is an error here, as this code does not open one.
    RunConnection(const std::string& extension_id, const std::string& conn_id, std::shared_ptr<RunState> state)
        : state_(std::move(state)) {
        if (!db_common::take_run_connection(state_.get(), lease_)) {
            const std::string key = db_common::connection_key(extension_id, conn_id);
            auto pool = mysql_pools().lookup(key);
            if (!pool) throw Error(mysql_pools().missing_text(key));
            lease_ = (*pool)->acquire();
        }
        // The flag is read and the handle published under one lock, so abandon() either comes
        // first and is seen here, or comes later and finds a handle to cancel. With two separate
        // locks an abandon between them would be lost.
        if (state_) {
            std::lock_guard<std::mutex> lock(state_->mu);
            if (state_->abandoned) {
                // The destructor does not run when the constructor throws, so the lease has to be
                // discarded here; the member's own destructor still runs.
                lease_.discard();
                throw Error("abandoned");
            }
            state_->active = lease_->handle();
        }
        // Marks the session as used, so that the hand-back resets what the call's statements may
        // have changed.
        lease_->begin_call();
    }
    RunConnection(const RunConnection&) = delete;
    RunConnection& operator=(const RunConnection&) = delete;
    ~RunConnection() {
        // The registry entry goes before the connection does.
        bool abandoned = false;
        if (state_) {
            std::lock_guard<std::mutex> lock(state_->mu);
            // Runs before the members are destroyed, so the lease is still held. Clearing the
            // handle under the lock keeps a late abandon() from cancelling a connection that
            // already serves another run.
            state_->running.reset();
            state_->active = nullptr;
            abandoned = state_->abandoned;
        }
        // An abandoned run's socket may have been shut down by mariadb_cancel, and a broken stream
        // leaves unread data; neither connection can take another command.
        if (abandoned || failed_) lease_.discard();
    }
    MYSQL* db() const { return lease_->handle(); }
    // A connection whose stream broke off mid-result is not reused.
    void mark_failed() { failed_ = true; }
    // Called when the call's statements are done, before it answers, with
    // the rows they reported changed. A transaction still open is rolled
    // back at the hand-back, so the call must not answer its writes as
    // saved: with autocommit turned off any open one counts, one begun
    // explicitly when its statements changed rows.
    void finish_call(std::uint64_t changed_rows) const {
        // This is the client library's copy of the status the server sent with its replies, so the
        // check costs no round trip.
        const unsigned int status = db()->server_status;
        if (!(status & SERVER_STATUS_IN_TRANS)) return;
        if (!(status & SERVER_STATUS_AUTOCOMMIT)) throw Error(std::string(kRolledBack));
        // An explicit BEGIN followed by reads alone passes, since the rollback at the hand-back
        // loses nothing; one changed row is enough to fail the call.
        if (changed_rows > 0) throw Error(std::string(kEndedInTransaction));
    }

    // Learns the session's server id and registers the run under the query key.
    void register_running(const std::string& extension_id, const std::string& conn_id,
                          const std::optional<std::string>& query_id) {
        auto key = db_common::query_key(extension_id, query_id);
        // Without a query key nothing could look the run up, so the extra query for the id is
        // saved.
        if (!key) return;
        // Has to be asked before the caller's SQL starts: once that runs, the connection is busy
        // and cannot be asked for its own id.
        std::int64_t server_id = query_connection_id();
        // Both the run's state and detached_ are offered as a home for the registration, because a
        // run may come without a state.
        db_common::keep_running_query(state_.get(), detached_,
                                      db_common::register_running_query(*key, conn_id, server_id));
    }

private:

    std::int64_t query_connection_id() {
        MYSQL* db = this->db();
        if (mysql_real_query(db, kConnectionIdSql.data(), kConnectionIdSql.size()) != 0) fail(db);
        // Stores the whole one-row result on the client, which leaves the connection free for the
        // caller's statement.
        MYSQL_RES* res = mysql_store_result(db);
        if (!res) fail(db);
        MYSQL_ROW row = mysql_fetch_row(res);
        std::int64_t id = 0;
        // Parsed before the result is freed, because row points into it. A missing row, a NULL or
        // a text that does not start with a number gives the error below.
        bool ok = row && row[0] && std::from_chars(row[0], row[0] + std::strlen(row[0]), id).ec == std::errc{};
        mysql_free_result(res);
        if (!ok) throw Error("could not read the connection id");
        return id;
    }

    std::shared_ptr<RunState> state_;
    // Declared before detached_ and so destroyed after it: a registration held there is gone
    // before the connection returns to the pool.
    MysqlPool::Lease lease_;
    std::optional<db_common::RunningQueryGuard> detached_;
    // Set when a result broke off or a rollback failed; the destructor then discards the lease.
    bool failed_ = false;
};

// The way a value is read and written. run_prepared also picks the native buffer type by it, so a
// new kind needs a place in append_value and, when it is bound natively, in append_native.
enum class Kind { Signed, Unsigned, Bit, Float, Double, Decimal, Boolean, Date, Time, DateTime, Json, Bytes, Text, Undecoded };

// Expects the names mysql_type_name produces, compared exactly and in upper case. A name not
// listed, such as VARCHAR, ENUM or NULL, counts as text.
Kind kind_of(std::string_view t) {
    if (t == "TINYINT" || t == "SMALLINT" || t == "MEDIUMINT" || t == "INT" || t == "BIGINT") return Kind::Signed;
    if (t == "BIT") return Kind::Bit;
    if (t == "TINYINT UNSIGNED" || t == "SMALLINT UNSIGNED" || t == "MEDIUMINT UNSIGNED" || t == "INT UNSIGNED" ||
        t == "BIGINT UNSIGNED" || t == "YEAR") {
        return Kind::Unsigned;
    }
    if (t == "FLOAT") return Kind::Float;
    if (t == "DOUBLE") return Kind::Double;
    if (t == "DECIMAL") return Kind::Decimal;
    if (t == "BOOLEAN") return Kind::Boolean;
    if (t == "DATE") return Kind::Date;
    if (t == "TIME") return Kind::Time;
    if (t == "DATETIME" || t == "TIMESTAMP") return Kind::DateTime;
    if (t == "JSON") return Kind::Json;
    if (t == "BLOB" || t == "TINYBLOB" || t == "MEDIUMBLOB" || t == "LONGBLOB" || t == "BINARY" || t == "VARBINARY") {
        return Kind::Bytes;
    }
    if (t == "GEOMETRY") return Kind::Undecoded;
    return Kind::Text;
}

template <class T>
bool parse_number(std::string_view text, T& value) {
    // The whole text must be used up: "12" parses, "12x" and an empty text do not, and a number
    // too large for T is refused rather than wrapped.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc{} && end == text.data() + text.size();
}


// YYYY-MM-DD; a zero date or zero month/day is no date.
bool parse_date(std::string_view& text, db_common::CivilDate& date) {
    // The year goes through an unsigned local because CivilDate keeps it signed. The parsed part
    // is taken off the front of text, so a DATETIME caller goes on with the space and the time.
    std::uint32_t y = 0;
    if (!take_digits(text, 4, y) || !take_char(text, '-') || !take_digits(text, 2, date.month) ||
        !take_char(text, '-') || !take_digits(text, 2, date.day)) {
        return false;
    }
    date.year = static_cast<std::int32_t>(y);
    // Ranges alone are checked: 0000-00-00 and 2024-00-10 fail on the month, while the length of
    // the particular month plays no part.
    return date.month >= 1 && date.month <= 12 && date.day >= 1 && date.day <= 31;
}

// HH:MM:SS[.f{1,9}] within a day.
bool parse_time(std::string_view& text, db_common::TimeOfDay& time) {
    if (!take_digits(text, 0, time.hour) || !take_char(text, ':') || !take_digits(text, 2, time.minute) ||
        !take_char(text, ':') || !take_digits(text, 2, time.second)) {
        return false;
    }
    time.nanosecond = 0;
    if (take_char(text, '.')) {
        std::size_t n = 0;
        while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
        // A point must be followed by one to nine digits, the most that nanoseconds can hold.
        if (n == 0 || n > 9) return false;
        std::uint32_t frac = 0;
        // Pads with zeros to nine digits, which gives nanoseconds: ".5" becomes 500000000 and
        // ".000123" becomes 123000.
        for (std::size_t i = 0; i < 9; ++i) frac = frac * 10 + (i < n ? static_cast<std::uint32_t>(text[i] - '0') : 0);
        time.nanosecond = frac;
        text.remove_prefix(n);
    }
    // A MySQL TIME is a duration and may exceed a day; 25:00:00 is valid for the server but
    // returns false here and ends as the undecoded marker.
    return time.hour <= 23 && time.minute <= 59 && time.second <= 59;
}

// Splits the text into bare digits, a scale and a sign without going through a floating type, so
// no digit is lost: "-12.340" gives digits "12340", scale 3, negative. A second point, an exponent
// or a text without digits returns false with out untouched.
bool append_decimal(std::string& out, std::string_view text) {
    bool negative = take_char(text, '-');
    std::string digits;
    std::int32_t scale = 0;
    bool point = false;
    for (char c : text) {
        if (c == '.' && !point) {
            point = true;
        } else if (c >= '0' && c <= '9') {
            digits.push_back(c);
            if (point) ++scale;
        } else {
            return false;
        }
    }
    if (digits.empty()) return false;
    db_common::append_text_cell(out, db_common::format_decimal(digits, scale, negative));
    return true;
}

// Returns false only before anything has been appended. The callers rely on this: they add the
// undecoded marker in the same place, and a half-written cell would break the row's JSON.
bool append_value(std::string& out, std::string_view text, Kind kind, std::string_view type_name) {
    switch (kind) {
        case Kind::Signed: {
            std::int64_t v = 0;
            if (!parse_number(text, v)) return false;
            db_common::append_int64_cell(out, v);
            return true;
        }
        case Kind::Unsigned: {
            std::uint64_t v = 0;
            if (!parse_number(text, v)) return false;
            db_common::append_uint64_cell(out, v);
            return true;
        }
        case Kind::Bit: {
            // BIT arrives as raw bytes, most significant first, and at most 8 of them fit 64 bits.
            // The bytes 0x01 0x02 give 1 * 256 + 2 = 258.
            if (text.size() > 8) return false;
            std::uint64_t v = 0;
            for (unsigned char c : text) v = (v << 8) | c;
            db_common::append_uint64_cell(out, v);
            return true;
        }
        case Kind::Float: {
            // strtof needs a terminating NUL, which a string_view does not promise, hence the
            // copy.
            std::string copy(text);
            char* end = nullptr;
            // Parsed as a float and then widened, so the cell holds the same double as the native
            // path, which widens the 4-byte value.
            float f = std::strtof(copy.c_str(), &end);
            // The empty case needs its own test: strtof stops at once there, *end is the NUL and
            // the value would pass as 0.
            if (copy.empty() || *end) return false;
            db_common::append_double_cell(out, static_cast<double>(f));
            return true;
        }
        case Kind::Double: {
            std::string copy(text);
            char* end = nullptr;
            double d = std::strtod(copy.c_str(), &end);
            if (copy.empty() || *end) return false;
            db_common::append_double_cell(out, d);
            return true;
        }
        case Kind::Decimal: return append_decimal(out, text);
        case Kind::Boolean: {
            std::int64_t v = 0;
            if (!parse_number(text, v)) return false;
            db_common::append_bool_cell(out, v != 0);
            return true;
        }
        case Kind::Date: {
            db_common::CivilDate date{};
            // Anything left after the date makes the value undecodable rather than cut short.
            if (!parse_date(text, date) || !text.empty()) return false;
            db_common::append_text_cell(out, db_common::format_date(date));
            return true;
        }
        case Kind::Time: {
            db_common::TimeOfDay time{};
            if (!parse_time(text, time) || !text.empty()) return false;
            db_common::append_text_cell(out, db_common::format_time(time));
            return true;
        }
        case Kind::DateTime: {
            db_common::CivilDate date{};
            db_common::TimeOfDay time{};
            if (!parse_date(text, date) || !take_char(text, ' ') || !parse_time(text, time) || !text.empty()) {
                return false;
            }
            db_common::append_text_cell(out, db_common::format_datetime(date, time));
            return true;
        }
        case Kind::Json: db_common::append_json_document_cell(out, text, type_name); return true;
        case Kind::Bytes: db_common::append_bytes_or_text_cell(out, text); return true;
        case Kind::Text:
            // The cells are JSON text, so bytes that are not UTF-8 cannot go in. They can turn up
            // when a call has changed the session's character set.
            if (!is_valid_utf8(text)) return false;
            db_common::append_text_cell(out, text);
            return true;
        case Kind::Undecoded: return false;
    }
    return false;
}

// Rows and limit of the record being collected.
struct RowSet {
    // Stays empty in the text path until a first row arrives, so there it also tells whether the
    // result had rows; run_multi depends on that.
    std::vector<std::string> columns;
    db_common::RowBuffer rows;
    // Set when at least one row was read beyond the limit; a result of exactly max_rows rows
    // leaves it false.
    bool truncated = false;
};

// The counts of a statement without a result set; both stay 0 for one that returns rows.
struct Completion {
    std::uint64_t affected = 0;
    std::uint64_t last_insert_id = 0;
};

std::vector<std::string> field_names(const MYSQL_FIELD* fields, unsigned int count) {
    std::vector<std::string> names;
    names.reserve(count);
    // In the session's character set, which a call may change.
    for (unsigned int i = 0; i < count; ++i) {
        names.push_back(utf8_lossy(std::string_view(fields[i].name, fields[i].name_length)));
    }
    return names;
}

std::vector<std::string> type_names(const MYSQL_FIELD* fields, unsigned int count) {
    std::vector<std::string> names;
    names.reserve(count);
    for (unsigned int i = 0; i < count; ++i) names.push_back(mysql_type_name(fields[i]));
    return names;
}

// Freeing a result opened with mysql_use_result also reads off its remaining rows. unique_ptr
// skips the call for a null pointer.
struct ResultFree {
    void operator()(MYSQL_RES* res) const { mysql_free_result(res); }
};
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultFree>;

// Closing sends a command on the connection, so a StmtPtr must go before the lease does. The
// functions here ensure it by creating the RunConnection outside the statement's scope.
struct StmtClose {
    void operator()(MYSQL_STMT* stmt) const { mysql_stmt_close(stmt); }
};
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtClose>;

// ---- the text protocol -------------------------------------------------

// Reads one result set row by row into `set`.
void read_text_rows(MYSQL* db, MYSQL_RES* res, RowSet& set, std::optional<std::uint32_t> max_rows) {
    unsigned int count = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    std::vector<std::string> types = type_names(fields, count);
    std::vector<Kind> kinds;
    for (const auto& t : types) kinds.push_back(kind_of(t));
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        // Names are taken with the first row, so an empty result leaves columns empty and the
        // callers turn to describe().
        if (set.columns.empty()) set.columns = field_names(fields, count);
        // Rows past the limit are still read, because the connection takes no further command
        // until the result is drained. With a limit of 2 and 5 rows, 2 are kept and 3 dropped; a
        // limit of 0 keeps none but still sets the columns.
        if (max_rows && set.rows.size() >= *max_rows) {
            set.truncated = true;
            continue;
        }
        // The lengths belong to the row just fetched. They are needed because a value may contain
        // NUL bytes, so strlen would cut it.
        unsigned long* lengths = mysql_fetch_lengths(res);
        std::string& out = set.rows.open_row();
        out.push_back('[');
        for (unsigned int i = 0; i < count; ++i) {
            if (i) out.push_back(',');
            if (!row[i]) {
                db_common::append_null_cell(out);
            } else if (!append_value(out, {row[i], lengths[i]}, kinds[i], types[i])) {
                db_common::append_undecoded_cell(out, types[i]);
            }
        }
        out.push_back(']');
        set.rows.close_row();
    }
    // mysql_fetch_row returns null both at the end and on an error; the error number tells the two
    // apart.
    if (mysql_errno(db) != 0) fail(db);
}

// Sends a plain text and hands each statement's result (rows or counts) to `each`.
void run_text(RunConnection& conn, std::string_view sql, std::optional<std::uint32_t> max_rows,
              const std::function<void(RowSet&, Completion)>& each) {
    MYSQL* db = conn.db();
    if (mysql_real_query(db, sql.data(), sql.size()) != 0) fail(db);
    for (;;) {
        RowSet set;
        Completion done;
        // Streams the rows instead of storing them, so the rows dropped past the limit do not pile
        // up in memory.
        ResultPtr res(mysql_use_result(db));
        if (res) {
            try {
                read_text_rows(db, res.get(), set, max_rows);
            } catch (...) {
                // Whatever was thrown, rows may be left unread on the connection, so it is marked
                // for closing.
                conn.mark_failed();
                throw;
            }
        } else if (mysql_field_count(db) != 0) {
            // No result although the statement has columns: opening the result failed. Without
            // columns it is an ordinary statement with counts.
            fail(db);
        } else {
            done.affected = mysql_affected_rows(db);
            done.last_insert_id = mysql_insert_id(db);
        }
        // The current result must be freed before mysql_next_result can move on to the next one.
        res.reset();
        each(set, done);
        // 0 means another result follows, a negative value that there is none, a positive one that
        // the next statement failed. In that last case the exception drops what earlier statements
        // had delivered to each.
        int next = mysql_next_result(db);
        if (next < 0) break;
        if (next > 0) fail(db);
    }
}

// ---- the prepared protocol ---------------------------------------------

struct ParamStore {
    // The binds hold raw pointers into the other vectors, so the store must outlive the execution
    // and must not be resized or copied once bound.
    std::vector<MYSQL_BIND> binds;
    std::vector<std::string> buffers;
    std::vector<std::int64_t> ints;
    std::vector<double> reals;
    std::vector<char> nulls;
};

void bind_params(MYSQL_STMT* stmt, const std::vector<Json>& params, ParamStore& store) {
    const std::size_t n = params.size();
    // Every vector gets its full size before an address is taken. Growing one later would move its
    // elements, short strings with their inline characters included, and leave the binds dangling.
    store.binds.assign(n, MYSQL_BIND{});
    store.buffers.assign(n, std::string());
    store.ints.assign(n, 0);
    store.reals.assign(n, 0);
    store.nulls.assign(n, 1);
    for (std::size_t i = 0; i < n; ++i) {
        const Json& v = params[i];
        MYSQL_BIND& b = store.binds[i];
        auto text = [&](std::string s, enum_field_types type) {
            store.buffers[i] = std::move(s);
            b.buffer_type = type;
            b.buffer = store.buffers[i].data();
            b.buffer_length = store.buffers[i].size();
        };
        if (v.is_null()) {
            b.buffer_type = MYSQL_TYPE_NULL;
            // nulls is filled with 1 from the start, so pointing is_null at the entry is enough to
            // send a NULL.
            b.is_null = reinterpret_cast<my_bool*>(&store.nulls[i]);
        } else if (v.is_boolean()) {
            store.ints[i] = v.get<bool>() ? 1 : 0;
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &store.ints[i];
        } else if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            // Carries the 64 bits over unchanged into the shared integer slot. This branch stands
            // before the signed one because is_number_integer also accepts unsigned numbers.
            std::memcpy(&store.ints[i], &u, sizeof u);
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &store.ints[i];
            // Marked unsigned only where the signed range ends: 42 goes as an ordinary BIGINT,
            // while 18446744073709551615 has the bits of -1 and needs the flag to be read
            // correctly.
            b.is_unsigned = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        } else if (v.is_number_integer()) {
            store.ints[i] = v.get<std::int64_t>();
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &store.ints[i];
        } else if (v.is_number_float()) {
            store.reals[i] = v.get<double>();
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &store.reals[i];
        } else if (v.is_string()) {
            text(v.get<std::string>(), MYSQL_TYPE_STRING);
        } else if (auto bytes = v.is_object() ? db_common::decode_bytes_param(v) : std::nullopt) {
            // An object that decode_bytes_param recognises is sent as binary data, not as its JSON
            // text.
            text(std::move(*bytes), MYSQL_TYPE_BLOB);
        } else {
            // Arrays and the remaining objects go as compact JSON text, which suits a JSON or a
            // text column.
            text(to_compact(v), MYSQL_TYPE_STRING);
        }
    }
    if (n && mysql_stmt_bind_param(stmt, store.binds.data())) fail(stmt);
}

StmtPtr prepare(MYSQL* db, std::string_view sql) {
    // Owned from the start, so a failed prepare closes the statement while the exception unwinds;
    // fail() has copied the message by then.
    StmtPtr stmt(mysql_stmt_init(db));
    if (!stmt) fail(db);
    if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) fail(stmt.get());
    return stmt;
}

// Numbers and times are bound natively, everything else as text.
struct ColumnBuffer {
    std::string data;
    // The value's full length as the library reports it, which may exceed data.size() when the
    // buffer was too small.
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
    std::int64_t integer = 0;
    double real = 0;
    float real32 = 0;
    MYSQL_TIME time{};
    // The type the library writes into this column's buffer, which decides the member that holds
    // the value. It is coarser than Kind: Boolean, Signed and Unsigned share LONGLONG.
    enum_field_types bound = MYSQL_TYPE_STRING;
};

// Numbers and times bound natively, written as the text protocol's text
// would be; false: the value is not of its kind (the undecoded marker).
bool append_native(std::string& out, const ColumnBuffer& col, Kind kind, bool is_unsigned) {
    switch (col.bound) {
        case MYSQL_TYPE_LONGLONG:
            if (kind == Kind::Boolean) {
                db_common::append_bool_cell(out, col.integer != 0);
            } else if (is_unsigned) {
                // The buffer is signed for every integer column; the cast takes the bits back, so
                // a stored -1 reads as 18446744073709551615 for an unsigned column.
                db_common::append_uint64_cell(out, static_cast<std::uint64_t>(col.integer));
            } else {
                db_common::append_int64_cell(out, col.integer);
            }
            return true;
        case MYSQL_TYPE_DOUBLE: db_common::append_double_cell(out, col.real); return true;
        case MYSQL_TYPE_FLOAT: db_common::append_double_cell(out, static_cast<double>(col.real32)); return true;
        default: break;
    }
    // Reached for the date and time buffers alone: the number types have returned above and the
    // caller keeps string and blob columns away.
    const MYSQL_TIME& t = col.time;
    db_common::CivilDate date{static_cast<std::int32_t>(t.year), t.month, t.day};
    // second_part counts microseconds, TimeOfDay nanoseconds: 250000 becomes 250000000. The value
    // is used only after time_ok has passed.
    db_common::TimeOfDay time{t.hour, t.minute, t.second, static_cast<std::uint32_t>(t.second_part) * 1000};
    const bool date_ok = t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 && t.year <= 9999;
    // Negative durations and those of a day or more are refused, in line with parse_time, so both
    // protocols mark the same values as undecoded.
    const bool time_ok = !t.neg && t.hour <= 23 && t.minute <= 59 && t.second <= 59 && t.second_part < 1000000;
    switch (kind) {
        case Kind::Date:
            if (!date_ok) return false;
            db_common::append_text_cell(out, db_common::format_date(date));
            return true;
        case Kind::Time:
            if (!time_ok) return false;
            db_common::append_text_cell(out, db_common::format_time(time));
            return true;
        case Kind::DateTime:
            if (!date_ok || !time_ok) return false;
            db_common::append_text_cell(out, db_common::format_datetime(date, time));
            return true;
        default: return false;
    }
}

// A text or bytes column's value of the current row.
std::string_view column_text(MYSQL_STMT* stmt, MYSQL_BIND& bind, ColumnBuffer& col, unsigned int index) {
    // A column longer than its buffer was cut by the fetch. A value of 10000 bytes in a 4096-byte
    // buffer grows the buffer to 10000 and is read again from offset 0, which works only while its
    // row is the current one.
    if (col.length > col.data.size()) {
        // Longer than the buffer: read this column again in full.
        col.data.resize(col.length);
        MYSQL_BIND again{};
        again.buffer_type = bind.buffer_type;
        again.buffer = col.data.data();
        again.buffer_length = col.data.size();
        unsigned long len = 0;
        again.length = &len;
        if (mysql_stmt_fetch_column(stmt, &again, index, 0) != 0) fail(stmt);
    }
    // A view into the column's buffer, good until the next fetch or resize, so the cell must be
    // written first.
    return {col.data.data(), col.length};
}

// Runs a prepared statement and collects its first result set.
Completion run_prepared(MYSQL* db, MYSQL_STMT* stmt, RowSet& set, std::optional<std::uint32_t> max_rows,
                        RunConnection* conn) {
    (void)db;
    if (mysql_stmt_execute(stmt) != 0) fail(stmt);
    Completion done;
    ResultPtr meta(mysql_stmt_result_metadata(stmt));
    // No metadata means the statement returns no rows, and its counts are ready straight after the
    // execution.
    if (!meta) {
        done.affected = mysql_stmt_affected_rows(stmt);
        done.last_insert_id = mysql_stmt_insert_id(stmt);
        return done;
    }
    unsigned int count = mysql_num_fields(meta.get());
    MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
    std::vector<std::string> types = type_names(fields, count);
    std::vector<Kind> kinds;
    // Sized once, because the binds keep addresses of the members of cols.
    std::vector<ColumnBuffer> cols(count);
    std::vector<MYSQL_BIND> binds(count, MYSQL_BIND{});
    for (unsigned int i = 0; i < count; ++i) {
        kinds.push_back(kind_of(types[i]));
        ColumnBuffer& col = cols[i];
        MYSQL_BIND& b = binds[i];
        b.is_null = &col.is_null;
        b.length = &col.length;
        b.error = &col.error;
        switch (kinds[i]) {
            case Kind::Signed:
            case Kind::Unsigned:
            case Kind::Boolean:
                // The library widens every integer size into the one 64-bit buffer, so TINYINT and
                // BIGINT need no separate cases.
                col.bound = MYSQL_TYPE_LONGLONG;
                b.buffer = &col.integer;
                // YEAR counts as unsigned whatever its flag says, to agree with kind_of.
                b.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0 || fields[i].type == MYSQL_TYPE_YEAR;
                break;
            case Kind::Double:
                col.bound = MYSQL_TYPE_DOUBLE;
                b.buffer = &col.real;
                break;
            case Kind::Float:
                col.bound = MYSQL_TYPE_FLOAT;
                b.buffer = &col.real32;
                break;
            case Kind::Date:
            case Kind::Time:
            case Kind::DateTime:
                col.bound = fields[i].type == MYSQL_TYPE_TIME ? MYSQL_TYPE_TIME
                             : fields[i].type == MYSQL_TYPE_DATE || fields[i].type == MYSQL_TYPE_NEWDATE
                                 ? MYSQL_TYPE_DATE
                                 : MYSQL_TYPE_DATETIME;
                b.buffer = &col.time;
                break;
            default:
                // BIT is fetched as a blob to get its raw bytes, the form append_value expects.
                // DECIMAL, JSON, text and bytes columns share the string buffer.
                col.bound = fields[i].type == MYSQL_TYPE_BIT ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
                // Sized from the declared length within 64 and 4096: a length of 10 gets 64 bytes,
                // 80 gets 81, a megabyte gets 4096. Without the cap a LONGTEXT column would
                // reserve gigabytes before the first row.
                col.data.resize(std::clamp<unsigned long>(fields[i].length + 1, 64, kInitialBuffer));
                b.buffer = col.data.data();
                b.buffer_length = col.data.size();
                break;
        }
        b.buffer_type = col.bound;
    }
    if (count && mysql_stmt_bind_result(stmt, binds.data())) fail(stmt);
    for (;;) {
        // A cut value gives MYSQL_DATA_TRUNCATED, neither of the two codes tested below, so the
        // row is processed as usual and column_text reads the long value again.
        int rc = mysql_stmt_fetch(stmt);
        if (rc == MYSQL_NO_DATA) break;
        if (rc == 1) {
            if (conn) conn->mark_failed();
            fail(stmt);
        }
        if (set.columns.empty()) set.columns = field_names(fields, count);
        // Same rule as in the text path: rows over the limit are fetched and dropped to keep the
        // connection usable.
        if (max_rows && set.rows.size() >= *max_rows) {
            set.truncated = true;
            continue;
        }
        std::string& out = set.rows.open_row();
        out.push_back('[');
        for (unsigned int i = 0; i < count; ++i) {
            if (i) out.push_back(',');
            ColumnBuffer& col = cols[i];
            // Tested before the buffers, which can still hold an earlier row's value when this one
            // is NULL.
            if (col.is_null) {
                db_common::append_null_cell(out);
                continue;
            }
            if (col.bound != MYSQL_TYPE_STRING && col.bound != MYSQL_TYPE_BLOB) {
                if (!append_native(out, col, kinds[i], binds[i].is_unsigned)) {
                    db_common::append_undecoded_cell(out, types[i]);
                }
                continue;
            }
            std::string_view text = column_text(stmt, binds[i], col, i);
            // The buffer may have grown: bind it again for the next row.
            if (binds[i].buffer != col.data.data() || binds[i].buffer_length != col.data.size()) {
                // Resizing may have moved the string's storage, and the library writes through the
                // pointer it was last given; without the new bind the next fetch would write into
                // freed memory.
                binds[i].buffer = col.data.data();
                binds[i].buffer_length = col.data.size();
                if (mysql_stmt_bind_result(stmt, binds.data())) fail(stmt);
            }
            if (!append_value(out, text, kinds[i], types[i])) db_common::append_undecoded_cell(out, types[i]);
        }
        out.push_back(']');
        set.rows.close_row();
    }
    // The metadata is at hand even without rows, so an empty result still names its columns here
    // and needs no describe().
    if (set.columns.empty()) set.columns = field_names(fields, count);
    mysql_stmt_free_result(stmt);
    // Further result sets (a procedure's) are read and dropped.
    while (mysql_stmt_next_result(stmt) == 0) mysql_stmt_free_result(stmt);
    return done;
}

// The client library reports 0 when no AUTO_INCREMENT value was generated, so 0 becomes "none".
std::optional<std::uint64_t> insert_id(std::uint64_t id) {
    if (id == 0) return std::nullopt;
    return id;
}

// The result columns of the text without running it; empty when it cannot be prepared.
std::vector<std::string> describe(MYSQL* db, std::string_view sql) {
    // Prepares without executing, so a statement with side effects is not run twice. Errors are
    // swallowed because the callers have already run the text and lack nothing but column names;
    // several statements in one text cannot be prepared and end up here too.
    try {
        StmtPtr stmt = prepare(db, sql);
        ResultPtr meta(mysql_stmt_result_metadata(stmt.get()));
        if (!meta) return {};
        return field_names(mysql_fetch_fields(meta.get()), mysql_num_fields(meta.get()));
    } catch (const Error&) {
        return {};
    }
}

QueryResult run_single(RunConnection& conn, const MysqlRunRequest& request) {
    MYSQL* db = conn.db();
    QueryResult result;
    StmtPtr stmt = prepare(db, request.sql);
    // Holds the memory the bound parameters point to, so it has to live until run_prepared has
    // executed the statement.
    ParamStore store;
    bind_params(stmt.get(), request.params, store);
    RowSet set;
    Completion done = run_prepared(db, stmt.get(), set, request.max_rows, &conn);
    result.columns = std::move(set.columns);
    result.rows = std::move(set.rows);
    result.truncated = set.truncated;
    result.affected_rows = done.affected;
    result.last_insert_id = insert_id(done.last_insert_id);
    return result;
}

// Folds all statements into one answer: changed rows are added up, the last non-zero insert id
// wins, and the last result that had rows is kept. An INSERT of 3 rows, a SELECT and an UPDATE of
// 1 row give the SELECT's rows with affected_rows 4.
QueryResult run_multi(RunConnection& conn, const MysqlRunRequest& request) {
    QueryResult result;
    RowSet kept;
    bool truncated = false;
    run_text(conn, request.sql, request.max_rows, [&](RowSet& current, Completion done) {
        // Stays true once a result was cut, even when a later one replaces its rows.
        truncated = truncated || current.truncated;
        result.affected_rows += done.affected;
        if (done.last_insert_id != 0) result.last_insert_id = done.last_insert_id;
        // The columns are set only when a row arrived, so a later SELECT without rows does not
        // displace an earlier result.
        if (!current.columns.empty()) kept = std::move(current);
    });
    // No statement returned a row; describe() can still name the columns when the text is a single
    // query.
    result.columns = kept.columns.empty() ? describe(conn.db(), request.sql) : std::move(kept.columns);
    result.rows = std::move(kept.rows);
    result.truncated = truncated;
    return result;
}

}  // namespace

void RunState::abandon() {
    // The destructor of RunConnection clears active under this same lock, so the handle cannot go
    // back to the pool while it is being cancelled.
    std::lock_guard<std::mutex> lock(mu);
    // Set even when no connection is active yet: the RunConnection constructor sees it and stops
    // before any SQL is sent.
    abandoned = true;
    running.reset();
    // Shuts the socket down, which wakes the thread blocked on it with an error; the connection is
    // finished and its RunConnection discards it.
    if (active) mariadb_cancel(active);
}

// The names are both labels for the output and the keys of kind_of, so a changed spelling here
// must be matched there or the column falls back to text.
std::string mysql_type_name(const MYSQL_FIELD& field) {
    const bool is_unsigned = (field.flags & UNSIGNED_FLAG) != 0;
    const bool binary = field.charsetnr == kBinaryCharset;
    auto with_sign = [&](const char* name) { return is_unsigned ? std::string(name) + " UNSIGNED" : std::string(name); };
    MARIADB_CONST_STRING format{};
    // MariaDB stores JSON as a text column and reveals it only through this format attribute, so
    // it is asked before the switch would name the column by its storage type.
    if (mariadb_field_attr(&format, &field, MARIADB_FIELD_ATTR_FORMAT_NAME) == 0 && format.str &&
        std::string_view(format.str, format.length) == "json") {
        return "JSON";
    }
    switch (field.type) {
        // TINYINT(1) is the usual form of BOOL in MySQL; such a column gives true for any value
        // but 0, so a stored 5 reads as true.
        case MYSQL_TYPE_TINY: return field.length == 1 ? std::string("BOOLEAN") : with_sign("TINYINT");
        case MYSQL_TYPE_SHORT: return with_sign("SMALLINT");
        case MYSQL_TYPE_INT24: return with_sign("MEDIUMINT");
        case MYSQL_TYPE_LONG: return with_sign("INT");
        case MYSQL_TYPE_LONGLONG: return with_sign("BIGINT");
        case MYSQL_TYPE_FLOAT: return "FLOAT";
        case MYSQL_TYPE_DOUBLE: return "DOUBLE";
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_NEWDATE: return "DATE";
        case MYSQL_TYPE_TIME: return "TIME";
        case MYSQL_TYPE_DATETIME: return "DATETIME";
        case MYSQL_TYPE_TIMESTAMP: return "TIMESTAMP";
        case MYSQL_TYPE_YEAR: return "YEAR";
        case MYSQL_TYPE_BIT: return "BIT";
        case MYSQL_TYPE_JSON: return "JSON";
        case MYSQL_TYPE_NULL: return "NULL";
        case MYSQL_TYPE_GEOMETRY: return "GEOMETRY";
        case MYSQL_TYPE_ENUM: return "ENUM";
        case MYSQL_TYPE_SET: return "SET";
        case MYSQL_TYPE_TINY_BLOB:
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
        case MYSQL_TYPE_BLOB: return binary ? "BLOB" : "TEXT";
        case MYSQL_TYPE_VARCHAR:
        case MYSQL_TYPE_VAR_STRING:
            // ENUM and SET values travel as string types, with only the flags telling them apart,
            // so the flags come before the character set.
            if (field.flags & ENUM_FLAG) return "ENUM";
            if (field.flags & SET_FLAG) return "SET";
            return binary ? "VARBINARY" : "VARCHAR";
        case MYSQL_TYPE_STRING:
            if (field.flags & ENUM_FLAG) return "ENUM";
            if (field.flags & SET_FLAG) return "SET";
            return binary ? "BINARY" : "CHAR";
        default: return "TEXT";
    }
}

void append_mysql_cell(std::string& out, const char* data, std::size_t size, std::string_view type_name) {
    // A null pointer is SQL NULL; a non-null one with size 0 is an empty value and goes through
    // append_value.
    if (!data) return db_common::append_null_cell(out);
    if (!append_value(out, {data, size}, kind_of(type_name), type_name)) db_common::append_undecoded_cell(out, type_name);
}

QueryResult mysql_query_executor(const MysqlRunRequest& request) {
    if (request.multi_statement && !request.params.empty()) throw Error(std::string(kMultiWithParams));
    // The server would read a NUL whole, where the other engines read SQL to it: one rule for all three.
    refuse_nul(request.sql, "SQL");
    RunConnection conn(request.extension_id, request.conn_id, request.state);
    conn.register_running(request.extension_id, request.conn_id, request.query_id);
    QueryResult result = request.multi_statement ? run_multi(conn, request) : run_single(conn, request);
    // Checked after the statements and before the result is returned, so writes that the hand-back
    // would roll back are reported as an error.
    conn.finish_call(result.affected_rows);
    return result;
}

std::vector<QueryResult> mysql_query_multi_executor(const MysqlMultiRequest& request) {
    if (!request.params.empty()) {
        // Parameters need the prepared protocol, which takes one statement, so the call goes
        // through the single executor with multi_statement false and answers with one record.
        MysqlRunRequest single{request.extension_id, request.conn_id, request.sql, request.params,
                               request.query_id,     request.max_rows, false,      request.state};
        std::vector<QueryResult> out;
        out.push_back(mysql_query_executor(single));
        return out;
    }
    refuse_nul(request.sql, "SQL");
    if (request.context_sql) refuse_nul(*request.context_sql, "SQL");
    RunConnection conn(request.extension_id, request.conn_id, request.state);
    conn.register_running(request.extension_id, request.conn_id, request.query_id);
    // A blank text is skipped, since the server answers an empty query with an error.
    if (request.context_sql && !trim_white_space(*request.context_sql).empty()) {
        // Runs on the same connection as the main text, so session settings such as a chosen
        // database hold for it. Its rows and counts do not reach the records, but an error ends
        // the call.
        run_text(conn, *request.context_sql, 0, [](RowSet&, Completion) {});
    }
    std::vector<QueryResult> records;
    // Every statement gives a record in order, including those without rows, so positions match
    // the statements of the text.
    run_text(conn, request.sql, request.max_rows, [&](RowSet& current, Completion done) {
        QueryResult record;
        record.columns = std::move(current.columns);
        record.rows = std::move(current.rows);
        record.truncated = current.truncated;
        record.affected_rows = done.affected;
        record.last_insert_id = insert_id(done.last_insert_id);
        records.push_back(std::move(record));
    });
    // A lone record without columns is either a query that found nothing or a statement that
    // returns no rows; describe() names the columns of the first and returns none for the second.
    if (records.size() == 1 && records[0].columns.empty() && records[0].rows.empty()) {
        records[0].columns = describe(conn.db(), request.sql);
    }
    std::uint64_t changed = 0;
    for (const QueryResult& record : records) changed += record.affected_rows;
    conn.finish_call(changed);
    return records;
}

std::uint64_t mysql_execute_batch(const std::string& extension_id, const std::string& conn_id,
                                  const std::vector<db_common::BatchStatement>& statements,
                                  std::shared_ptr<RunState> state) {
    for (const auto& item : statements) refuse_nul(item.sql, "SQL");  // every statement before any runs
    RunConnection conn(extension_id, conn_id, std::move(state));
    MYSQL* db = conn.db();
    // One explicit transaction around the whole batch, so an error in the third of five statements
    // also takes back the first two, as far as the server can roll them back.
    if (mysql_query(db, "BEGIN") != 0) fail(db);
    std::uint64_t total = 0;
    try {
        for (const auto& item : statements) {
            // Lives for one pass of the loop, so on an error unwinding closes the statement before
            // the ROLLBACK below is sent.
            StmtPtr stmt = prepare(db, item.sql);
            ParamStore store;
            bind_params(stmt.get(), item.params, store);
            RowSet discarded;
            // The limit of 0 drops the rows of any query in the batch; only the changed-row counts
            // add up.
            total += run_prepared(db, stmt.get(), discarded, 0, &conn).affected;
        }
        if (mysql_query(db, "COMMIT") != 0) fail(db);
        // After the COMMIT no transaction should be open. The check is inside the try, so one that
        // is still open goes through the ROLLBACK as well.
        conn.finish_call(total);
    } catch (...) {
        // The connection must not serve other work inside this transaction.
        if (mysql_query(db, "ROLLBACK") != 0) conn.mark_failed();
        // Passes on the first error; the outcome of the ROLLBACK shows only in the failed mark.
        throw;
    }
    return total;
}

bool mysql_kill_query(const std::string& pool_key, std::int64_t server_connection_id,
                      const std::function<bool()>& still_current) {
    auto pool = mysql_pools().lookup(pool_key);
    if (!pool) return false;
    try {
        // A connection of its own, because the one to be stopped is blocked in its statement.
        // Acquiring can throw, which counts as not killed.
        auto lease = (*pool)->acquire();
        // Asked after the acquire, which may have taken a while: the run may have ended by then,
        // and the same server connection could be serving another query that must not be hit.
        if (!still_current()) return false;
        // KILL QUERY ends the running statement and leaves the target's connection open. The id is
        // a number, so it needs no quoting.
        std::string sql = "KILL QUERY " + std::to_string(server_connection_id);
        return mysql_real_query(lease->handle(), sql.data(), sql.size()) == 0;
    } catch (const Error&) {
        return false;
    }
}

}  // namespace zolvet::db_mysql
