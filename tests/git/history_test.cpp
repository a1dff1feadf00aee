/*
 * Compares two routes from raw bytes to JSON string text, first on chosen valid and malformed
 * sequences and then on 65536 bytes of noise.
 */
#include "git/history/history.h"

#include <gtest/gtest.h>

#include <random>

#include "core/json.h"
#include "core/utf8.h"

namespace zolvet::git {
namespace {

// The one-buffer writer must give exactly the text the general path gives:
// the lossy decoding, then the JSON writer.
TEST(JsonStringTextLossy, SameTextAsDecodingThenWriting) {
    // Cut, overlong and out-of-range sequences are where decoders differ in how many replacement
    // characters they emit. The length 10 keeps the NUL: three letters, the NUL and six more.
    const std::string cases[] = {
        "",
        "plain ascii",
        std::string("nul\0inside", 10),
        "quote \" backslash \\ controls \b\f\n\r\t\x01\x1f del \x7f",
        "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
        "\x80 lone continuation \xbf",
        "\xc3 truncated two, \xe2\x82 truncated three, \xf0\x9f\x98 truncated four",
        "\xc0\xaf overlong \xe0\x80\xaf \xf0\x80\x80\xaf",
        "\xed\xa0\x80 surrogate \xf4\x90\x80\x80 above the range \xff\xfe",
        "ends in a lead byte \xe2",
    };
    for (const std::string& bytes : cases) {
        EXPECT_EQ(json_string_text_lossy(bytes), to_compact(Json(utf8_lossy(bytes)))) << bytes;
    }
    // The fixed seed repeats the same noise on each run, so a failure can be reproduced.
    std::mt19937 gen(7);
    std::string noise(1 << 16, '\0');
    for (char& c : noise) c = static_cast<char>(gen());
    EXPECT_EQ(json_string_text_lossy(noise), to_compact(Json(utf8_lossy(noise))));
}

}  // namespace
}  // namespace zolvet::git
