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
    cases[1].bytes = std::string("\xEF\xBB\xBFline\r\n\t\0x", 13);
    for (const Case& c : cases) {
        if (c.text) {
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
    EXPECT_EQ(text_file_json("ab", 7).dump(), R"({"content":"ab","mtime":7,"size":2})");
    EXPECT_EQ(text_file_json("", std::nullopt).dump(), R"({"content":"","mtime":null,"size":0})");
    EXPECT_EQ(write_result_json(std::nullopt).dump(), R"({"mtime":null})");
}

TEST(TextFiles, MdtmTimeIsUtcWholeSeconds) {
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

// A server's folder in memory, refusing what the case asks.
class FakeRemote final : public RemoteFiles {
public:
    std::map<std::string, std::string> files;
    bool can_create = true;
    bool rename_over = true;  // OpenSSH's SFTP v3 says no
    int fail_rename_number = 0;  // the n-th rename fails (1-based)
    int renames = 0;
    std::vector<std::string> steps;

    asio::awaitable<bool> create(const std::string& sibling, const std::string& bytes) override {
        steps.push_back("create");
        if (!can_create) co_return false;
        files[sibling] = bytes;
        co_return true;
    }
    asio::awaitable<void> write_in_place(const std::string& path, const std::string& bytes) override {
        steps.push_back("in place");
        files[path] = bytes;
        co_return;
    }
    asio::awaitable<void> rename(const std::string& from, const std::string& to) override {
        ++renames;
        steps.push_back("rename");
        if (renames == fail_rename_number) throw Error("refused");
        if (!files.count(from)) throw Error("no such file");
        if (!rename_over && files.count(to)) throw Error("file exists");
        files[to] = files[from];
        files.erase(from);
        co_return;
    }
    asio::awaitable<void> remove(const std::string& path) override {
        steps.push_back("remove");
        files.erase(path);
        co_return;
    }
};

std::optional<std::string> save(FakeRemote& remote, std::string text) {
    asio::io_context io;
    std::optional<std::string> failure;
    asio::co_spawn(io, replace_remote_file(remote, "/d/f.txt", std::move(text)), [&](std::exception_ptr e) {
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

std::map<std::string, std::string> only(std::string path, std::string text) { return {{path, text}}; }

TEST(TextFiles, RemoteSaveReplacesTheFileWhole) {
    {
        FakeRemote r;
        r.files = only("/d/f.txt", "old");
        EXPECT_EQ(save(r, "new"), std::nullopt);
        EXPECT_EQ(r.files, only("/d/f.txt", "new"));
        EXPECT_EQ(r.steps, (std::vector<std::string>{"create", "rename"}));
    }
    {  // refuses to rename over a file: the old one is set aside, then removed
        FakeRemote r;
        r.rename_over = false;
        r.files = only("/d/f.txt", "old");
        EXPECT_EQ(save(r, "new"), std::nullopt);
        EXPECT_EQ(r.files, only("/d/f.txt", "new"));
        EXPECT_EQ(r.steps, (std::vector<std::string>{"create", "rename", "rename", "rename", "remove"}));
    }
    {  // the second rename fails: the old file goes back, the sibling goes
        FakeRemote r;
        r.rename_over = false;
        r.fail_rename_number = 3;
        r.files = only("/d/f.txt", "old");
        EXPECT_EQ(save(r, "new"), "refused");
        EXPECT_EQ(r.files, only("/d/f.txt", "old"));
    }
    {  // a new file whose rename fails: nothing to set aside, no sibling left
        FakeRemote r;
        r.fail_rename_number = 1;
        EXPECT_EQ(save(r, "new"), "refused");
        EXPECT_TRUE(r.files.empty());
    }
    {  // no sibling can be created: written in place
        FakeRemote r;
        r.can_create = false;
        r.files = only("/d/f.txt", "old");
        EXPECT_EQ(save(r, "new"), std::nullopt);
        EXPECT_EQ(r.files, only("/d/f.txt", "new"));
        EXPECT_EQ(r.steps, (std::vector<std::string>{"create", "in place"}));
    }
}

TEST(TextFiles, SiblingsStayInTheFileFolder) {
    std::string s = remote_sibling("/d/f.txt", "save");
    EXPECT_TRUE(s.starts_with("/d/.f.txt.")) << s;
    EXPECT_TRUE(remote_sibling("f.txt", "old").starts_with(".f.txt.")) << remote_sibling("f.txt", "old");
    EXPECT_NE(remote_sibling("/d/f.txt", "save"), remote_sibling("/d/f.txt", "save"));
}

}  // namespace
}  // namespace zolvet::ftp
