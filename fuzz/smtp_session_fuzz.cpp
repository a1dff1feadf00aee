// SMTP sessions: every input line of a session gets an answer or a stored
// message, never a crash, and a stored message keeps the size limit.
#include "fuzz/fuzz.h"
#include "mail_catcher/smtp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zolvet::fuzz::as_text(data, size);
    zolvet::mail_catcher::SmtpSession session(4096);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto outcome = zolvet::mail_catcher::handle_smtp_line(session, line);
        if (outcome.kind == zolvet::mail_catcher::SmtpOutcome::Kind::Store) {
            FUZZ_CHECK(outcome.transaction.data.size() <= 4096);
        }
        if (outcome.kind == zolvet::mail_catcher::SmtpOutcome::Kind::Quit || end == std::string_view::npos) break;
        start = end + 1;
    }
    return 0;
}
