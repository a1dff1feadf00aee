#include "core/c_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "core/error.h"
#include "core/wiping_allocator.h"

namespace zolvet {
namespace {

using namespace std::string_literals;

// A temporary's pointer would dangle before the library read it.
template <class T>
concept TakesCText = requires(T text) { c_text(std::forward<T>(text), "what"); };
static_assert(TakesCText<const std::string&> && TakesCText<std::string&>);
static_assert(!TakesCText<std::string>);

TEST(CText, CleanTextIsTheStringsOwn) {
    for (const std::string& text : {""s, "x"s, "http://127.0.0.1:80/"s, "caf\xc3\xa9"s, "\xff\xfe"s}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(c_text(text, "URL"), text.c_str());
        EXPECT_EQ(c_text_or_null(text), text.c_str());
        EXPECT_FALSE(holds_nul(text));
    }
}

TEST(CText, NulAnywhereIsRefusedWithItsText) {
    for (const std::string& text : {"\0"s, "\0abc"s, "pw\0secret"s, "DELETE FROM t WHERE i > 0\0 AND i = 3"s,
                                   "trailing\0"s}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(holds_nul(text));
        EXPECT_EQ(c_text_or_null(text), nullptr);
        try {
            c_text(text, "SQL");
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.text(), "SQL must not contain a NUL character");
        }
    }
    EXPECT_THROW(refuse_nul("a\0b"s, "path"), Error);
    EXPECT_NO_THROW(refuse_nul("ab", "path"));
}

TEST(CText, WipedStringsPassToo) {
    const WipedString clean("secret");
    const WipedString cut("se\0cret", 7);
    EXPECT_EQ(c_text(clean, "passphrase"), clean.c_str());
    EXPECT_EQ(c_text_or_null(cut), nullptr);
    EXPECT_THROW(c_text(cut, "passphrase"), Error);
}

}  // namespace
}  // namespace zolvet
