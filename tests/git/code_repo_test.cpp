/*
 * Pins the rules for remote URLs, clone destinations, commit messages and read limits, mostly as
 * tables of input and expected text. Where a function refuses input by throwing Error, the loop
 * catches it and compares what() with the same column that holds accepted results, so one table
 * covers both outcomes. The destination test is the one that touches the disk: it builds a small
 * tree in a temp folder named after the process id and removes it before and after. The tests
 * share no state and can run in any order.
 */
#include "git/code_repo/code_repo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/error.h"
#include "git/history/history.h"

namespace zolvet::git {
namespace {

namespace fs = std::filesystem;

std::string error_of(auto&& fn) {
    try {
        fn();
    } catch (const Error& e) {
        return e.what();
    }
    return "<none>";
}

TEST(CodeRepoUrl, StripUserinfoOnlyFromHttp) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"https://ann:pw@h/team/app.git", "https://h/team/app.git"},
        {"http://ann@127.0.0.1:8080/x.git?q=a@b", "http://127.0.0.1:8080/x.git?q=a@b"},
        {"https://a@b@h", "https://h"},
        {"https://h/p@q", "https://h/p@q"},
        {"HTTPS://ann:pw@h/x", "HTTPS://ann:pw@h/x"},
        {"ssh://git@h/x.git", "ssh://git@h/x.git"},
        {"git@h:team/x.git", "git@h:team/x.git"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_url_userinfo(c.in), c.want) << c.in;
    // The log's form trims and drops user-info for any scheme starting "http".
    EXPECT_EQ(log_remote_url("  https://ann:pw@h/x.git \n"), "https://h/x.git");
    EXPECT_EQ(log_remote_url("httpx://u@h/x"), "httpx://h/x");
    EXPECT_EQ(log_remote_url("ssh://git@h/x"), "ssh://git@h/x");
    // Blanks are trimmed even where no scheme matches.
    EXPECT_EQ(log_remote_url(" git@h:x "), "git@h:x");
}

// Once an @ is present, a colon anywhere in the https authority counts as a password: ann@h:8443
// is refused although 8443 is a port, while h:8443 without a user passes.
TEST(CodeRepoUrl, CloneUrlRules) {
    const std::string spaces = "code_repo_bad_url: empty or contains spaces";
    const std::string password = "code_repo_bad_url: keep the password out of the URL";
    const std::string https = "code_repo_bad_url: use https://";
    const std::string form = "code_repo_bad_url: use an https://, ssh:// or git@host: URL";
    struct Case {
        std::string in;
        std::string want;  // accepted text, or the error
    } cases[] = {
        {"git@h:team/app.git", "git@h:team/app.git"},
        {"ssh://git@h/team/app.git", "ssh://git@h/team/app.git"},
        {"  https://h/team/app.git\t", "https://h/team/app.git"},
        {"https://ann@h/x.git", "https://ann@h/x.git"},
        {"https://h:8443/x.git", "https://h:8443/x.git"},
        {"https://ann:pw@h/x.git", password},
        {"https://ann@h:8443/x.git", password},
        {"http://localhost:3000/x.git", "http://localhost:3000/x.git"},
        {"http://127.0.0.1/x.git", "http://127.0.0.1/x.git"},
        {"http://u:p@127.0.0.1:9/x.git", "http://u:p@127.0.0.1:9/x.git"},
        {"http://[::1]/x.git", "http://[::1]/x.git"},
        {"http://[::1]:8080/x.git", "http://[::1]:8080/x.git"},
        {"http://h/x.git", https},
        {"http://127.0.0.1.evil/x", https},
        {"http://127.0.0.1@evil/x", https},
        {"HTTPS://h/x.git", form},
        {"git://h/x.git", form},
        {"file:///C:/x", form},
        {"host:path", form},
        {"git@host:", form},
        {"a/b@h:x", form},
        {"https://h/a b", spaces},
        {"   ", spaces},
        {"", spaces},
        {"https://h/\x7f", spaces},
        {"https://h/a\xc2\xa0", "https://h/a"},  // trailing NBSP is trimmed
        {"https://h/a\xc2\xa0z", spaces},
        {"https://h/a\xc2\x85z", spaces},
        {std::string("https://h/a\0b", 13), spaces},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            got = check_clone_url(c.in);
        } catch (const Error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.want) << c.in;
    }
}

TEST(CodeRepoDest, DestinationRules) {
    fs::path tmp = fs::temp_directory_path() / ("code_repo_dest_" + std::to_string(::getpid()));
    // Process ids are reused, so a run that stopped early may have left this folder behind, and
    // its contents would disturb the existence and emptiness checks.
    fs::remove_all(tmp);
    fs::create_directories(tmp / "own");
    fs::create_directories(tmp / "real");
    fs::create_directory_symlink(tmp / "real", tmp / "link");
    std::ofstream(tmp / "file") << "x";
    // The temp folder may itself sit behind a link, as /tmp does on macOS. Resolving the own
    // folder gives it the same form as a resolved destination.
    std::vector<fs::path> own{fs::canonical(tmp / "own")};
    const std::string choose = "code_repo_dest_refused: choose a folder on this computer";
    const std::string parent = "code_repo_dest_refused: the parent folder does not exist on this computer";
    std::string base = tmp.native();
    // In the last case the outer blanks, the double slash, the "." and the closing slash all
    // vanish, link resolves to real, and app is appended although it does not exist yet. A ".." is
    // refused outright, not resolved, even in /x/.. where it would lead back to the base folder.
    struct Case {
        std::string in;
        std::string want;
    } cases[] = {
        {"/", choose},
        {"//", choose},
        {"relative/app", choose},
        {"", choose},
        {"/a/../b", choose},
        {base + "/x/..", choose},
        {base + "/missing/app", parent},
        {base + "/file/app", parent},
        {base + "/own/app", "code_repo_refused"},
        {base + "/own", "code_repo_refused"},
        {"  " + base + "//link/./app/ ", fs::canonical(tmp / "real").native() + "/app"},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            got = check_clone_dest(c.in, own).target.native();
        } catch (const Error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.want) << c.in;
    }
    // Still empty after real/app was accepted above, so checking a destination creates nothing.
    EXPECT_TRUE(dir_is_empty(tmp / "real"));
    EXPECT_FALSE(dir_is_empty(tmp));
    // Nothing is trimmed here, and the spelling alone does not decide: an existing regular file
    // gives false, a link to a folder true.
    EXPECT_FALSE(is_absolute_path(" " + base));
    EXPECT_FALSE(is_absolute_path((tmp / "file").native()));
    EXPECT_TRUE(is_absolute_path((tmp / "link").native()));
    EXPECT_EQ(error_of([&] { check_code_repo_path(base + "/a/../b"); }),
              "code_repo_refused: the repository folder must be an absolute path");
    EXPECT_EQ(error_of([&] { check_code_repo_path((tmp / "file").native()); }),
              "code_repo_missing: the repository folder was not found on this device");
    fs::remove_all(tmp);
}

TEST(CodeRepoLog, SummaryAndBodyCutByScalarValues) {
    struct Case {
        std::string in;
        std::string summary;
        std::string body;
    } cases[] = {
        {"Fix login\n\nDetails\n", "Fix login", "Details"},
        {"Fix\r\n\r\nMore\r\n", "Fix", "More"},
        {"one line", "one line", ""},
        {"  \n  ", "", ""},
        {"bad \xff byte\n", "bad \xef\xbf\xbd byte", ""},
    };
    for (const auto& c : cases) {
        auto [summary, body] = split_commit_message(c.in);
        EXPECT_EQ(summary, c.summary) << c.in;
        EXPECT_EQ(body, c.body) << c.in;
    }
    // Each é takes two bytes, so 600 of them cut to 500 characters leave 1000 bytes; a limit
    // counted in bytes would stop at 250 characters.
    std::string e_acute = "\xc3\xa9";
    std::string long_summary;
    for (int i = 0; i < 600; ++i) long_summary += e_acute;
    std::string long_body;
    // This emoji takes four bytes in UTF-8 and two units in UTF-16. 4100 of them cut to 4000 leave
    // 16000 bytes, while counting UTF-16 units would leave half as many.
    for (int i = 0; i < 4100; ++i) long_body += "\xf0\x9f\x98\x80";
    auto [summary, body] = split_commit_message(long_summary + "\n" + long_body);
    EXPECT_EQ(summary.size(), 500 * e_acute.size());
    EXPECT_EQ(body.size(), 4000u * 4);
}

TEST(GitReadLimits, ClampsAndKindTables) {
    // An absent limit takes the default, but an explicit 0 is raised to 1 and not read as absent.
    // Values above the maximum are lowered to it.
    EXPECT_EQ(log_limit(std::nullopt), 300u);
    EXPECT_EQ(log_limit(0), 1u);
    EXPECT_EQ(log_limit(5000), 2000u);
    EXPECT_EQ(history_limit(std::nullopt), 100u);
    EXPECT_EQ(history_limit(0), 1u);
    EXPECT_EQ(history_limit(1000), 500u);
    EXPECT_STREQ(delta_kind(GIT_DELTA_COPIED), "added");
    EXPECT_STREQ(delta_kind(GIT_DELTA_UNTRACKED), "added");
    EXPECT_STREQ(delta_kind(GIT_DELTA_RENAMED), "modified");
    EXPECT_STREQ(delta_kind(GIT_DELTA_TYPECHANGE), "modified");
    EXPECT_STREQ(delta_kind(GIT_DELTA_DELETED), "deleted");
    // Several status bits can be set at once; here the new file in the work tree wins over the
    // deletion in the index.
    EXPECT_STREQ(status_kind(GIT_STATUS_INDEX_DELETED | GIT_STATUS_WT_NEW), "added");
    EXPECT_STREQ(status_kind(GIT_STATUS_WT_DELETED), "deleted");
    EXPECT_STREQ(status_kind(GIT_STATUS_CONFLICTED), "modified");
    std::vector<FileChange> files{{"a/b", "added"}, {"a.txt", "added"}, {"a", "added"}, {"B.txt", "added"}};
    sort_by_path(files);
    std::vector<std::string> order;
    for (const auto& f : files) order.push_back(f.path);
    // The order is by bytes: B (0x42) comes before a (0x61), and "a.txt" before "a/b" because the
    // dot (0x2E) is just below the slash (0x2F).
    EXPECT_EQ(order, (std::vector<std::string>{"B.txt", "a", "a.txt", "a/b"}));
}

}  // namespace
}  // namespace zolvet::git
