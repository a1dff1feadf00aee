// The terminal audit log as read from disk: any bytes, split into the two
// generations at the first NUL byte. A read never fails, keeps its counts
// consistent, and every entry it answers writes back as a line that reads
// as the same record.
#include "fuzz/fuzz.h"
#include "mcp/guard/audit/audit_log.h"

using namespace zolvet::mcp::guard;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = zolvet::fuzz::as_text(data, size);
    std::size_t split = input.find('\0');
    std::vector<std::string> texts{std::string(input.substr(0, split))};
    if (split != std::string_view::npos) texts.emplace_back(input.substr(split + 1));
    AuditReadResult result = read_audit_texts(texts, 500);
    FUZZ_CHECK(result.entries.size() <= 500);
    FUZZ_CHECK(result.entries.size() <= result.total);
    for (std::size_t i = 0; i < result.entries.size(); ++i) {
        if (i > 0) FUZZ_CHECK(result.entries[i - 1].at >= result.entries[i].at);
        std::optional<AuditRecord> back = parse_audit_line(audit_record_line(result.entries[i]));
        FUZZ_CHECK(back && *back == result.entries[i]);
    }
    return 0;
}
