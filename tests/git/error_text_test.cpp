/*
 * Pins the exact text built from a libgit2 error, the refusal of strings with NUL bytes, and the
 * rules for a path given relative to a repository. Accepted paths come back trimmed, while
 * refusals quote the input as it was typed.
 */
#include "git/error_text.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace zolvet::git {
namespace {

// Class and code are added independently: {1, -2} names just the class, {0, -22} just the code,
// and {35, -24} neither, which leaves the bare message.
TEST(GitErrorText, NamesClassAndCodeOnlyFromTheTables) {
    struct Case {
        int klass;
        int code;
        const char* want;
    } cases[] = {
        {4, -3, "m; class=Reference (4); code=NotFound (-3)"},
        {33, -33, "m; class=Sha1 (33); code=HashsumMismatch (-33)"},
        {34, -37, "m; class=Http (34); code=Timeout (-37)"},
        {12, -11, "m; class=Net (12); code=NotFastForward (-11)"},
        {0, -1, "m"},
        {35, -24, "m"},
        {36, -30, "m"},
        {1, -2, "m; class=NoMemory (1)"},
        {0, -22, "m; code=Uncommitted (-22)"},
    };
    for (const auto& c : cases) EXPECT_EQ(git_error_text("m", c.klass, c.code), c.want) << c.klass << " " << c.code;
}

TEST(GitErrorText, NulBytesAreRefusedBeforeLibgit2SeesThem) {
    // The length 3 keeps the inner NUL. A C function would stop there and act on "a", a different
    // name from the one given.
    std::string text("a\0b", 3);
    try {
        git_c_str(text);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), kNulByteText);
    }
    EXPECT_STREQ(git_c_str(std::string("ok")), "ok");
}

// Only a whole ".." segment is refused, so "a/..b" and "..a" pass. Trimming covers Unicode blanks
// such as U+00A0 and U+3000.
TEST(RepoRelativePath, AcceptsAndTrims) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {" notes/a.md ", "notes/a.md"}, {"notes\\a.md", "notes\\a.md"}, {"a/..b", "a/..b"}, {"..a", "..a"},
        {"./a", "./a"},                 {"a//b", "a//b"},               {"\xC2\xA0x\xE3\x80\x80", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(check_repo_relative_path(c.in), c.want) << c.in;
}

// A backslash counts as a separator when looking for "..", although accepted paths keep theirs
// unchanged. A colon is refused anywhere, which covers drive letters too.
TEST(RepoRelativePath, RefusesQuotingThePathUntrimmed) {
    for (const char* in : {"a/../b", "..", "a\\..\\b", "../x", "/etc/x", "\\\\server\\share\\x", "C:\\x", "a:b", "",
                           "   ", "x/.."}) {
        try {
            check_repo_relative_path(in);
            ADD_FAILURE() << in;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Not a file inside the repository: ") + in);
        }
    }
}

}  // namespace
}  // namespace zolvet::git
