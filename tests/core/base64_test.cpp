#include "core/base64.h"

#include <gtest/gtest.h>

namespace zolvet {
namespace {

struct Vector {
    std::string_view plain;
    std::string_view encoded;
};
constexpr Vector kVectors[] = {  // RFC 4648, section 10
    {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64, KnownVectorsBothWays) {
    for (const auto& v : kVectors) {
        SCOPED_TRACE(v.encoded);
        EXPECT_EQ(encode_base64(v.plain), v.encoded);
        EXPECT_EQ(decode_base64(v.encoded), std::string(v.plain));
    }
}

TEST(Base64, RefusesNonCanonicalText) {
    const char* bad[] = {"Zg", "Zg=", "Zh==", "Zm9v\n", " Zm9v", "Zm9=v", "Zg==Zg==", "Z===", "Zm8+_w==", "====", "Zm9"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_EQ(decode_base64(text), std::nullopt);
    }
}

TEST(Base64, UrlSafeWithoutPadding) {
    std::string bytes("\xfb\xff\xbf", 3);
    EXPECT_EQ(encode_base64(bytes, Base64Alphabet::UrlSafe, Base64Padding::None), "-_-_");
    EXPECT_EQ(decode_base64("-_-_", Base64Alphabet::UrlSafe, Base64Padding::None), bytes);
    EXPECT_EQ(decode_base64("Zg", Base64Alphabet::UrlSafe, Base64Padding::None), "f");
    EXPECT_EQ(decode_base64("+/+/", Base64Alphabet::UrlSafe, Base64Padding::None), std::nullopt);
    EXPECT_EQ(decode_base64("Zg==", Base64Alphabet::UrlSafe, Base64Padding::None), std::nullopt);
}

}  // namespace
}  // namespace zolvet
