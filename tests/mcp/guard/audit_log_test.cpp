/*
 * Checks the terminal audit log, a file of one JSON record per line with one older generation
 * beside it. Records made by decision() and outcome() are written through append_audit_record_to
 * or planted as raw text, then read back through read_terminal_audit_at, which joins an outcome to
 * its decision by approval id. The tests cover the exact line format, rotation, concurrent
 * writers, torn or foreign lines, and paths that are not regular files.
 */
#include "mcp/guard/audit/audit_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "support/test_support.h"

namespace zolvet::mcp::guard {
namespace {

// Reads bytes as they are, so line ends and broken UTF-8 can be compared exactly. A missing file
// gives an empty string.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces whatever the file held. The stream is a temporary, so the text is flushed and the file
// closed before the function returns.
void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

AuditRecord decision(std::string id, std::int64_t at, std::string command = "ls") {
    AuditRecord r;
    r.kind = "decision";
    r.at = at;
    r.approval_id = std::move(id);
    r.conn_id = "c1";
    r.conn_name = "Box";
    r.host = "127.0.0.1";
    r.username = "u";
    r.port = 22;
    r.command = std::move(command);
    r.decision = "approved";
    r.server_port = 8762;
    r.run_mode = "background";
    return r;
}

// Leaves the connection fields and the command at their defaults; the approval id is what ties it
// to a decision.
AuditRecord outcome(std::string id, std::int64_t at, std::int32_t code) {
    AuditRecord r;
    r.kind = "outcome";
    r.at = at;
    r.approval_id = std::move(id);
    r.outcome = "completed";
    r.exit_code = code;
    r.duration_ms = 12;
    r.stdout_bytes = 3;
    r.stderr_bytes = 0;
    r.server_port = 8762;
    return r;
}

std::string line(const AuditRecord& r) { return audit_record_line(r) + "\n"; }

TEST(AuditLine, KeysInOrderAbsentOnesLeftOut) {
    // The quote and the line feed must come out escaped, the latter so that a record stays on one
    // line, while the two bytes of é are written as they are.
    AuditRecord r = decision("a1", 5, "echo \"q\"\n\xc3\xa9");
    EXPECT_EQ(audit_record_line(r),
              R"({"kind":"decision","at":5,"approvalId":"a1","connId":"c1","connName":"Box","host":"127.0.0.1",)"
              R"("username":"u","port":22,"command":"echo \"q\"\n)"
              "\xc3\xa9"
              R"(","decision":"approved","serverPort":8762,"runMode":"background"})");
    EXPECT_EQ(parse_audit_line(audit_record_line(r)), r);
    // A negative exit code has to survive the round trip too.
    AuditRecord o = outcome("a1", 6, -2);
    EXPECT_EQ(parse_audit_line(audit_record_line(o)), o);
}

TEST(AuditLine, UnreadableLines) {
    // Each entry breaks one rule where it can: a required key missing or doubled, a fractional
    // time, text after the object, or a number out of range. Port 70000 is above 65535, and
    // 2147483648 is one more than a signed 32-bit exit code can hold.
    const char* bad[] = {
        "{}",
        R"({"kind":"decision","approvalId":"a"})",                   // no at
        R"({"kind":"decision","at":1,"approvalId":"a","at":2})",     // a key twice
        R"({"kind":"decision","at":1.5,"approvalId":"a"})",
        R"({"kind":"decision","at":1,"approvalId":"a","port":70000})",
        R"({"kind":"decision","at":1,"approvalId":"a","exitCode":2147483648})",
        R"({"kind":"decision","at":1,"approvalId":"a","connId":null})",
        R"({"kind":"decision","at":1,"approvalId":"a"} x)",
        "[1]",
        "not json",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_audit_line(text));
    }
    // An unknown key is ignored, and null for an optional field reads as absent. For connId, in
    // the list above, null makes the line unreadable.
    auto extra = parse_audit_line(R"({"kind":"decision","at":1,"approvalId":"a","extra":[1],"outcome":null})");
    ASSERT_TRUE(extra);
    EXPECT_FALSE(extra->outcome);
}

// The paths are built from dir, so it must stay declared before them. Their folder is not created
// here; a test either lets the append make it or plants a file.
class AuditFiles : public ::testing::Test {
protected:
    test::TempDir dir;
    std::filesystem::path log = dir.path() / "users" / "_local" / "mcp" / "terminal-audit.jsonl";
    std::filesystem::path previous = dir.path() / "users" / "_local" / "mcp" / "terminal-audit.1.jsonl";
};

TEST_F(AuditFiles, FirstAppendCreatesTheFolderAndAPrivateFile) {
    // Reading before anything was written is an empty result, not an error.
    AuditReadResult none = read_terminal_audit_at(log, 50);
    EXPECT_TRUE(none.entries.empty());
    EXPECT_EQ(none.unreadable, 0u);
    EXPECT_EQ(none.total, 0u);
    append_audit_record_to(log, decision("a", 1));
    EXPECT_EQ(read_file(log), line(decision("a", 1)));
    struct stat st{};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    // Only the permission bits are compared; the file type bits of st_mode are masked off.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AuditFiles, RotatesAtOneMebibyteBeforeWriting) {
    // One byte short of 1,048,576. The size is judged before the write, so this log is not rotated
    // even though the new record takes it past the limit.
    write_file(log, std::string(1'048'575, 'x'));
    append_audit_record_to(log, decision("a", 1));
    EXPECT_FALSE(std::filesystem::exists(previous));
    // The unended last line is ended first.
    EXPECT_EQ(std::filesystem::file_size(log), 1'048'575u + 1 + line(decision("a", 1)).size());

    // Exactly at the limit, so the log is moved first. The old file keeps its size, with no line
    // end added to it, and the new log starts with the record.
    write_file(log, std::string(1'048'576, 'y'));
    append_audit_record_to(log, decision("b", 2));
    EXPECT_EQ(std::filesystem::file_size(previous), 1'048'576u);
    EXPECT_EQ(read_file(log), line(decision("b", 2)));

    // A second rotation replaces the first previous generation.
    write_file(log, std::string(1'048'580, 'z'));
    append_audit_record_to(log, decision("c", 3));
    EXPECT_EQ(read_file(previous), std::string(1'048'580, 'z'));
    EXPECT_EQ(read_file(log), line(decision("c", 3)));
}

TEST_F(AuditFiles, ConcurrentAppendsAcrossRotationsLoseNoLine) {
    // Lines of about 4 KiB from eight threads at once: the log rotates once meanwhile.
    const std::string big(4000, 'c');
    // 320 records of nearly 4.2 KB make about 1.34 MB: enough to pass 1 MiB once, too little to do
    // so twice. A second rotation would discard lines and break the total below, so a change to
    // these numbers has to stay between the two.
    constexpr int kThreads = 8, kEach = 40;
    {
        // The threads join when this block ends, so all appends are finished before the log is
        // read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) append_audit_record_to(log, decision(std::to_string(t * kEach + i), i, big));
            });
        }
    }
    // Each file holds whole lines only; the two generations together hold
    // every line since the last rotation, and the previous one is full.
    AuditReadResult both = read_terminal_audit_at(log, 500);
    EXPECT_EQ(both.unreadable, 0u);
    std::uint64_t current_lines = 0;
    for (char c : read_file(log)) current_lines += c == '\n';
    std::uint64_t previous_lines = 0;
    for (char c : read_file(previous)) previous_lines += c == '\n';
    EXPECT_GE(std::filesystem::file_size(previous), kAuditRotateBytes);
    // The last append to the old log began below the limit and added less than 4200 bytes. A
    // larger file would mean that a writer had gone on past the limit without rotating.
    EXPECT_LT(std::filesystem::file_size(previous), kAuditRotateBytes + 4200);
    EXPECT_EQ(both.total, current_lines + previous_lines);
    EXPECT_EQ(both.total, std::uint64_t{kThreads * kEach});  // one rotation: every line is still there
}

TEST_F(AuditFiles, MergesOutcomesIntoTheirDecisions) {
    // The older file holds decisions for "a" and "dup" and an outcome, "gone", with no decision.
    // The log then adds a second "dup" decision, outcomes for all three ids, and a decision at 11,
    // the same time as the first "dup".
    write_file(previous, line(decision("a", 10)) + line(decision("dup", 11, "first")) + line(outcome("gone", 12, 1)));
    write_file(log, "\r\n   \n" + audit_record_line(decision("dup", 13, "second")) + "\r\n" + "{}\n" +
                        line(outcome("a", 20, 2)) + line(outcome("dup", 21, 3)) + line(outcome("gone", 22, 4)) +
                        R"({"kind":"decision","at":11,"approvalId":"same-at"})" + "\n");
    AuditReadResult got = read_terminal_audit_at(log, 50);
    EXPECT_EQ(got.unreadable, 1u);  // "{}"; blank lines are not counted
    // Three ids would suggest fewer entries, but both "dup" decisions count, as do the lone
    // outcome and "same-at": 2 + 1 + 1 + 1 = 5.
    ASSERT_EQ(got.total, 5u);
    ASSERT_EQ(got.entries.size(), 5u);
    // Newest first; equal `at` keeps file order (the previous generation first).
    EXPECT_EQ(got.entries[0].approval_id, "dup");
    EXPECT_EQ(got.entries[0].command, "second");
    // The one outcome for "dup" went to the earlier decision, so the later one has no exit code.
    EXPECT_FALSE(got.entries[0].exit_code);
    EXPECT_EQ(got.entries[1].approval_id, "gone");  // the unmatched outcome, at 12, merged with the later one
    EXPECT_EQ(got.entries[1].kind, "outcome");
    EXPECT_EQ(got.entries[1].exit_code, 4);
    EXPECT_EQ(got.entries[2].approval_id, "dup");
    EXPECT_EQ(got.entries[2].command, "first");
    EXPECT_EQ(got.entries[2].exit_code, 3);
    EXPECT_EQ(got.entries[3].approval_id, "same-at");
    EXPECT_EQ(got.entries[4].approval_id, "a");
    EXPECT_EQ(got.entries[4].at, 10);  // the decision keeps its own time
    EXPECT_EQ(got.entries[4].exit_code, 2);
    EXPECT_EQ(got.entries[4].run_mode, "background");
    EXPECT_EQ(got.entries[4].duration_ms, 12u);
}

TEST_F(AuditFiles, LimitsAndALineThatIsNotText) {
    std::string lines;
    for (int i = 0; i < 600; ++i) lines += line(decision("id" + std::to_string(i), i));
    write_file(log, lines);
    // The limit is held between 1 and 500: 0 gives one entry and 1000 gives 500.
    EXPECT_EQ(read_terminal_audit_at(log, 0).entries.size(), 1u);
    EXPECT_EQ(read_terminal_audit_at(log, 1000).entries.size(), 500u);
    EXPECT_EQ(read_terminal_audit_at(log, kDefaultAuditLimit).entries.size(), 50u);
    // The total counts what was read, not what the limit let through.
    EXPECT_EQ(read_terminal_audit_at(log, 1000).total, 600u);
    EXPECT_EQ(read_terminal_audit_at(log, 1).entries[0].at, 599);

    // A line that is not UTF-8 is one unreadable line; the file's others stay.
    write_file(previous, line(decision("old", 1)) + "\xff\xfe{}\n");
    AuditReadResult skipped = read_terminal_audit_at(log, 1000);
    // 600 records from the log and one from the older file; the unreadable line is counted apart
    // and not in the total.
    EXPECT_EQ(skipped.total, 601u);
    EXPECT_EQ(skipped.unreadable, 1u);
}

TEST_F(AuditFiles, AnAppendAfterATornLineIsReadBack) {
    const std::string whole = line(decision("a", 1, "echo \xc3\xa9t\xc3\xa9"));
    struct Case {
        const char* name;
        std::size_t cut;  // bytes of the second record that reached the disk
    };
    // The offset of the first byte of é in the second record. Cutting one byte further on leaves
    // half a character at the end of the file.
    const std::size_t e_acute = audit_record_line(decision("b", 2, "echo \xc3\xa9t\xc3\xa9")).find("\xc3\xa9");
    const Case cases[] = {{"in ASCII", 40}, {"inside a two-byte character", e_acute + 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(log);
        const std::string torn = audit_record_line(decision("b", 2, "echo \xc3\xa9t\xc3\xa9")).substr(0, c.cut);
        write_file(log, whole + torn);
        append_audit_record_to(log, decision("c", 3));
        // The fragment stays, on a line of its own.
        EXPECT_EQ(read_file(log), whole + torn + "\n" + line(decision("c", 3)));
        AuditReadResult got = read_terminal_audit_at(log, 50);
        // Only the fragment is lost. Had the new record been joined to it, "c" would have become
        // unreadable as well.
        EXPECT_EQ(got.unreadable, 1u);
        ASSERT_EQ(got.total, 2u);
        EXPECT_EQ(got.entries[0].approval_id, "c");
        EXPECT_EQ(got.entries[1].approval_id, "a");
    }
    // An intact log gets no blank line.
    std::filesystem::remove(log);
    append_audit_record_to(log, decision("a", 1));
    append_audit_record_to(log, decision("b", 2));
    EXPECT_EQ(read_file(log), line(decision("a", 1)) + line(decision("b", 2)));
}

TEST_F(AuditFiles, AFifoDeviceOrLinkInTheLogsPlaceIsNeitherWaitedOnNorWrittenThrough) {
    std::filesystem::create_directories(log.parent_path());
    const std::filesystem::path outside = dir.path() / "outside.txt";
    write_file(outside, "keep\n");
    struct Plant {
        const char* name;
        std::function<void()> make;
    };
    // Opened naively, a fifo with no partner would block, /dev/zero would never come to an end,
    // and the link to a file would let the append change outside.txt.
    const Plant plants[] = {
        {"fifo", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
        {"device link", [&] { std::filesystem::create_symlink("/dev/zero", log); }},
        {"file link", [&] { std::filesystem::create_symlink(outside, log); }},
    };
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.name);
        // Removing a symlink deletes the link and not its target, so outside.txt survives from one
        // case to the next.
        std::filesystem::remove(log);
        std::filesystem::remove(previous);
        plant.make();
        // Each returns at once: the read finds no log, the append writes nothing.
        EXPECT_EQ(read_terminal_audit_at(log, 50).total, 0u);
        append_audit_record_to(log, decision("a", 1));
        EXPECT_EQ(read_file(outside), "keep\n");
        // Still nothing to read: the append dropped its record and did not put a regular file in
        // place of the planted one.
        EXPECT_EQ(read_terminal_audit_at(log, 50).total, 0u);
    }
    // The previous generation is judged the same way.
    std::filesystem::remove(log);
    std::filesystem::create_symlink("/dev/zero", previous);
    append_audit_record_to(log, decision("b", 2));
    // The log itself was missing and has been created normally; the one entry is its record, and
    // the link in the older file's place was passed over.
    EXPECT_EQ(read_terminal_audit_at(log, 50).total, 1u);
}

}  // namespace
}  // namespace zolvet::mcp::guard
