#include "core/atomic_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zolvet {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zolvet-atomic-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(AtomicFileTest, CommitReplacesAndLeavesNoTemp) {
    fs::path target = dir_ / "device.json";
    write_file_atomically(target, "old");
    write_file_atomically(target, "new");
    EXPECT_EQ(read_file(target), "new");
    EXPECT_FALSE(fs::exists(dir_ / "device.json.tmp"));
}

// The id of a process that has ended and been reaped.
pid_t ended_pid() {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// The names in a folder.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Sets the umask for one scope.
struct Umask {
    mode_t old;
    explicit Umask(mode_t mask) : old(::umask(mask)) {}
    ~Umask() { ::umask(old); }
};

TEST_F(AtomicFileTest, ConcurrentWritersOfOneTargetAllSucceedWhole) {
    const fs::path target = dir_ / "script.sql";
    const std::vector<std::string> texts = {std::string(900'000, 'a'), std::string(300, 'b'),
                                            std::string(450'000, 'c'), std::string(20, 'd')};
    for (int round = 0; round < 20; ++round) {
        std::vector<std::string> failures(texts.size());
        {
            std::vector<std::jthread> writers;
            for (std::size_t i = 0; i < texts.size(); ++i) {
                writers.emplace_back([&, i] {
                    try {
                        write_file_atomically(target, texts[i], 0600);
                    } catch (const std::system_error& e) {
                        failures[i] = e.what();
                    }
                });
            }
        }
        for (const auto& failure : failures) EXPECT_EQ(failure, "");
        const std::string got = read_file(target);
        EXPECT_NE(std::find(texts.begin(), texts.end(), got), texts.end()) << "a mixed text of " << got.size();
    }
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"script.sql"});
}

TEST_F(AtomicFileTest, TemporariesOfEndedWritersGoAtTheFoldersNextWrite) {
    const std::string dead = std::to_string(ended_pid());
    const std::vector<std::string> planted = {
        ".notes.json." + dead + ".4.tmp",                       // left by a killed writer: goes
        ".notes.json." + std::to_string(::getpid()) + ".999.tmp",  // this process's: stays
        ".other.json." + dead + ".0.tmp",                       // another name's
    };
    for (const auto& name : planted) std::ofstream(dir_ / name) << "x";
    // Asked to, a writer sweeps only its own name's.
    write_file_atomically(dir_ / "notes.json", "{}", 0644, StaleTemps::OfThisName);
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"notes.json", planted[1], planted[2]}));
    // By default, every name's of the folder: "other.json" may never be written again.
    write_file_atomically(dir_ / "third.json", "{}");
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"notes.json", "third.json", planted[1]}));
}

TEST_F(AtomicFileTest, AFailedWriteLeavesNoTemporary) {
    const fs::path target = dir_ / "zolvet.db.keyparams";
    write_file_atomically(target, "old", 0600);
    // A file size limit fails the write as a full disk does (EFBIG instead of ENOSPC).
    pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{.rlim_cur = 4096, .rlim_max = 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try {
            write_file_atomically(target, std::string(100'000, 'x'), 0600);
        } catch (const std::system_error& e) {
            ::_exit(e.code().value() == EFBIG ? 0 : 2);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"zolvet.db.keyparams"});
}

TEST_F(AtomicFileTest, ANameTakenMeanwhileIsNotReplacedWhenAsked) {
    const fs::path target = dir_ / "export.zip";
    AtomicFile out(target, 0644);
    out.write("new");
    std::ofstream(target) << "someone else's";
    try {
        out.commit(IfTargetExists::Fail);
        ADD_FAILURE() << "committed over an existing file";
    } catch (const AtomicFileRenameError& e) {
        EXPECT_EQ(e.code().value(), EEXIST);
    }
    EXPECT_EQ(read_file(target), "someone else's");
}

TEST_F(AtomicFileTest, ModesFromCreationOn) {
    Umask mask(022);
    struct Case {
        const char* name;
        std::optional<unsigned> old_mode;  // the user's file before, if any
        unsigned expected;
    };
    const Case cases[] = {
        {"a group-writable file keeps its bits past the umask", 0664, 0664},
        {"a private file stays private", 0600, 0600},
        {"odd bits are kept", 0751, 0751},
        {"a new file gets 0666 less the umask", std::nullopt, 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = dir_ / "file.txt";
        fs::remove(target);
        if (c.old_mode) {
            std::ofstream(target) << "old";
            ::chmod(target.c_str(), *c.old_mode);
        }
        UserFileReplacement out(target);
        EXPECT_FALSE(out.in_place());
        out.write("new");
        struct stat mid {};
        ASSERT_EQ(::fstat(out.fd(), &mid), 0);
        EXPECT_EQ(mid.st_mode & 07777, c.expected);  // never more readable, not even while it is filled
        out.commit();
        EXPECT_EQ(read_file(target), "new");
        EXPECT_EQ(mode_of(target), c.expected);
    }
    // The program's own files: the mode asked for.
    write_file_atomically(dir_ / "private.json", "{}", 0600);
    EXPECT_EQ(mode_of(dir_ / "private.json"), 0600u);
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"file.txt", "private.json"}));
}

TEST_F(AtomicFileTest, ALinkedUserFileIsWrittenInPlace) {
    Umask mask(022);
    const fs::path target = dir_ / "secret.txt";
    std::ofstream(target) << "old secret";
    ::chmod(target.c_str(), 0600);
    fs::create_hard_link(target, dir_ / "beside.txt");
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    UserFileReplacement out(target);
    EXPECT_TRUE(out.in_place());
    out.write("new");
    out.commit();
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(dir_ / "beside.txt"), "new");
    // A symbolic link at the name is replaced, never written through.
    std::ofstream(dir_ / "elsewhere.txt") << "kept";
    fs::create_symlink(dir_ / "elsewhere.txt", dir_ / "link.txt");
    replace_user_file(dir_ / "link.txt", "new");
    EXPECT_FALSE(fs::is_symlink(dir_ / "link.txt"));
    EXPECT_EQ(read_file(dir_ / "elsewhere.txt"), "kept");
}

TEST_F(AtomicFileTest, WritersInPlaceOfOneFileTakeTurnsByEveryName) {
    const fs::path target = dir_ / "shared.txt";
    std::ofstream(target) << "old";
    fs::create_hard_link(target, dir_ / "beside.txt");
    std::optional<UserFileReplacement> first(std::in_place, target);
    ASSERT_TRUE(first->in_place());
    first->write(std::string(100000, 'a'));
    // Emptying the file now would leave the first writer's tail behind the
    // second one's text.
    try {
        UserFileReplacement busy(dir_ / "beside.txt", IfWrittenInPlaceBusy::Fail);
        ADD_FAILURE() << "a second writer in place was let in";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EBUSY);
    }
    std::thread waiting([&] { replace_user_file(dir_ / "beside.txt", "bb"); });
    first->write(std::string(100000, 'a'));
    first->commit();
    waiting.join();
    EXPECT_EQ(read_file(target), "bb");
    first.reset();
    UserFileReplacement again(target, IfWrittenInPlaceBusy::Fail);
    again.write("c");
    again.commit();
    EXPECT_EQ(read_file(dir_ / "beside.txt"), "c");
}

// In a user's folder the temporary has no name while it is filled, and a
// file of the user's named like one of ours is never swept, whichever way
// the file is replaced.
TEST_F(AtomicFileTest, AUsersFolderIsNeverSweptAndShowsNoTemporary) {
    const std::string dead = std::to_string(ended_pid());
    const std::set<std::string> users = {".report.pdf." + dead + ".1.tmp", ".notes.txt." + dead + ".0.tmp"};
    for (const auto& name : users) std::ofstream(dir_ / name) << "the user's";
    const fs::path target = dir_ / "notes.txt";
    std::ofstream(target) << "old";
    auto expect_only = [&](std::set<std::string> extra) {
        std::set<std::string> expected = users;
        expected.insert(extra.begin(), extra.end());
        EXPECT_EQ(names_in(dir_), expected);
    };
    {
        UserFileReplacement out(target);
        ASSERT_FALSE(out.in_place());
        out.write("new");
        expect_only({"notes.txt"});  // nothing named while it is filled
        out.commit();
    }
    EXPECT_EQ(read_file(target), "new");
    replace_user_file(dir_ / "fresh.txt", "made");
    {
        UserFileReplacement abandoned(dir_ / "given-up.txt");
        abandoned.write("half");
    }
    AtomicFile exported(dir_ / "a.zip", 0644, StaleTemps::AnyName, TempFolder::Users);
    exported.write("zip");
    EXPECT_TRUE(exported.temp_path().empty());
    std::ofstream(dir_ / "a.zip") << "appeared meanwhile";
    try {
        exported.commit(IfTargetExists::Fail);
        ADD_FAILURE() << "committed over an existing file";
    } catch (const AtomicFileRenameError& e) {
        EXPECT_EQ(e.code().value(), EEXIST);
    }
    EXPECT_EQ(read_file(dir_ / "a.zip"), "appeared meanwhile");
    expect_only({"notes.txt", "fresh.txt", "a.zip"});
    for (const auto& name : users) EXPECT_EQ(read_file(dir_ / name), "the user's");
}

// A folder of ours is read for leftovers at its first write of a run only:
// a save beside many files costs the save, not a listing.
TEST_F(AtomicFileTest, AFolderOfOursIsSweptOncePerRun) {
    const std::string dead = std::to_string(ended_pid());
    const std::string before = ".board.json." + dead + ".0.tmp";
    std::ofstream(dir_ / before) << "x";
    write_file_atomically(dir_ / "board.json", "1");
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"board.json"});
    const std::string after = ".board.json." + dead + ".1.tmp";
    std::ofstream(dir_ / after) << "x";  // as if left now: it is not looked for again
    write_file_atomically(dir_ / "board.json", "2");
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"board.json", after}));
}

TEST_F(AtomicFileTest, ACopyIsBoundedAndRefusesWhatIsNoRegularFile) {
    const fs::path target = dir_ / "copy.pem";
    write_file_atomically(target, "old", 0600);
    std::ofstream(dir_ / "exact.pem") << std::string(1000, 'e');
    std::ofstream(dir_ / "over.pem") << std::string(1001, 'o');
    ASSERT_EQ(::mkfifo((dir_ / "fifo.pem").c_str(), 0600), 0);
    fs::create_symlink(dir_ / "exact.pem", dir_ / "link.pem");
    struct Case {
        const char* source;
        FileLinks links;
        std::string error;  // empty: copied
    };
    const Case cases[] = {
        {"exact.pem", FileLinks::Refuse, ""},
        {"over.pem", FileLinks::Refuse, "file is too large"},
        {"fifo.pem", FileLinks::Refuse, "not a regular file"},
        {"link.pem", FileLinks::Refuse, "Too many levels of symbolic links"},
        {"link.pem", FileLinks::Follow, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        write_file_atomically(target, "old", 0600);
        std::string error;
        try {
            copy_file_atomically(dir_ / c.source, target, 0600, 1000, c.links);
        } catch (const std::system_error& e) {
            error = e.code().message();
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(read_file(target), c.error.empty() ? std::string(1000, 'e') : "old");
    }
    // /dev/zero never ends: refused at once, not copied until the disk is full.
    EXPECT_THROW(copy_file_atomically("/dev/zero", target, 0600, 1000), std::system_error);
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"copy.pem", "exact.pem", "over.pem", "fifo.pem", "link.pem"}));
}

TEST_F(AtomicFileTest, WithoutCommitTheOldContentStays) {
    fs::path target = dir_ / "f";
    write_file_atomically(target, "old");
    {
        AtomicFile out(target);
        out.write("half");
    }
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"f"});
}

TEST_F(AtomicFileTest, StaleTempFilesOfEndedWritersGoOthersStay) {
    const pid_t dead = ended_pid();
    const pid_t self = ::getpid();
    const std::string d = std::to_string(dead);
    const std::string s = std::to_string(self);
    const std::vector<std::string> gone = {".launch.json." + d + ".0.tmp", ".launch.json." + d + ".17.tmp"};
    const std::vector<std::string> kept = {
        ".launch.json." + s + ".3.tmp",   // this process: may be writing now
        ".launch.json.1.0.tmp",           // a running process (init)
        ".other.json." + d + ".0.tmp",    // another target's
        "launch.json." + d + ".0.tmp",    // not hidden
        ".launch.json." + d + ".x.tmp",   // not a number
        ".launch.json." + d + ".0.tmpx",  // another suffix
        ".launch.json.0.0.tmp",           // no process has id 0
        "launch.json",
    };
    for (const auto& name : gone) std::ofstream(dir_ / name) << "x";
    for (const auto& name : kept) std::ofstream(dir_ / name) << "x";
    fs::create_directory(dir_ / (".launch.json." + d + ".9.tmp"));  // not a file
    EXPECT_EQ(remove_stale_temp_files(dir_, "launch.json"), gone.size());
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_)) left.insert(entry.path().filename().string());
    std::set<std::string> expected(kept.begin(), kept.end());
    expected.insert(".launch.json." + d + ".9.tmp");
    EXPECT_EQ(left, expected);
    // Without a name, any target's: the other one goes too.
    EXPECT_EQ(remove_stale_temp_files(dir_), 1u);
    EXPECT_FALSE(fs::exists(dir_ / (".other.json." + d + ".0.tmp")));
    EXPECT_EQ(remove_stale_temp_files(dir_ / "missing"), 0u);
}

// The write-back calls a writer made, recorded in front of the system's.
struct RangeCall {
    off_t offset;
    off_t bytes;
    unsigned int flags;
};
std::vector<RangeCall> g_range_calls;

int record_range_call(int fd, off_t offset, off_t bytes, unsigned int flags) {
    g_range_calls.push_back({offset, bytes, flags});
    return ::sync_file_range(fd, offset, bytes, flags);
}

// How far the calls got: every byte before `started` had its write-back
// started, before `waited` waited for. Not in order when a kind of call
// leaves a gap or goes back, or a wait is for bytes never started.
struct Reach {
    std::uint64_t started = 0;
    std::uint64_t waited = 0;
    bool in_order = true;
};

Reach reach_of(const std::vector<RangeCall>& calls) {
    Reach r;
    for (const RangeCall& c : calls) {
        const bool waits = (c.flags & SYNC_FILE_RANGE_WAIT_AFTER) != 0;
        std::uint64_t& end = waits ? r.waited : r.started;
        if (static_cast<std::uint64_t>(c.offset) != end || c.bytes <= 0 || !(c.flags & SYNC_FILE_RANGE_WRITE)) {
            r.in_order = false;
        }
        end = static_cast<std::uint64_t>(c.offset + c.bytes);
        if (r.waited > r.started) r.in_order = false;
    }
    return r;
}

// Every writer starts a file's write-back as it is filled, so the flush
// before the rename has little left, and waits once more than the lag is
// not yet on disk; a file short of a window costs no call at all.
TEST_F(AtomicFileTest, WriteBackFollowsTheBytesOfEveryWriter) {
    set_sync_file_range_for_test(&record_range_call);
    struct Unhook {
        ~Unhook() { set_sync_file_range_for_test(nullptr); }
    } unhook;
    g_range_calls.clear();
    write_file_atomically(dir_ / "settings.json", std::string(kWriteBackWindow - 1, 'x'));
    EXPECT_TRUE(g_range_calls.empty());

    enum class Road { Write, WriteSome, NewUserFile, UserFileInPlace };
    // Pieces that never end on a window's edge; past the lag by two windows.
    const std::string piece(1024 * 1024 + 7, 'x');
    const std::size_t pieces = (kWriteBackLag + 2 * kWriteBackWindow) / piece.size() + 1;
    for (Road road : {Road::Write, Road::WriteSome, Road::NewUserFile, Road::UserFileInPlace}) {
        SCOPED_TRACE(static_cast<int>(road));
        const fs::path target = dir_ / "download.bin";
        fs::remove(target);
        if (road == Road::UserFileInPlace) {
            std::ofstream(target) << "old";
            fs::create_hard_link(target, dir_ / "beside.bin");
        }
        std::optional<AtomicFile> atomic;
        std::optional<UserFileReplacement> user;
        if (road == Road::Write || road == Road::WriteSome) {
            atomic.emplace(target);
        } else {
            user.emplace(target);
            ASSERT_EQ(user->in_place(), road == Road::UserFileInPlace);
        }
        g_range_calls.clear();
        std::uint64_t written = 0;
        for (std::size_t i = 0; i < pieces; ++i) {
            if (road == Road::Write) {
                atomic->write(piece);
            } else {
                for (std::string_view rest = piece; !rest.empty();) {
                    const ssize_t n = atomic ? atomic->write_some(rest) : user->write_some(rest);
                    ASSERT_GT(n, 0);
                    rest.remove_prefix(static_cast<std::size_t>(n));
                }
            }
            written += piece.size();
            const Reach reach = reach_of(g_range_calls);
            ASSERT_TRUE(reach.in_order);
            EXPECT_LT(written - reach.started, kWriteBackWindow);
            EXPECT_LE(written - reach.waited, kWriteBackLag + kWriteBackWindow + piece.size());
        }
        if (atomic) atomic->commit();
        if (user) user->commit();
        EXPECT_EQ(fs::file_size(target), written);
        fs::remove(dir_ / "beside.bin");
    }
}

TEST_F(AtomicFileTest, ProcessTempPathsAreDistinctAndRecognised) {
    const fs::path a = process_temp_path(dir_ / "main.js");
    const fs::path b = process_temp_path(dir_ / "main.js");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), dir_);
    EXPECT_TRUE(a.filename().string().starts_with(".main.js." + std::to_string(::getpid()) + "."));
    EXPECT_TRUE(a.filename().string().ends_with(".tmp"));
}

}  // namespace
}  // namespace zolvet
