#include "ftp/text_files.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/error.h"

namespace zolvet::ftp {
namespace {

namespace asio = boost::asio;

TEST(TextFiles, BytesToTextIsStrictUtf8) {
    struct Case {
        std::string bytes;
        bool text;
    } cases[] = {
        {"", true},
        {"\xEF\xBB\xBFline\r\n\t\0x", true},
        {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
        {"\x80", false},                  // stray continuation
        {"\xC0\xAF", false},              // overlong "/"
        {"\xE0\x80\xAF", false},          // overlong, three bytes
        {"\xED\xA0\x80", false},          // encoded surrogate
        {"\xF4\x90\x80\x80", false},      // above U+10FFFF
        {"ok\xE2\x82", false},            // cut off at the end
        {"caf\xE9", false},
        {"\xFF", false},
    };
    // Built from a plain literal, the string stops at its first NUL, so this row is set again with
    // a length. The 13 bytes take in the inner NUL and the literal's own terminator. The row must
    // stay at index 1.
    cases[1].bytes = std::string("\xEF\xBB\xBFline\r\n\t\0x", 13);
    for (const Case& c : cases) {
        if (c.text) {
            // Accepted text comes back byte for byte, with its byte order mark and CRLF kept.
            EXPECT_EQ(bytes_to_text(c.bytes, "/p"), c.bytes);
        } else {
            try {
                bytes_to_text(c.bytes, "/p");
                ADD_FAILURE() << "accepted " << c.bytes;
            } catch (const Error& e) {
                EXPECT_STREQ(e.what(), "not_text: /p is not a UTF-8 text file");
            }
        }
    }
}

TEST(TextFiles, RecordsKeepTheirKeyOrder) {
    // The dumped text is compared so that key order counts; an unknown time is written as null,
    // not left out.
    EXPECT_EQ(text_file_json("ab", 7).dump(), R"({"content":"ab","mtime":7,"size":2})");
    EXPECT_EQ(text_file_json("", std::nullopt).dump(), R"({"content":"","mtime":null,"size":0})");
    EXPECT_EQ(write_result_json(std::nullopt).dump(), R"({"mtime":null})");
}

TEST(TextFiles, MdtmTimeIsUtcWholeSeconds) {
    // A fraction is dropped, not rounded, but a dot needs digits after it. A blank before or a CR
    // after the time is ignored, other trailing text is not, and times before 1970 are negative.
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> secs;
    } cases[] = {
        {"20231114221320", 1'700'000'000},
        {"20231114221320.987", 1'700'000'000},
        {" 19700101000000\r", 0},
        {"19691231235959", -1},
        {"20240229120000", 1'709'208'000},
        {"2023111422132", std::nullopt},
        {"20231314221320", std::nullopt},
        {"2023111422132x", std::nullopt},
        {"20231114221320.", std::nullopt},
        {"20231114221320 extra", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_mdtm_time(c.text), c.secs) << c.text;
}

// A server's folder in memory; names listed in `links` stand for the file
// they name, as a server's open follows them.
class FakeRemote final : public RemoteFiles {
public:
    std::map<std::string, std::string> files;
    // Maps the name of a link to the name of the file it stands for.
    std::map<std::string, std::string> links;
    std::vector<std::string> steps;

    asio::awaitable<void> write_in_place(const std::string& path, const std::string& bytes) override {
        // Logs the path as the caller gave it, before any link is followed.
        steps.push_back("in place " + path);
        auto link = links.find(path);
        files[link == links.end() ? path : link->second] = bytes;
        co_return;
    }
};

// Returns nothing on success and the error text when the save throws Error. Any other exception
// leaves the handler and comes out of io.run, which ends the test as a failure.
std::optional<std::string> save(FakeRemote& remote, std::string path, std::string text) {
    asio::io_context io;
    std::optional<std::string> failure;
    asio::co_spawn(io, replace_remote_file(remote, std::move(path), std::move(text)), [&](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const Error& err) {
            failure = err.what();
        }
    });
    io.run();
    return failure;
}

// No temporary and no rename: a linked name keeps its link, and its file
// gets the text.
TEST(TextFiles, RemoteSaveWritesInPlace) {
    FakeRemote r;
    r.files = {{"/d/real.txt", "old"}};
    r.links = {{"/d/link.txt", "/d/real.txt"}};
    EXPECT_EQ(save(r, "/d/link.txt", "new"), std::nullopt);
    // Had the text gone under the link's name, files would hold a second key.
    EXPECT_EQ(r.files, (std::map<std::string, std::string>{{"/d/real.txt", "new"}}));
    EXPECT_EQ(save(r, "/d/fresh.txt", ""), std::nullopt);
    // Exactly one write for each save, also for the empty text.
    EXPECT_EQ(r.steps, (std::vector<std::string>{"in place /d/link.txt", "in place /d/fresh.txt"}));
}

}  // namespace
}  // namespace zolvet::ftp
