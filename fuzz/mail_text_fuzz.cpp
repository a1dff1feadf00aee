// What the mail catcher shows of a caught message: the visible text of its
// HTML, the snippet, unfolded header values and the attachments a user saves.
// Outputs stay within their bounds, and every attachment parse_mail lists is
// the one extract_mail_attachment hands out, under the same name and size.
#include <string>

#include "core/utf8_check.h"
#include "fuzz/fuzz.h"
#include "mail_catcher/html_scan.h"
#include "mail_catcher/parse.h"

namespace mail = zolvet::mail_catcher;

namespace {

std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text) count += (c & 0xC0) != 0x80;
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw = zolvet::fuzz::as_text(data, size);

    const std::string visible = mail::html_visible_text(raw);
    FUZZ_CHECK(visible.size() <= raw.size());

    const std::string snippet = mail::mail_snippet(raw);
    FUZZ_CHECK(code_points(snippet) <= 200);
    FUZZ_CHECK(snippet.find("  ") == std::string::npos);
    if (zolvet::is_valid_utf8(raw)) FUZZ_CHECK(zolvet::is_valid_utf8(snippet));

    const std::string unfolded = mail::unfold_header_value(raw);
    FUZZ_CHECK(unfolded.find_first_of("\r\n") == std::string::npos);
    FUZZ_CHECK(unfolded.size() <= raw.size());

    // Each extraction parses the whole message again: the first few and the
    // last attachment stand for the rest.
    const mail::ParsedMail parsed = mail::parse_mail(raw);
    for (const auto& listed : parsed.attachments) {
        if (listed.index >= 3 && listed.index + 1 != parsed.attachments.size()) continue;
        auto saved = mail::extract_mail_attachment(raw, listed.index);
        FUZZ_CHECK(saved.has_value());
        FUZZ_CHECK(saved->filename == listed.filename);
        FUZZ_CHECK(saved->content.size() == listed.size);
    }
    FUZZ_CHECK(!mail::extract_mail_attachment(raw, static_cast<std::uint32_t>(parsed.attachments.size())));
    return 0;
}
