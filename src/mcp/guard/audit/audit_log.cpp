#include "mcp/guard/audit/audit_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "core/remove_below.h"
#include "core/bounded_read.h"
#include "core/error.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "core/utf8_check.h"
#include "core/white_space.h"
#include "sync/db/paths.h"

namespace zolvet::mcp::guard {

namespace {

constexpr std::string_view kTarget = "app_lib::mcp::terminal_audit";

std::mutex& append_lock() {
    static std::mutex lock;
    return lock;
}

void append_failed(std::string_view why) {
    log::warn(kTarget, "[mcp] terminal audit append failed ({}); the line was not written", why);
}

std::string errno_text(int error) { return std::system_category().message(error); }

// Our own file, so never read through a link; a FIFO or device in its
// place reads as no file. Rotation keeps each file near 1 MiB.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
    try {
        return read_bounded_file(path, kDataFileReadLimit, FileLinks::Refuse);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

}  // namespace

std::filesystem::path terminal_audit_path(lib::App& app) {
    return sync::current_account_subdir(app, "mcp") / "terminal-audit.jsonl";
}

std::filesystem::path previous_audit_path(const std::filesystem::path& path) {
    std::filesystem::path previous = path;
    previous.replace_extension("1.jsonl");
    return previous;
}

void append_audit_record_to(const std::filesystem::path& path, const AuditRecord& record) {
    std::filesystem::path parent = path.parent_path();
    if (parent.empty()) {
        append_failed("audit path has no parent");
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
        append_failed(ec.message());
        return;
    }
    std::string line = audit_record_line(record);
    line.push_back('\n');

    std::lock_guard<std::mutex> lock(append_lock());
    // Rotate before writing: a log may pass 1 MiB by its last line. Every
    // failure here is ignored; the next append tries again.
    std::error_code size_error;
    std::uintmax_t size = std::filesystem::file_size(path, size_error);
    if (!size_error && size >= kAuditRotateBytes) {
        std::filesystem::path previous = previous_audit_path(path);
        std::error_code ignored;
        remove_file_of_ours(previous, ignored);
        std::filesystem::rename(path, previous, ignored);
    }
    // A link in the log's place is never written through, and a FIFO never
    // waited on.
    UniqueFd fd;
    try {
        fd = open_regular_file_for_writing(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
    } catch (const std::system_error& e) {
        append_failed(e.code().message());
        return;
    }
    // A line cut by a crash or a full disk is ended first: glued to it, this
    // record would be lost with the fragment. The fragment stays, one
    // unreadable line, since the log is never shortened.
    struct stat st {};
    char last = '\n';
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0 && ::pread(fd.get(), &last, 1, st.st_size - 1) == 1 &&
        last != '\n') {
        line.insert(line.begin(), '\n');
    }
    // One write carries the whole line; the loop only finishes a write the
    // kernel cut short (a full disk reports its error on the next round).
    std::size_t written = 0;
    while (written < line.size()) {
        ssize_t n = ::write(fd.get(), line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int error = n < 0 ? errno : EIO;
            fd.reset();
            append_failed(errno_text(error));
            return;
        }
        written += static_cast<std::size_t>(n);
    }
    ::fsync(fd.get());  // a failed flush loses nothing the kernel does not already hold
}

AuditReadResult read_audit_texts(const std::vector<std::string>& texts, std::uint64_t limit) {
    limit = std::clamp<std::uint64_t>(limit, 1, kMaxAuditLimit);
    AuditReadResult result;
    std::vector<AuditRecord> outcomes;
    for (const std::string& text : texts) {
        std::string_view rest = text;
        while (!rest.empty()) {
            std::size_t newline = rest.find('\n');
            std::string_view line = rest.substr(0, newline);
            rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
            // A damaged line costs itself alone, never the file's other lines.
            if (!is_valid_utf8(line)) {
                ++result.unreadable;
                continue;
            }
            line = trim_white_space(line);
            if (line.empty()) continue;
            std::optional<AuditRecord> record = parse_audit_line(line);
            if (!record) {
                ++result.unreadable;
                continue;
            }
            if (record->kind == "outcome") {
                outcomes.push_back(std::move(*record));
            } else {
                result.entries.push_back(std::move(*record));
            }
        }
    }
    // The first entry of each approval id takes its outcomes; an outcome
    // whose decision line is gone stands as an entry of its own.
    std::unordered_map<std::string, std::size_t> first_of;
    for (std::size_t i = 0; i < result.entries.size(); ++i) first_of.try_emplace(result.entries[i].approval_id, i);
    for (AuditRecord& outcome : outcomes) {
        auto found = first_of.find(outcome.approval_id);
        if (found == first_of.end()) {
            first_of.emplace(outcome.approval_id, result.entries.size());
            result.entries.push_back(std::move(outcome));
            continue;
        }
        AuditRecord& entry = result.entries[found->second];
        entry.outcome = std::move(outcome.outcome);
        entry.exit_code = outcome.exit_code;
        entry.duration_ms = outcome.duration_ms;
        entry.stdout_bytes = outcome.stdout_bytes;
        entry.stderr_bytes = outcome.stderr_bytes;
    }
    result.total = result.entries.size();
    // Sorted by index, so only the records that are answered move.
    std::vector<std::uint32_t> order(result.entries.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return result.entries[a].at > result.entries[b].at;
    });
    if (order.size() > limit) order.resize(static_cast<std::size_t>(limit));
    std::vector<AuditRecord> newest;
    newest.reserve(order.size());
    for (std::uint32_t i : order) newest.push_back(std::move(result.entries[i]));
    result.entries = std::move(newest);
    return result;
}

AuditReadResult read_terminal_audit_at(const std::filesystem::path& path, std::uint64_t limit) {
    std::vector<std::string> texts;
    for (const std::filesystem::path& file : {previous_audit_path(path), path}) {
        std::optional<std::string> text = read_whole(file);
        if (text) texts.push_back(std::move(*text));
    }
    return read_audit_texts(texts, limit);
}

AuditReadResult read_terminal_audit(lib::App& app, std::uint64_t limit) {
    std::filesystem::path path;
    try {
        path = terminal_audit_path(app);
    } catch (const std::exception&) {
        return {};  // no account folder: nothing to read
    }
    return read_terminal_audit_at(path, limit);
}

Json audit_read_result_json(const AuditReadResult& result) {
    Json out = Json::object();
    Json entries = Json::array();
    for (const AuditRecord& record : result.entries) entries.push_back(audit_record_json(record));
    out["entries"] = std::move(entries);
    out["unreadable"] = result.unreadable;
    out["total"] = result.total;
    return out;
}

}  // namespace zolvet::mcp::guard

namespace zolvet::mcp {

void terminal_audit_append(lib::App& app, const AuditRecord& record) {
    std::filesystem::path path;
    try {
        path = guard::terminal_audit_path(app);
    } catch (const std::exception& e) {
        log::warn("app_lib::mcp::terminal_audit", "[mcp] terminal audit path unavailable ({}); the line was not written", e.what());
        return;
    }
    guard::append_audit_record_to(path, record);
}

}  // namespace zolvet::mcp
