/*
 * Converts audit records to single JSON lines and back, for the log that appends and reads them.
 * Writing goes through one JSON builder, which also serves the answer to a log read. Parsing fills
 * a record member by member; a field of the wrong kind or range throws, and the parser turns that
 * into an empty result, so a bad field costs the whole line and no exception reaches the caller.
 */
#include "mcp/guard/audit/audit_record.h"

#include "mcp/guard/approval/file_preview.h"

#include <limits>

namespace zolvet::mcp::guard {

namespace {

// A record's field was of the wrong kind or out of range: the whole line
// is unreadable. Only thrown and caught inside this file.
struct Unreadable {};

// Unsigned is tested first because is_number_integer is true for unsigned values as well, and one
// above the int64 range would not survive the signed read. A port of 70000 exceeds 65535 and is
// refused; an exit code of -1 takes the signed branch.
template <class T>
T read_integer(const Json& value) {
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) throw Unreadable{};
        return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if constexpr (std::numeric_limits<T>::is_signed) {
            if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
                throw Unreadable{};
            }
        } else {
            // The test for v < 0 is needed when T is uint64: -1 cast to unsigned equals the
            // maximum, so the second test alone would accept it.
            if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) throw Unreadable{};
        }
        return static_cast<T>(v);
    }
    throw Unreadable{};
}

// Moves the text out of the parsed value, which is dropped right after.
std::string read_text(Json& value) {
    if (!value.is_string()) throw Unreadable{};
    return std::move(value.get_ref<std::string&>());
}

}  // namespace

Json audit_record_json(const AuditRecord& r) {
    Json out = Json::object();
    out["kind"] = r.kind;
    out["at"] = r.at;
    out["approvalId"] = r.approval_id;
    out["connId"] = r.conn_id;
    out["connName"] = r.conn_name;
    out["host"] = r.host;
    out["username"] = r.username;
    out["port"] = r.port;
    out["command"] = r.command;
    out["decision"] = r.decision;
    // Optional fields are left out when unset, while those above are written even when the record
    // never filled them, as in an outcome record.
    if (r.outcome) out["outcome"] = *r.outcome;
    if (r.exit_code) out["exitCode"] = *r.exit_code;
    if (r.duration_ms) out["durationMs"] = *r.duration_ms;
    if (r.stdout_bytes) out["stdoutBytes"] = *r.stdout_bytes;
    if (r.stderr_bytes) out["stderrBytes"] = *r.stderr_bytes;
    if (r.server_port) out["serverPort"] = *r.server_port;
    if (r.run_mode) out["runMode"] = *r.run_mode;
    return out;
}

// JSON escapes line feeds inside strings, so a command of several lines still takes one line of
// the log, which the reader splits at line feeds.
std::string audit_record_line(const AuditRecord& record) { return to_compact(audit_record_json(record)); }

std::optional<AuditRecord> parse_audit_line(std::string_view line) {
    std::optional<Json> value = try_parse_strict(line);
    if (!value || !value->is_object()) return std::nullopt;
    AuditRecord r;
    bool has_kind = false, has_at = false, has_id = false;
    try {
        for (auto it = value->begin(); it != value->end(); ++it) {
            const std::string& key = it.key();
            Json& v = it.value();
            // Null means unset for the optional fields only; a null port or kind makes the line
            // unreadable. Unknown keys match no branch and are ignored.
            bool null = v.is_null();
            if (key == "kind") {
                r.kind = read_text(v);
                has_kind = true;
            } else if (key == "at") {
                r.at = read_integer<std::int64_t>(v);
                has_at = true;
            } else if (key == "approvalId") {
                r.approval_id = read_text(v);
                has_id = true;
            } else if (key == "connId") {
                r.conn_id = read_text(v);
            } else if (key == "connName") {
                // Filtered again on reading, whatever the line holds; text already filtered comes
                // out unchanged, since U+FFFD maps to itself. The command is kept as written.
                r.conn_name = shown_text(read_text(v));
            } else if (key == "host") {
                r.host = shown_text(read_text(v));
            } else if (key == "username") {
                r.username = shown_text(read_text(v));
            } else if (key == "port") {
                r.port = read_integer<std::uint16_t>(v);
            } else if (key == "command") {
                r.command = read_text(v);
            } else if (key == "decision") {
                r.decision = read_text(v);
            } else if (key == "outcome") {
                if (!null) r.outcome = read_text(v);
            } else if (key == "exitCode") {
                if (!null) r.exit_code = read_integer<std::int32_t>(v);
            } else if (key == "durationMs") {
                if (!null) r.duration_ms = read_integer<std::uint64_t>(v);
            } else if (key == "stdoutBytes") {
                if (!null) r.stdout_bytes = read_integer<std::uint64_t>(v);
            } else if (key == "stderrBytes") {
                if (!null) r.stderr_bytes = read_integer<std::uint64_t>(v);
            } else if (key == "serverPort") {
                if (!null) r.server_port = read_integer<std::uint16_t>(v);
            } else if (key == "runMode") {
                if (!null) r.run_mode = read_text(v);
            }
        }
    } catch (const Unreadable&) {
        return std::nullopt;
    }
    // The log reader sorts out outcomes by kind, joins them to decisions by approval id and orders
    // entries by time, so a line lacking one of these is refused. Other missing fields keep their
    // defaults.
    if (!has_kind || !has_at || !has_id) return std::nullopt;
    return r;
}

}  // namespace zolvet::mcp::guard
