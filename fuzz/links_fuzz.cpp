// Links handed over by the desktop: every parser takes any text without
// failing, and what a content link names is never empty.
#include "fuzz/fuzz.h"
#include "links/content/content_link.h"
#include "links/deep/links.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zolvet::fuzz::as_text(data, size);
    (void)zolvet::deep_link::parse_link(text);
    (void)zolvet::deep_link::query_param(text, "code");
    if (auto doc = zolvet::content_link::parse_document_link(text)) FUZZ_CHECK(!doc->doc_id.empty());
    (void)zolvet::content_link::parse_board_link(text);
    (void)zolvet::content_link::parse_content_link(text);
    return 0;
}
