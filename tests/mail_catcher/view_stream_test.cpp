#include "mail_catcher/view_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mail_catcher/parse.h"

namespace zolvet::mail_catcher {
namespace {

struct Unref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
template <class T>
using Ptr = std::unique_ptr<T, Unref>;

std::string read_all(GMimeStream* stream) {
    std::string out;
    char buf[7];  // small reads cross every bound
    for (;;) {
        ssize_t n = g_mime_stream_read(stream, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// What GMime makes of a message: the message written back out, and each
// leaf's decoded content, in order.
std::vector<std::string> gmime_view_of(GMimeStream* stream) {
    Ptr<GMimeParser> parser(g_mime_parser_new_with_stream(stream));
    Ptr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!message) return {"(no message)"};
    std::vector<std::string> out;
    char* written = g_mime_object_to_string(GMIME_OBJECT(message.get()), nullptr);
    out.emplace_back(written ? written : "");
    g_free(written);
    GMimePartIter* iter = g_mime_part_iter_new(GMIME_OBJECT(message.get()));
    do {
        GMimeObject* part = g_mime_part_iter_get_current(iter);
        if (!part || !GMIME_IS_PART(part)) continue;
        Ptr<GMimeStream> sink(g_mime_stream_mem_new());
        if (GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part))) {
            g_mime_data_wrapper_write_to_stream(content, sink.get());
        }
        GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink.get()));
        out.emplace_back(reinterpret_cast<const char*>(bytes->data), bytes->len);
    } while (g_mime_part_iter_next(iter));
    g_mime_part_iter_free(iter);
    return out;
}

class ViewStream : public ::testing::Test {
protected:
    static void SetUpTestSuite() { g_mime_init(); }
};

// The view gives the parser what GMime's own (copying) memory stream gives
// it, for well-formed and broken messages alike.
TEST_F(ViewStream, ParsesLikeGMimesMemoryStream) {
    const std::string messages[] = {
        "From: a@x\r\nTo: b@y\r\nSubject: plain\r\n\r\nhello\r\n",
        "Subject: no body",
        "",
        "From: a@x\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
        "--b1\r\nContent-Type: text/plain\r\n\r\nbody text\r\n"
        "--b1\r\nContent-Type: multipart/alternative; boundary=\"b2\"\r\n\r\n"
        "--b2\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--b2--\r\n"
        "--b1\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"a.bin\"\r\n\r\nAAECAwQFBgc=\r\n"
        "--b1\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\ninner body\r\n"
        "--b1--\r\nepilogue\r\n",
        // Never closed: the boundary and the base64 run to the end of the bytes.
        "Content-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\nContent-Transfer-Encoding: base64\r\n\r\nQUJD",
        // Bare LF line ends and a NUL inside a header.
        std::string("Subject: a\0b\nFrom: c@d\n\nline\n", 29),
    };
    for (const std::string& raw : messages) {
        SCOPED_TRACE(raw);
        Ptr<GMimeStream> copied(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
        Ptr<GMimeStream> viewed(new_view_stream(raw));
        EXPECT_EQ(gmime_view_of(viewed.get()), gmime_view_of(copied.get()));
    }
}

// Bounds a substream was given past the bytes, seeks outside them and reads
// after the end never reach memory beyond the view.
TEST_F(ViewStream, ReadsStayInsideTheBytes) {
    const std::string full = "0123456789abcdef";
    std::string_view bytes(full.data(), 10);  // the view ends before the string does
    Ptr<GMimeStream> stream(new_view_stream(bytes));
    EXPECT_EQ(g_mime_stream_length(stream.get()), 10);
    EXPECT_EQ(read_all(stream.get()), "0123456789");
    EXPECT_TRUE(g_mime_stream_eos(stream.get()));
    char c = 0;
    EXPECT_EQ(g_mime_stream_read(stream.get(), &c, 1), 0);

    EXPECT_EQ(g_mime_stream_seek(stream.get(), 11, GMIME_STREAM_SEEK_SET), -1);
    EXPECT_EQ(g_mime_stream_seek(stream.get(), -1, GMIME_STREAM_SEEK_SET), -1);
    EXPECT_EQ(g_mime_stream_seek(stream.get(), -3, GMIME_STREAM_SEEK_END), 7);
    EXPECT_EQ(read_all(stream.get()), "789");
    EXPECT_EQ(g_mime_stream_reset(stream.get()), 0);
    EXPECT_EQ(read_all(stream.get()), "0123456789");

    struct Case {
        gint64 start;
        gint64 end;
        std::string_view content;
    };
    const Case cases[] = {
        {2, 5, "234"}, {4, -1, "456789"}, {6, 1000, "6789"}, {10, 12, ""}, {50, 60, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.start);
        Ptr<GMimeStream> sub(g_mime_stream_substream(stream.get(), k.start, k.end));
        EXPECT_EQ(read_all(sub.get()), k.content);
        EXPECT_EQ(g_mime_stream_seek(sub.get(), 0, GMIME_STREAM_SEEK_SET), -1);  // before its start
        EXPECT_EQ(g_mime_stream_reset(sub.get()), 0);
        EXPECT_EQ(read_all(sub.get()), k.content);
    }
    // A substream of a substream ends where the outer one does.
    Ptr<GMimeStream> outer(g_mime_stream_substream(stream.get(), 2, 8));
    Ptr<GMimeStream> inner(g_mime_stream_substream(outer.get(), 5, 100));
    EXPECT_EQ(read_all(inner.get()), "567");

    EXPECT_EQ(g_mime_stream_write(stream.get(), "x", 1), -1);
    EXPECT_EQ(g_mime_stream_close(stream.get()), 0);
    EXPECT_EQ(g_mime_stream_read(stream.get(), &c, 1), -1);
}

// A part's content is a view of the message's own bytes, so a body that
// needs no decoding is read where it stands; a decoder's output goes
// straight into the string that keeps it.
TEST_F(ViewStream, PartContentsAreViewsAndSinksAppend) {
    const std::string raw =
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nbody text\r\n--b--\r\n";
    Ptr<GMimeStream> stream(new_view_stream(raw));
    Ptr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    Ptr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    ASSERT_TRUE(message);
    GMimeObject* part = g_mime_multipart_get_part(GMIME_MULTIPART(g_mime_message_get_mime_part(message.get())), 0);
    GMimeStream* content = g_mime_data_wrapper_get_stream(g_mime_part_get_content(GMIME_PART(part)));
    auto bytes = view_stream_bytes(content);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, "body text");
    EXPECT_EQ(bytes->data(), raw.data() + raw.find("body text"));

    Ptr<GMimeStream> copied(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
    EXPECT_FALSE(view_stream_bytes(copied.get()));

    std::string out = "kept ";
    Ptr<GMimeStream> sink(new_string_sink(out));
    EXPECT_EQ(g_mime_stream_write(sink.get(), "one ", 4), 4);
    EXPECT_EQ(g_mime_stream_write_string(sink.get(), "two"), 3);
    EXPECT_EQ(out, "kept one two");
    char c = 0;
    EXPECT_EQ(g_mime_stream_read(sink.get(), &c, 1), -1);
}

// A hostile message parsed over the view: a thousand unclosed parts each
// claiming a huge size. What the parse takes from it stays within the
// message's own bytes.
TEST_F(ViewStream, HostileMessageStaysBounded) {
    std::string raw = "Content-Type: multipart/mixed; boundary=z\r\n\r\n";
    for (int i = 0; i < 1000; ++i) {
        raw += "--z\r\nContent-Type: application/octet-stream\r\nContent-Length: 999999999999\r\n"
               "Content-Transfer-Encoding: base64\r\nContent-ID: <p" + std::to_string(i) + ">\r\n\r\nQUJD\r\n";
    }
    ParsedMail mail = parse_mail(raw);
    ASSERT_EQ(mail.attachments.size(), 1000u);
    std::uint64_t decoded = 0;
    for (const auto& a : mail.attachments) decoded += a.size;
    EXPECT_EQ(decoded, 3000u);
    auto last = extract_mail_attachment(raw, 999);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->content, "ABC");
}

}  // namespace
}  // namespace zolvet::mail_catcher
