/*
 * Feeds raw strings and messages to the parser's functions and compares the results with exact
 * expected values. The text helpers are checked first, on single strings. Whole messages then go
 * through parse_mail, and in several tests extract_mail_attachment reads the same bytes, so that
 * the listed attachments and the extracted ones must agree by index and size. Expected bodies come
 * from gmime_text_of, which runs GMime directly on the same message. The tests share no state.
 */
#include "mail_catcher/parse.h"

#include <gtest/gtest.h>

#include <gmime/gmime.h>

#include <memory>

#include "core/utf8.h"
#include "mail_catcher/html_scan.h"

namespace zolvet::mail_catcher {
namespace {

TEST(HtmlVisibleText, TagsCommentsAndBlocksBecomeBlanks) {
    struct Case {
        std::string_view html;
        std::string_view text;
    };
    // A bare < opens a tag that runs to the next >, so "a < b c > d" loses "b c". &amp;lt; ends as
    // a plain <, because what &amp; decodes to is decoded once more. An unclosed comment or script
    // hides everything to the end of the input, while a > inside a quoted attribute does not close
    // its tag.
    const Case cases[] = {
        {"<p>two<br>words</p>", "two words"},
        {"<style>p { color: red }</style>word", "word"},
        {"1 &lt; 2 &amp;&amp; &amp;lt;", "1 < 2 && <"},
        {"a < b c > d", "a d"},
        {"before<!-- never closed", "before"},
        {"before<script>var x = '</p>';", "before"},
        {"<a title='x > y'>link</a>", "link"},
        {"x<SCRIPT>hidden</script >y", "x y"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        EXPECT_EQ(html_visible_text(c.html), c.text);
    }
}

TEST(MailSnippet, JoinsWordsAndCutsAtTwoHundredCharacters) {
    EXPECT_EQ(mail_snippet("  one\r\n\ttwo\u00a0 three  "), "one two three");
    std::string long_text;
    // Each round collapses to two letters and one blank, so 100 rounds are well past the cut. 66
    // rounds give 198 characters and the two letters of the next word make 200, so the cut falls
    // right after a word.
    for (int i = 0; i < 100; ++i) long_text += "\u00e9\u00e9  \n";
    std::string snippet = mail_snippet(long_text);
    // 66 words and blanks make 200 characters, 2 bytes a letter.
    EXPECT_EQ(snippet.rfind("\u00e9\u00e9 \u00e9\u00e9", 0), 0u);
    std::size_t chars = 0;
    for (unsigned char c : snippet) chars += (c & 0xC0) != 0x80;
    EXPECT_EQ(chars, 200u);
    EXPECT_EQ(mail_snippet(" \t\r\n "), "");
}

// Name and address are trimmed before the form is chosen, so a name of blanks counts as a missing
// one. The angle brackets appear only when both are left.
TEST(FormatAddress, NameAndAddressForms) {
    EXPECT_EQ(format_address("  Ada  ", " ada@x "), "Ada <ada@x>");
    EXPECT_EQ(format_address("Ada", ""), "Ada");
    EXPECT_EQ(format_address(std::nullopt, "ada@x"), "ada@x");
    EXPECT_EQ(format_address("  ", std::nullopt), "");
}

TEST(UnfoldHeaderValue, JoinsTrimmedLinePieces) {
    // The empty line between the pieces adds no second blank, and the encoded word passes through
    // undecoded.
    EXPECT_EQ(unfold_header_value(" =?utf-8?q?a?=\r\n  b\r\n\r\n\tc \n"), "=?utf-8?q?a?= b c");
    EXPECT_EQ(unfold_header_value(""), "");
}

// The index counts from 0 and the name from 1. The last case needs the sum in more than 32 bits:
// 4294967295 + 1 would otherwise wrap to 0. An empty or unlisted type gets .bin.
TEST(MailAttachmentFileName, ExtensionByLowerCasedType) {
    struct Case {
        std::uint32_t index;
        std::string_view mime;
        std::string_view name;
    };
    const Case cases[] = {
        {0, "application/pdf", "attachment-1.pdf"}, {1, "IMAGE/JPEG", "attachment-2.jpg"},
        {2, "text/plain", "attachment-3.txt"},     {3, "image/png", "attachment-4.png"},
        {4, "image/gif", "attachment-5.gif"},      {5, "text/html", "attachment-6.html"},
        {6, "application/zip", "attachment-7.bin"}, {4294967295u, "", "attachment-4294967296.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mime);
        EXPECT_EQ(mail_attachment_file_name(c.index, c.mime), c.name);
    }
}

TEST(JsonArrayOrEmpty, CompactWithUnicodeAsIs) {
    EXPECT_EQ(json_array_or_empty({"Zoë <z@x>", "a\"b"}), "[\"Zoë <z@x>\",\"a\\\"b\"]");
    // A lone FF byte is not valid UTF-8 and cannot be written as JSON, so the whole array becomes
    // an empty one.
    EXPECT_EQ(json_array_or_empty({std::string("\xff")}), "[]");
}

TEST(ParseMail, DateInUtcAndAMessageWithoutHeaders) {
    ParsedMail mail = parse_mail("Date: Wed, 2 Jul 2025 23:05:09 +0000\r\nSubject:   padded  \r\n\r\nhi\r\n");
    EXPECT_EQ(mail.date, "2025-07-02T23:05:09Z");
    EXPECT_EQ(mail.subject, "padded");
    // Empty input still gives a ParsedMail. Its html is absent, which is distinct from an HTML
    // body that is empty.
    ParsedMail empty = parse_mail("");
    EXPECT_TRUE(empty.from.empty());
    EXPECT_TRUE(empty.attachments.empty());
    EXPECT_FALSE(empty.html.has_value());
}

// The index counts attachments and not parts: the body comes first in the message, yet index 0 is
// notes.txt. Both parts are text/plain, so it is the disposition that sets the attachment apart.
// Index 1 is past the end and answers nothing.
TEST(ExtractMailAttachment, ByIndexInParseOrder) {
    std::string raw =
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
        "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=\"notes.txt\"\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n\r\na=3Db\r\n--b--\r\n";
    auto first = extract_mail_attachment(raw, 0);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->filename, "notes.txt");
    EXPECT_EQ(first->content, "a=b");
    EXPECT_FALSE(extract_mail_attachment(raw, 1).has_value());
    EXPECT_EQ(parse_mail(raw).text, "body");  // the line break before a boundary belongs to it
}

// An attachment's size is its decoded size, whether or not its content is
// kept for the HTML: the same as the bytes extract_mail_attachment answers.
TEST(ParseMail, AttachmentSizesAreDecodedSizes) {
    // The first round has no HTML body; the second has one that refers to the base64 part by its
    // Content-ID. The sizes must be the same in both.
    for (std::string_view html : {"", "--b\r\nContent-Type: text/html\r\n\r\n<img src=\"cid:i\">\r\n"}) {
        SCOPED_TRACE(html);
        std::string raw = "Content-Type: multipart/mixed; boundary=b\r\n\r\n" + std::string(html) +
                          "--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
                          "Content-ID: <i>\r\n\r\nAAECAwQFBgcICQ==\r\n"
                          "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment\r\n"
                          "Content-Transfer-Encoding: quoted-printable\r\n\r\na=3Db=\r\nc\r\n"
                          "--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\ninner body\r\n--b--\r\n";
        ParsedMail mail = parse_mail(raw);
        ASSERT_EQ(mail.attachments.size(), 3u);
        // The base64 text has 16 characters, two of them padding, so it holds 12 - 2 = 10 bytes.
        // In the quoted-printable part =3D is one byte and the soft line break vanishes, leaving
        // "a=bc", 4 bytes.
        const std::uint64_t expected[] = {10, 4, 0};  // 0: the attached message as written out
        for (std::uint32_t i = 0; i < 3; ++i) {
            auto extracted = extract_mail_attachment(raw, i);
            ASSERT_TRUE(extracted);
            EXPECT_EQ(mail.attachments[i].size, extracted->content.size());
            if (expected[i] != 0) {
                EXPECT_EQ(mail.attachments[i].size, expected[i]);
            }
        }
        EXPECT_GT(mail.attachments[2].size, 0u);
    }
}

// One pass over the HTML with a map from id to part: quoted references of
// either quote are replaced, each as often as it appears; the first part with
// an id wins; unquoted, unknown and unclosed references stay as written.
TEST(ParseMail, QuotedCidReferencesBecomeDataUrls) {
    std::string raw =
        "Content-Type: multipart/related; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/html\r\n\r\n"
        "<img src=\"cid:a\"><img src='cid:a'><img src=cid:a><img src=\"cid:b\"><img src=\"cid:zz\">"
        "<p title=\"x\">'cid:b'\"cid:a\"cid:b\" <img src='cid:a\r\n"
        "--b\r\nContent-Type: image/png\r\nContent-ID: <a>\r\n\r\nA\r\n"
        "--b\r\nContent-Type: image/gif\r\nContent-ID: <b>\r\n\r\nB\r\n"
        "--b\r\nContent-Type: image/jpeg\r\nContent-ID: <a>\r\n\r\nC\r\n--b--\r\n";
    // The part bodies are the single bytes A and B, which encode to QQ== and Qg==. The third part
    // repeats the id a with another type and body, so taking the later part would show at once.
    const std::string a = "data:image/png;base64,QQ==";
    const std::string b = "data:image/gif;base64,Qg==";
    // The quote that closes "cid:a" also opens the "cid:b" right after it, and both are replaced.
    // A scan that skips past the closing quote would miss the second one.
    EXPECT_EQ(parse_mail(raw).html,
              "<img src=\"" + a + "\"><img src='" + a + "'><img src=cid:a><img src=\"" + b +
                  "\"><img src=\"cid:zz\"><p title=\"x\">'" + b + "'\"" + a + "\"" + b + "\" <img src='cid:a");
    // Inlined images stay in the attachment list, as does the part whose id was already taken.
    EXPECT_EQ(parse_mail(raw).attachments.size(), 3u);
}

// Parts without a transfer encoding are their bytes as they stand, NULs and
// bare CRs included: the size, the saved content and the inlined image.
TEST(ParseMail, UnencodedPartsAreTheirOwnBytes) {
    // The length is given because the bytes start with a NUL, where a plain C string would end.
    // They also hold a bare CR, a CR LF and bytes that are not UTF-8, so text handling of any kind
    // would change them.
    const std::string blob("\0\x01\r\x89PNG\xFF\r\n\0z", 12);
    const std::string raw = "Content-Type: multipart/related; boundary=b\r\n\r\n"
                            "--b\r\nContent-Type: text/html\r\n\r\n<img src=\"cid:i\">\r\n"
                            "--b\r\nContent-Type: image/png\r\nContent-ID: <i>\r\n\r\n" + blob + "\r\n"
                            "--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: binary\r\n"
                            "Content-Disposition: attachment; filename=a.bin\r\n\r\n" + blob + "\r\n--b--\r\n";
    ParsedMail mail = parse_mail(raw);
    ASSERT_EQ(mail.attachments.size(), 2u);
    for (std::uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(mail.attachments[i].size, blob.size());
        auto extracted = extract_mail_attachment(raw, i);
        ASSERT_TRUE(extracted);
        EXPECT_EQ(extracted->content, blob);
    }
    // 12 bytes make exactly 16 base64 characters, without padding.
    EXPECT_EQ(mail.html, "<img src=\"data:image/png;base64,AAENiVBOR/8NCgB6\">");
}

// A body as GMime's own text of a part gives it (decoded, converted to
// UTF-8, a C string), repaired by utf8_lossy: what parse_mail must answer
// however it gets there.
std::optional<std::string> gmime_text_of(const std::string& raw, int part_index) {
    g_mime_init();
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    std::optional<std::string> out;
    if (message) {
        // The message keeps ownership of this part and of a child taken from it, so neither is
        // released here; both are valid only until the message is.
        GMimeObject* part = g_mime_message_get_mime_part(message);
        // A negative index keeps the message's top part; otherwise the index picks a child of a
        // multipart.
        if (part_index >= 0 && GMIME_IS_MULTIPART(part)) part = g_mime_multipart_get_part(GMIME_MULTIPART(part), part_index);
        if (part && GMIME_IS_TEXT_PART(part)) {
            char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
            // The text is read as a C string and so ends at its first NUL. A null text becomes an
            // empty string, which leaves nullopt to mean that there was no message or no text
            // part.
            out = text ? utf8_lossy(text) : std::string();
            g_free(text);
        }
        g_object_unref(message);
    }
    g_object_unref(parser);
    g_object_unref(stream);
    return out;
}

// Bodies that need neither decoding nor conversion are taken straight from
// the message; the others go through GMime's decoders. Both give what
// GMime's text of the part gives, for every encoding and charset, valid
// UTF-8 or not, NULs and line ends included.
TEST(ParseMail, BodiesAreGMimesTextOfThePart) {
    struct Case {
        std::string_view headers;  // of the part, each ending in CR LF
        std::string body;
    };
    // Some bytes show up only after decoding: YWL/Y2QNCg== holds an FF between "ab" and "cd", and
    // YQBi is a, NUL, b. Bodies with a NUL of their own are given with a length, so that the rest
    // is not cut off.
    const Case cases[] = {
        {"", "plain ASCII\r\nsecond line\r\n"},
        {"", "no line end at all"},
        {"", "invalid \xFF byte and caf\xC3\xA9\r\n"},
        {"", std::string("before\0after\r\n", 14)},
        {"Content-Type: text/plain; charset=utf-8\r\n", "caf\xC3\xA9 \xF0\x9F\x98\x80\r\n"},
        {"Content-Type: text/plain; charset=\"UTF-8\"\r\n", "dropped \xFF by the converter\r\n"},
        {"Content-Type: text/plain; charset=utf8\r\n", "cut at the end \xC3"},
        {"Content-Type: text/plain; charset=us-ascii\r\n", "ascii as declared\r\n"},
        {"Content-Type: text/plain; charset=us-ascii\r\n", "not ascii \xE9\r\n"},
        {"Content-Type: text/plain; charset=iso-8859-1\r\n", "latin \xE9t\xE9\r\n"},
        {"Content-Type: text/plain; charset=iso-2022-jp\r\n", "\x1B$B$3$s\x1B(B ok\r\n"},
        {"Content-Type: text/plain; charset=x-no-such-charset\r\n", "kept \xE9\r\n"},
        {"Content-Type: text/plain; charset=windows-1252\r\nContent-Transfer-Encoding: quoted-printable\r\n",
         "price =80 caf=E9 soft=\r\nbreak\r\n"},
        {"Content-Transfer-Encoding: base64\r\n", "YWL/Y2QNCg==\r\n"},
        {"Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n", "Y2Fmw6kgYWL/\r\n"},
        {"Content-Transfer-Encoding: base64\r\n", "YQBi\r\n"},  // a NUL once decoded
        {"Content-Transfer-Encoding: x-uuencode\r\n", "begin 644 f\r\n#86)C\r\n`\r\nend\r\n"},
        {"Content-Transfer-Encoding: 8bit\r\n", "eight bit caf\xC3\xA9\r\n"},
        {"Content-Transfer-Encoding: binary\r\n", std::string("bin\0ary\r\n", 10)},
        {"Content-Transfer-Encoding: x-unknown\r\n", "left =3D as is\r\n"},
        {"", "bare\nline feeds\n"},
        {"", ""},
    };
    for (const Case& c : cases) {
        for (std::string_view subtype : {"plain", "html"}) {
            std::string headers(c.headers);
            // The HTML variant needs its type written out, since a part without a Content-Type is
            // text/plain. Where a type is present only the 10 characters of text/plain are
            // swapped, which keeps the charset.
            if (subtype == "html") {
                if (headers.find("Content-Type:") == std::string::npos) headers += "Content-Type: text/html\r\n";
                else headers.replace(headers.find("text/plain"), 10, "text/html");
            }
            const std::string single = headers + "\r\n" + c.body;
            // The CR LF added after the body belongs to the boundary, so the part's body is the
            // same as in the single message, with or without a line end of its own.
            const std::string multi = "Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\n" + headers + "\r\n" +
                                      c.body + "\r\n--b--\r\n";
            // -1 compares the top part of the single message, 0 the first child of the multipart.
            for (const auto& [raw, index] : {std::pair{single, -1}, std::pair{multi, 0}}) {
                SCOPED_TRACE(testing::PrintToString(raw));
                ParsedMail mail = parse_mail(raw);
                std::optional<std::string> expected = gmime_text_of(raw, index);
                // Without this check, a part that GMime does not see as text would give nullopt
                // and match a body that parse_mail did not find either.
                ASSERT_TRUE(expected.has_value());
                EXPECT_EQ(subtype == "plain" ? mail.text : mail.html, expected);
            }
        }
    }
}

}  // namespace
}  // namespace zolvet::mail_catcher
