// A caught message's text and HTML bodies are what GMime's own text of the
// part gives (decoded, converted to UTF-8, a C string), repaired to valid
// UTF-8, whichever way parse_mail takes them: straight from the message
// bytes or through the decoders.
// Input: a byte for the charset, one for the transfer encoding, one for the
// shape (plain or HTML, alone or inside a multipart), then the body.
#include <gmime/gmime.h>

#include <mutex>
#include <optional>
#include <string>

#include "core/utf8.h"
#include "fuzz/fuzz.h"
#include "mail_catcher/parse.h"

namespace {

std::optional<std::string> gmime_text_of(const std::string& raw, bool in_multipart) {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    std::optional<std::string> out;
    if (message) {
        GMimeObject* part = g_mime_message_get_mime_part(message);
        if (in_multipart && part && GMIME_IS_MULTIPART(part)) {
            part = g_mime_multipart_get_count(GMIME_MULTIPART(part)) > 0
                       ? g_mime_multipart_get_part(GMIME_MULTIPART(part), 0)
                       : nullptr;
        }
        if (part && GMIME_IS_TEXT_PART(part)) {
            char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
            out = text ? zolvet::utf8_lossy(text) : std::string();
            g_free(text);
        }
        g_object_unref(message);
    }
    g_object_unref(parser);
    g_object_unref(stream);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    static constexpr const char* kCharsets[] = {nullptr,      "utf-8",      "UTF-8", "utf8",        "us-ascii",
                                                "iso-8859-1", "windows-1252", "iso-2022-jp", "utf-16", "x-none"};
    static constexpr const char* kEncodings[] = {nullptr, "7bit", "8bit", "binary", "base64", "quoted-printable",
                                                 "x-uuencode", "x-other"};
    const char* charset = kCharsets[data[0] % std::size(kCharsets)];
    const char* encoding = kEncodings[data[1] % std::size(kEncodings)];
    const bool html = data[2] & 1;
    const bool in_multipart = data[2] & 2;
    const std::string_view body = zolvet::fuzz::as_text(data + 3, size - 3);

    std::string headers = std::string("Content-Type: text/") + (html ? "html" : "plain");
    if (charset) headers += std::string("; charset=") + charset;
    headers += "\r\n";
    if (encoding) headers += std::string("Content-Transfer-Encoding: ") + encoding + "\r\n";
    std::string raw = headers + "\r\n" + std::string(body);
    if (in_multipart) {
        raw = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" + raw + "\r\n--b--\r\n";
    }

    const zolvet::mail_catcher::ParsedMail mail = zolvet::mail_catcher::parse_mail(raw);
    const std::optional<std::string> expected = gmime_text_of(raw, in_multipart);
    if (!expected) return 0;  // the body did not end up as the part looked at
    FUZZ_CHECK((html ? mail.html : mail.text) == expected);
    return 0;
}
