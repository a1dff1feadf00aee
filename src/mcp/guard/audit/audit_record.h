// One line of the terminal audit log: a decision about an agent's proposal
// or the outcome of its run. Written as compact JSON, seventeen keys in a
// fixed order, absent optional keys left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace zolvet::mcp {

// The record type is the MCP server's (its audit writer hands records on);
// the guard builds, writes and reads them.
struct AuditRecord {
    std::string kind;  // "decision" or "outcome"
    std::int64_t at = 0;  // wall clock, ms since the Unix epoch
    std::string approval_id;
    std::string conn_id;
    std::string conn_name;
    std::string host;
    std::string username;
    std::uint16_t port = 0;
    std::string command;
    std::string decision;
    std::optional<std::string> outcome;  // "completed" or "failed"
    std::optional<std::int32_t> exit_code;
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::uint64_t> stdout_bytes;
    std::optional<std::uint64_t> stderr_bytes;
    std::optional<std::uint16_t> server_port;
    std::optional<std::string> run_mode;  // "visible_tab", "background" or "sftp"

    bool operator==(const AuditRecord&) const = default;
};

}  // namespace zolvet::mcp

namespace zolvet::mcp::guard {

using mcp::AuditRecord;

Json audit_record_json(const AuditRecord& record);
// The compact line without its line feed.
std::string audit_record_line(const AuditRecord& record);

// One line (already trimmed) read back: nullopt when it is not one JSON
// object, holds a key twice, lacks `kind`, `at` or `approvalId`, or has a
// value of the wrong type or out of range. Unknown keys are ignored; an
// optional key given as null counts as absent.
std::optional<AuditRecord> parse_audit_line(std::string_view line);

}  // namespace zolvet::mcp::guard
