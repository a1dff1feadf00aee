// The sign-in redirect's request as the browser (or anyone on the machine)
// sends it: any bytes give a code with the expected state, or an error text;
// every text is valid UTF-8, and an answer is a whole HTTP response whose
// length header matches its body.
#include <charconv>
#include <string>

#include "core/utf8_check.h"
#include "fuzz/fuzz.h"
#include "net/oauth/callback_request.h"

namespace oauth = zolvet::oauth;

namespace {

constexpr std::string_view kState = "st4te-_.~";

void check_answer(const std::string& answer) {
    FUZZ_CHECK(answer.starts_with("HTTP/1.1 "));
    const std::size_t end = answer.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string::npos);
    const std::string_view head(answer.data(), end);
    const std::size_t at = head.find("\r\nContent-Length: ");
    FUZZ_CHECK(at != std::string_view::npos);
    std::size_t length = 0;
    const char* digits = head.data() + at + 18;
    std::from_chars(digits, head.data() + head.size(), length);
    FUZZ_CHECK(length == answer.size() - end - 4);
    FUZZ_CHECK(zolvet::is_valid_utf8(answer));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 8192) return 0;  // one read of the listener's buffer
    const oauth::Served served = oauth::examine(zolvet::fuzz::as_text(data, size), std::string(kState));
    if (const auto* result = std::get_if<oauth::OAuthCallbackResult>(&served.outcome)) {
        FUZZ_CHECK(result->state == kState);
        FUZZ_CHECK(zolvet::is_valid_utf8(result->code));
        FUZZ_CHECK(served.answer.has_value());
    } else {
        FUZZ_CHECK(zolvet::is_valid_utf8(std::get<std::string>(served.outcome)));
    }
    if (served.answer) check_answer(*served.answer);
    return 0;
}
