/*
 * Pins the exact bytes of an encoded multipart form, and that a large upload isn't copied when the
 * caller gives its fields away.
 */
#include "net/http/multipart.h"

#include <gtest/gtest.h>

namespace zolvet::http {
namespace {

TEST(Multipart, PartsInOrderWithTheirNamesTypesAndEscapes) {
    std::vector<FormField> fields = {
        {"file", std::string("\0\r\n\x01", 4), "shot \"1\".png.bin", "application/octet-stream"},
        {"name", "a\r\nb", std::nullopt, std::nullopt},
        {"odd", "x", std::nullopt, "text/plain\r\nX-Injected: 1"},
    };
    // The file bytes start with a zero, so they are added with an explicit length. Quotes in a
    // filename become %22 and line breaks vanish from a content type, where they would start a new
    // header; in a part's body they stay.
    const std::string expected = std::string(
        "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"shot %221%22.png.bin\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n") + std::string("\0\r\n\x01", 4) +
        "\r\n--B\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\na\r\nb\r\n"
        "--B\r\nContent-Disposition: form-data; name=\"odd\"\r\nContent-Type: text/plainX-Injected: 1\r\n\r\nx\r\n"
        "--B--\r\n";
    EXPECT_EQ(encode_multipart_form(fields, "B"), expected);
    EXPECT_EQ(encode_multipart_form(std::vector<FormField>{}, "B"), "--B--\r\n");
}

TEST(Multipart, ALargeFirstPartStaysInItsBuffer) {
    std::string blob(1 << 20, 'z');
    // The spare capacity leaves room for the part headers and the second field, so the body can
    // grow around the blob without a new allocation.
    blob.reserve(blob.size() + 4096);
    const char* buffer = blob.data();
    std::vector<FormField> fields;
    fields.push_back({"file", std::move(blob), "a.bin", "application/octet-stream"});
    fields.push_back({"size", "1048576", std::nullopt, std::nullopt});
    // Has to be taken before the move below; it supplies the expected body through the call that
    // leaves its fields alone.
    const std::vector<FormField> copy = fields;
    std::string body = encode_multipart_form(std::move(fields), "B");
    EXPECT_EQ(body.data(), buffer);
    EXPECT_EQ(body, encode_multipart_form(copy, "B"));
}

}  // namespace
}  // namespace zolvet::http
