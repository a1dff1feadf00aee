// Caught mail: any bytes parse (or give the empty record), and the spam
// scorer and HTML scanners take whatever the parse holds.
#include "fuzz/fuzz.h"
#include "mail_catcher/html_scan.h"
#include "mail_catcher/parse.h"
#include "mail_catcher/spam.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw = zolvet::fuzz::as_text(data, size);
    zolvet::mail_catcher::ParsedMail mail = zolvet::mail_catcher::parse_mail(raw);
    auto score = zolvet::mail_catcher::score_spam(mail, "sender@example.test", 1);
    FUZZ_CHECK(score.score >= 0.0);
    // The scanners also read the raw bytes as HTML.
    for (const auto& link : zolvet::mail_catcher::html_links(raw)) FUZZ_CHECK(!link.href.empty());
    (void)zolvet::mail_catcher::html_img_tags(raw);
    const std::string stripped = zolvet::mail_catcher::strip_data_uri_payloads(raw);
    FUZZ_CHECK(stripped.size() <= raw.size());
    return 0;
}
