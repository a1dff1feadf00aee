// The terminal audit log of the current account: users/<account>/mcp/
// terminal-audit.jsonl, the previous generation terminal-audit.1.jsonl. No
// state in memory: every append and every read opens and closes the files,
// so an account switch moves the next line to the new account's log.
//
// Appends come from any thread (request handlers, the approval sweeper,
// runs, commands); one process-wide lock covers rotation and append, so two
// rotations never overlap and lose a generation. Reads take no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/json.h"
#include "mcp/guard/audit/audit_record.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::mcp::guard {

inline constexpr std::uint64_t kAuditRotateBytes = 1'048'576;
inline constexpr std::uint64_t kDefaultAuditLimit = 50;
inline constexpr std::uint64_t kMaxAuditLimit = 500;

// <account folder>/mcp/terminal-audit.jsonl; throws the account folder's text.
std::filesystem::path terminal_audit_path(lib::App& app);

// A last line left without its line feed (a crash, a full disk) is ended
// before the record is added, so the record stays readable.
void append_audit_record_to(const std::filesystem::path& path, const AuditRecord& record);

struct AuditReadResult {
    std::vector<AuditRecord> entries;  // merged, newest first, at most the limit
    std::uint64_t unreadable = 0;
    std::uint64_t total = 0;  // merged entries before the limit
};

// `limit` clamped to 1..500. Never fails. A line that is not UTF-8 or not a
// record counts as unreadable; the lines around it are read.
AuditReadResult read_terminal_audit(lib::App& app, std::uint64_t limit);
AuditReadResult read_terminal_audit_at(const std::filesystem::path& path, std::uint64_t limit);
// The two files' texts, older first: the pure part of a read.
AuditReadResult read_audit_texts(const std::vector<std::string>& texts, std::uint64_t limit);

// {"entries", "unreadable", "total"}
Json audit_read_result_json(const AuditReadResult& result);

// terminal-audit.1.jsonl beside `path`.
std::filesystem::path previous_audit_path(const std::filesystem::path& path);

}  // namespace zolvet::mcp::guard

namespace zolvet::mcp {

// Never fails and never blocks on anything but the file: a failure is logged
// as a warning and the line is dropped. (Declared for the server's audit
// writer in approval_notifier.h as well.)
void terminal_audit_append(lib::App& app, const AuditRecord& record);

}  // namespace zolvet::mcp
