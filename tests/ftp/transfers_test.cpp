// The transfer registry, display names, the download target check and the
// shared copy loop driven by scripted streams and a fake clock.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/error.h"
#include "ftp/transfers/chunked.h"
#include "ftp/transfers/copy_loop.h"
#include "ftp/transfers/registry.h"
#include "ftp/transfers/transfers.h"
#include "support/test_support.h"

namespace zolvet::ftp {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Trailing separators of either kind are dropped and the last component is kept, so `a\b/` gives
// `b`. A path made up of separators alone comes back unchanged instead of becoming empty.
TEST(TransferDisplayName, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"/srv/www/index.html", "index.html"}, {"/srv/www/", "www"},    {"C:\\Users\\me\\notes.txt", "notes.txt"},
        {"///", "///"},                        {"", ""},                {"plain", "plain"},
        {"a\\b/", "b"},                        {"/", "/"},              {"dir\\\\", "dir"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(transfer_display_name(path), name) << path;
}

// Eight threads race for one id, and the refusal has to arrive as an `Error` naming that id. The
// registry is shared by the whole process, so the test removes the id again before it ends.
TEST(TransferRegistry, ConcurrentRegistrationHasOneWinner) {
    TransferRegistry& registry = TransferRegistry::instance();
    std::atomic<int> wins{0}, refusals{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            try {
                registry.register_transfer("same-id");
                ++wins;
            } catch (const Error& e) {
                EXPECT_STREQ(e.what(), "transfer id already active: same-id");
                ++refusals;
            }
        });
    }
    // The counters are compared after the joins, when no thread can still change them; one winner
    // leaves seven refusals.
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins, 1);
    EXPECT_EQ(refusals, 7);
    ASSERT_TRUE(registry.find("same-id"));
    registry.remove("same-id");
    registry.remove("same-id");  // absent: no error
    EXPECT_FALSE(registry.find("same-id"));
    EXPECT_NO_THROW(registry.register_transfer("same-id"));
    registry.remove("same-id");
}

// Comparing the dumped text fixes the order of the keys as well as their values, which a
// key-by-key comparison would not.
TEST(TransferProgressPayload, NineKeysInOrder) {
    TransferProgress p;
    p.transfer_id = "t";
    p.conn_id = "c";
    p.kind = "download";
    p.name = "n";
    p.transferred = 5;
    p.total = 9;
    Json payload = transfer_progress_payload(p, true, std::string("boom"), false);
    EXPECT_EQ(payload.dump(),
              R"({"transferId":"t","connId":"c","kind":"download","name":"n","transferred":5,"total":9,)"
              R"("done":true,"error":"boom","canceled":false})");
    // Without an error the key is still expected to hold null.
    EXPECT_TRUE(transfer_progress_payload(p, false, std::nullopt, false)["error"].is_null());
}

// A scripted side of the copy: each call answers the next step; reads copy
// bytes of `data` for an Ok step.
struct Script {
    std::deque<IoStep> steps;
    std::string data{};
    std::string written{};
    int calls = 0;
    // Runs at the start of a call, before its step is chosen, so a test can move the clock or
    // raise the cancel flag at that exact point.
    std::function<void()> on_call{};
};

// Time stands still unless a test adds to `now`, which makes the stall and event limits exact to
// the tick.
struct FakeClock {
    TransferClock::time_point now{std::chrono::seconds(1000)};
};

struct LoopRun {
    LoopOutcome outcome;
    std::vector<Json> events;
};

// Drives `run_copy_loop` with the two scripts until the `io_context` has no work left, then
// returns the outcome together with the progress events emitted on the way. The lambdas hold
// references to the scripts, the clock and `run`, which is sound because the loop finishes before
// this function returns.
LoopRun run_loop(TransferState& state, Script& reads, Script& writes, FakeClock& clock,
                 std::chrono::seconds stall = kStallLimit) {
    LoopRun run;
    TransferProgress progress;
    progress.emit = [&](const Json& j) { run.events.push_back(j); };
    // Starts the event interval at the clock's present value, so a test that never moves the clock
    // sees no progress event.
    progress.last_event = clock.now;
    LoopTiming timing;
    timing.now = [&] { return clock.now; };
    timing.stall_limit = stall;
    auto read = [&](char* buf, std::size_t size) -> asio::awaitable<IoStep> {
        ++reads.calls;
        if (reads.on_call) reads.on_call();
        // An exhausted read script stands for the end of the input, which a read reports as an Ok
        // step of zero bytes.
        if (reads.steps.empty()) co_return IoStep::ok(0);
        IoStep step = reads.steps.front();
        reads.steps.pop_front();
        if (step.kind == IoStep::Kind::Ok) {
            // Keeps an oversized step inside the caller's buffer: a step of `kTransferBufferBytes
            // + 7` delivers no more than `size` bytes.
            step.bytes = std::min(step.bytes, size);
            std::memset(buf, 'x', step.bytes);
        }
        co_return step;
    };
    auto write = [&](const char* buf, std::size_t size) -> asio::awaitable<IoStep> {
        ++writes.calls;
        if (writes.on_call) writes.on_call();
        // An exhausted write script accepts whatever it is given, so a test scripts just the
        // writes that should behave differently.
        if (writes.steps.empty()) {
            writes.written.append(buf, size);
            co_return IoStep::ok(size);
        }
        IoStep step = writes.steps.front();
        writes.steps.pop_front();
        // Records the accepted part alone. After a step of 4 for a 10-byte piece, the other 6
        // bytes reach `written` only if the loop offers them again.
        if (step.kind == IoStep::Kind::Ok) writes.written.append(buf, std::min(step.bytes, size));
        co_return step;
    };
    asio::io_context io;
    auto fut = asio::co_spawn(io, run_copy_loop(state, progress, timing, read, write), asio::use_future);
    io.run();
    // The future is ready because `io.run()` has returned. Asking for it earlier would block the
    // very thread that has to run the coroutine. An exception from the loop would surface here.
    run.outcome = fut.get();
    return run;
}

// The first piece is 10 bytes: one write is interrupted, the next takes 4, and the remaining 6 go
// out in a later call. The second piece fills the buffer. The exact total shows that neither an
// interruption nor a partial write loses or repeats bytes.
TEST(CopyLoop, InterruptionsPartialWritesAndEnd) {
    TransferState state;
    FakeClock clock;
    Script reads{{IoStep::interrupted(), IoStep::ok(10), IoStep::ok(kTransferBufferBytes + 7)}};
    Script writes{{IoStep::interrupted(), IoStep::ok(4)}};
    LoopRun run = run_loop(state, reads, writes, clock);
    EXPECT_FALSE(run.outcome.canceled);
    EXPECT_FALSE(run.outcome.error);
    // A read larger than the buffer is cut to it.
    EXPECT_EQ(writes.written.size(), 10u + kTransferBufferBytes);
    EXPECT_TRUE(run.events.empty());  // the fake clock never moved
}

// The stall limit is inclusive: with 120 seconds, a would-block that ends at 120 lets the copy go
// on and one that ends at 121 fails it. Zero bytes mean the end of input on the read side but an
// error on the write side, where the loop could otherwise repeat the same write forever.
TEST(CopyLoop, StallRuleAndFailures) {
    struct Case {
        const char* name;
        bool on_read;
        IoStep step;
        std::chrono::seconds elapsed_per_call;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        // Waits that end at exactly the limit go on; beyond it they fail.
        {"read would-block at the limit", true, IoStep::would_block(), std::chrono::seconds(120), std::nullopt},
        {"read would-block over the limit", true, IoStep::would_block(), std::chrono::seconds(121),
         "data connection stalled: no progress for 120s"},
        {"write would-block over the limit", false, IoStep::would_block(), std::chrono::seconds(121),
         "data connection stalled: no progress for 120s"},
        {"read failure", true, IoStep::failed("boom"), std::chrono::seconds(0), "read failed: boom"},
        {"write failure", false, IoStep::failed("disk full"), std::chrono::seconds(0), "write failed: disk full"},
        {"zero-byte write", false, IoStep::ok(0), std::chrono::seconds(0), "write failed: wrote 0 bytes"},
    };
    for (const Case& c : cases) {
        TransferState state;
        FakeClock clock;
        Script reads, writes;
        // The side whose first call moves the clock, which is also the side that gets the case's
        // step.
        Script& side = c.on_read ? reads : writes;
        if (c.on_read) {
            // The 3 bytes after the tested step give a loop that goes on something to copy before
            // the script runs out and ends it without an error.
            reads.steps = {c.step, IoStep::ok(3)};
        } else {
            reads.steps = {IoStep::ok(3)};
            writes.steps = {c.step};
        }
        bool first = true;
        side.on_call = [&] {
            // The clock jumps during the first call alone. Later calls take no time, so the
            // elapsed time in a case is exactly the figure in the table.
            if (first) clock.now += c.elapsed_per_call;
            first = false;
        };
        LoopRun run = run_loop(state, reads, writes, clock);
        EXPECT_EQ(run.outcome.error, c.error) << c.name;
        EXPECT_FALSE(run.outcome.canceled) << c.name;
    }
}

// In the first block the flag is up before the loop starts, so not even one read is made. In the
// second it goes up during the first read, and the 5 bytes that read returned must not be written.
TEST(CopyLoop, CancelBeforeReadAndBeforeWrite) {
    {
        TransferState state;
        state.canceled = true;
        FakeClock clock;
        Script reads{{IoStep::ok(5)}}, writes;
        LoopRun run = run_loop(state, reads, writes, clock);
        EXPECT_TRUE(run.outcome.canceled);
        EXPECT_EQ(reads.calls, 0);
    }
    {
        TransferState state;
        FakeClock clock;
        Script reads{{IoStep::ok(5), IoStep::ok(5)}}, writes;
        reads.on_call = [&] { state.canceled = true; };
        LoopRun run = run_loop(state, reads, writes, clock);
        EXPECT_TRUE(run.outcome.canceled);
        EXPECT_FALSE(run.outcome.error);
        EXPECT_EQ(writes.calls, 0);
    }
}

TEST(CopyLoop, CancelSeenBeforeARepeatedReadOrWrite) {
    // A read or write that timed out (would-block) or was interrupted is
    // not repeated once the flag is set.
    for (IoStep pause : {IoStep::would_block(), IoStep::interrupted()}) {
        {
            TransferState state;
            FakeClock clock;
            Script reads{{pause, pause, IoStep::ok(5)}}, writes;
            reads.on_call = [&] { state.canceled = true; };
            LoopRun run = run_loop(state, reads, writes, clock);
            EXPECT_TRUE(run.outcome.canceled);
            EXPECT_FALSE(run.outcome.error);
            // One call means the second scripted pause was never asked for: the flag is looked at
            // again before a repeat.
            EXPECT_EQ(reads.calls, 1);
            EXPECT_EQ(writes.calls, 0);
        }
        {
            TransferState state;
            FakeClock clock;
            Script reads{{IoStep::ok(5), IoStep::ok(5)}}, writes{{pause, pause}};
            writes.on_call = [&] { state.canceled = true; };
            LoopRun run = run_loop(state, reads, writes, clock);
            EXPECT_TRUE(run.outcome.canceled);
            EXPECT_EQ(writes.calls, 1);
            // The flag goes up inside the first write, so the second 5-byte piece in the read
            // script is expected to stay unread.
            EXPECT_EQ(reads.calls, 1);
        }
    }
}

TEST(CopyLoop, AWriteThatEndsTheLoopStopsTheReadWaitingBesideIt) {
    // The next piece is read while one is written. A write that fails or
    // sees a cancel ends the loop at once instead of waiting for that read,
    // which a silent peer would hold for a whole time-out.
    struct Case {
        const char* name;
        bool cancel;
        std::optional<std::string> error;
    };
    const Case cases[] = {{"write failure", false, "write failed: disk full"}, {"cancel", true, std::nullopt}};
    for (const Case& c : cases) {
        TransferState state;
        TransferProgress progress;
        progress.emit = [](const Json&) {};
        LoopTiming timing;
        asio::io_context io;
        int reads = 0;
        bool read_waiting = false;
        auto read = [&](char* buf, std::size_t) -> asio::awaitable<IoStep> {
            // The first read supplies the 5-byte piece that gets the write going; the next is the
            // one that waits beside it.
            if (++reads == 1) {
                std::memset(buf, 'x', 5);
                co_return IoStep::ok(5);
            }
            read_waiting = true;
            // Stands for the silent peer. Unless the loop cancels this wait, the copy cannot
            // finish within the 60 seconds the test allows.
            asio::steady_timer silent(io, std::chrono::hours(1));
            co_await silent.async_wait(asio::use_awaitable);
            co_return IoStep::ok(0);
        };
        auto write = [&](const char*, std::size_t) -> asio::awaitable<IoStep> {
            // Ends only once the read beside it is waiting.
            while (!read_waiting) {
                // Awaiting a zero-length timer hands the single thread back to the `io_context`,
                // so the read can start. A plain spin on `read_waiting` would never let it.
                asio::steady_timer turn(io, std::chrono::milliseconds(0));
                co_await turn.async_wait(asio::use_awaitable);
            }
            if (c.cancel) {
                state.canceled = true;
                // The step itself says nothing of the cancel; the loop has to find out from the
                // flag in `state`.
                co_return IoStep::would_block();
            }
            co_return IoStep::failed("disk full");
        };
        auto fut = asio::co_spawn(io, run_copy_loop(state, progress, timing, read, write), asio::use_future);
        // Bounded only so that the fault shows as a failure, not a hang.
        io.run_for(std::chrono::seconds(60));
        // Checks readiness without waiting and stops the test if the loop is still suspended,
        // since `get()` would then block with nothing left to run the coroutine.
        ASSERT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::ready) << c.name;
        LoopOutcome out = fut.get();
        EXPECT_EQ(out.canceled, c.cancel) << c.name;
        EXPECT_EQ(out.error, c.error) << c.name;
        // Two reads are the finished one and the one left waiting. The transferred count stays at
        // zero although 5 bytes were read, because it follows successful writes.
        EXPECT_EQ(reads, 2) << c.name;
        EXPECT_EQ(progress.transferred, 0u) << c.name;
    }
}

// Ten pieces of 100 bytes take 400 ms. The interval restarts at each event, so after the one at
// 360 ms the tenth piece comes only 40 ms later and adds none. The loop reports no event marked
// done, not even at the end of the copy.
TEST(CopyLoop, ProgressEventsAtMostEvery100ms) {
    TransferState state;
    FakeClock clock;
    Script reads, writes;
    for (int i = 0; i < 10; ++i) reads.steps.push_back(IoStep::ok(100));
    // 40 ms per piece: events after pieces 3, 6 and 9 (120, 240, 360 ms).
    writes.on_call = [&] { clock.now += std::chrono::milliseconds(40); };
    LoopRun run = run_loop(state, reads, writes, clock);
    ASSERT_FALSE(run.outcome.error);
    std::vector<std::uint64_t> counts;
    for (const Json& e : run.events) {
        EXPECT_FALSE(e["done"].get<bool>());
        counts.push_back(e["transferred"].get<std::uint64_t>());
    }
    EXPECT_EQ(counts, (std::vector<std::uint64_t>{300, 600, 900}));
}

// Covers the check of a local path against the folder the user chose. It returns an error text, or
// nothing when the target is acceptable. Without a folder, or with an empty one, targets outside
// are accepted, while ".." is refused even then.
TEST(ResolveDownloadTarget, Table) {
    test::TempDir tmp;
    // Resolves links in the temporary folder's own path, so the paths built from it are already in
    // canonical form.
    fs::path base = fs::canonical(tmp.path());
    fs::create_directories(base / "chosen" / "sub");
    fs::create_directories(base / "other");
    // Its name begins with that of the chosen folder, so a comparison of plain string prefixes
    // would wrongly take it for something inside.
    fs::create_directories(base / "chosen-twin");
    fs::create_symlink(base / "other", base / "chosen" / "link-out");
    // Links at the target's own name: one leading out, one staying inside,
    // one leading out through a link to the folder itself.
    fs::create_symlink(base / "other" / "victim.txt", base / "chosen" / "notes.txt");
    // `real.txt` is never created, so this link dangles. A link whose target does not exist yet
    // still has to be judged by where it leads, here inside the folder.
    fs::create_symlink(base / "chosen" / "sub" / "real.txt", base / "chosen" / "inner.txt");
    fs::create_symlink(base / "chosen" / "link-out" / "victim.txt", base / "chosen" / "sub" / "twice.txt");
    std::ofstream(base / "other" / "victim.txt") << "victim";
    std::string chosen = (base / "chosen").string();
    struct Case {
        std::string local;
        std::optional<std::string> dir;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"../x", std::nullopt, "download path must not contain \"..\""},
        {chosen + "/sub/../f", chosen, "download path must not contain \"..\""},
        {base.string() + "/anything/f", std::string(""), std::nullopt},
        {base.string() + "/anything/f", std::nullopt, std::nullopt},
        {chosen + "/f", chosen, std::nullopt},
        {chosen + "/sub/f", chosen + "/", std::nullopt},
        {base.string() + "/other/f", chosen, "download destination " + base.string() + "/other/f is outside the selected local folder"},
        {chosen + "/link-out/f", chosen, "download destination " + chosen + "/link-out/f is outside the selected local folder"},
        {base.string() + "/chosen-twin/f", chosen, "download destination " + base.string() + "/chosen-twin/f is outside the selected local folder"},
        {chosen + "/notes.txt", chosen, "download destination " + chosen + "/notes.txt is outside the selected local folder"},
        {chosen + "/sub/twice.txt", chosen, "download destination " + chosen + "/sub/twice.txt is outside the selected local folder"},
        {chosen + "/inner.txt", chosen, std::nullopt},
        {chosen + "/notes.txt", std::nullopt, std::nullopt},
        {chosen + "/nope/f", chosen, "cannot resolve download directory " + chosen + "/nope: No such file or directory"},
        {chosen + "/f", base.string() + "/missing", "cannot resolve download directory " + base.string() + "/missing: No such file or directory"},
        {"f", chosen, "download path has no parent directory"},
        {"/", chosen, "download path has no parent directory"},
    };
    for (const Case& c : cases) {
        std::optional<std::string_view> dir;
        // A view into the case's own string, which outlives the call. It stays unset when the case
        // has no folder, which keeps "none" apart from "empty".
        if (c.dir) dir = *c.dir;
        EXPECT_EQ(resolve_download_target(c.local, dir), c.error) << c.local;
    }
}

// The present time is passed in, so the limit can be tested without waiting: an idle time of
// exactly 300 seconds keeps the upload and 301 drops it. Dropping removes the registry entry, sets
// the cancel flag, releases the pending upload and deletes its staging file.
TEST(ChunkedUploads, SweepKeepsExactly300sAndDropsAfter) {
    test::TempDir tmp;
    fs::path staged = tmp.path() / "zolvet-ftp-upload-sweep.part";
    // This handle keeps the state reachable after the sweep has taken it out of the registry, so
    // the flag and the pending upload can still be inspected.
    TransferHandle state = TransferRegistry::instance().register_transfer("sweep");
    TransferClock::time_point start{std::chrono::seconds(5000)};
    auto upload = std::make_unique<ChunkedUpload>();
    upload->conn_id = "c";
    // The descriptor passes into a `UniqueFd` and on to the writer, so the test has nothing to
    // close itself.
    upload->sink = StagedFile{staged.string(), StagingWriter(UniqueFd(create_staging_file(staged)))};
    upload->last_activity_at = start;
    // Ownership moves to the registered state, where the sweep finds the upload; `upload` is null
    // from here on.
    state->pending = std::move(upload);

    EXPECT_EQ(sweep_stale_chunked_uploads(nullptr, start + std::chrono::seconds(300)), 0u);
    EXPECT_TRUE(TransferRegistry::instance().find("sweep"));
    EXPECT_TRUE(fs::exists(staged));
    EXPECT_EQ(sweep_stale_chunked_uploads(nullptr, start + std::chrono::seconds(301)), 1u);
    EXPECT_FALSE(TransferRegistry::instance().find("sweep"));
    EXPECT_TRUE(state->canceled);
    EXPECT_FALSE(state->pending);
    EXPECT_FALSE(fs::exists(staged));
}

// An id is 1 to 128 characters from ASCII letters, digits, '-' and '_'. Dots and separators are
// refused, which matters because the id becomes part of a file name.
TEST(ChunkedUploads, TransferIdsAndStagingPath) {
    const std::pair<std::string, bool> ids[] = {
        {"a", true}, {std::string(128, 'z'), true}, {"A-z_09", true}, {"", false}, {std::string(129, 'z'), false},
        {"a.b", false}, {"a/b", false}, {"a\\b", false}, {"a b", false}, {"\xc3\xa4", false}, {"..", false},
    };
    for (const auto& [id, ok] : ids) EXPECT_EQ(valid_chunked_transfer_id(id), ok) << id;

    test::TempDir tmp;
    fs::path real = fs::canonical(tmp.path());
    fs::create_directory(real / "t");
    fs::create_directory_symlink(real / "t", real / "link");
    ::setenv("TMPDIR", (real / "link").c_str(), 1);
    // `TMPDIR` names the link, yet the path is expected below the real folder `t`. The process id
    // in the name keeps processes with different ids apart when they use the same transfer id.
    EXPECT_EQ(staging_path_for("id-1", {}), real / "t" / ("zolvet-ftp-upload-id-1." + std::to_string(::getpid()) + ".part"));
    try {
        staging_path_for("../x", {});
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "invalid transfer id");
    }
    try {
        // The staging folder `t` lies below `real`, the path given as the program's own data, so
        // staging there is refused.
        staging_path_for("id", {real});
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "app_owned: Zolvet's own data files cannot be opened or edited from here");
    }
    ::unsetenv("TMPDIR");
    // With `TMPDIR` unset the staging folder is `/tmp`, compared in its resolved form because
    // `/tmp` may itself be a link.
    EXPECT_EQ(staging_path_for("id", {}).parent_path(), fs::canonical("/tmp"));
}

// A link already standing at the staging name must be replaced, not followed. The bytes then land
// in a new regular file that its owner alone can read and write, and the link's target keeps its
// content.
TEST(ChunkedUploads, StagingFileReplacesAPlantedLinkAndIsPrivate) {
    test::TempDir tmp;
    fs::path victim = tmp.path() / "victim";
    std::ofstream(victim) << "keep";
    fs::path staged = tmp.path() / "zolvet-ftp-upload-x.part";
    fs::create_symlink(victim, staged);
    int fd = create_staging_file(staged);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "data", 4), 4);
    ::close(fd);
    struct stat st {};
    // `lstat` looks at the name itself; `stat` would follow a link and report a regular file even
    // if the link were still there.
    ASSERT_EQ(::lstat(staged.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(victim);
    std::string kept((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(kept, "keep");
}

// Another instance whose process has this one's id (another pid namespace
// sharing the temporary folder) may be staging an upload of the same id:
// its file is locked, so it is neither removed nor reused, and the begin
// fails instead of handing one upload's bytes to the other.
TEST(ChunkedUploads, AStagingFileHeldByALiveUploadStays) {
    test::TempDir tmp;
    fs::path staged = tmp.path() / "zolvet-ftp-upload-x.7.part";
    int live = create_staging_file(staged);
    ASSERT_GE(live, 0);
    ASSERT_EQ(::write(live, "theirs", 6), 6);
    try {
        ::close(create_staging_file(staged));
        ADD_FAILURE() << "a live upload's staging file was taken";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EBUSY);
    }
    struct stat named {};
    struct stat held {};
    ASSERT_EQ(::stat(staged.c_str(), &named), 0);
    ASSERT_EQ(::fstat(live, &held), 0);
    // The same inode number shows that the name still leads to the file the live descriptor holds,
    // and the size of 6 that "theirs" was not truncated.
    EXPECT_EQ(named.st_ino, held.st_ino);
    EXPECT_EQ(named.st_size, 6);
    ::close(live);
    // Once its upload has ended the file is a leftover, replaced as before.
    int again = create_staging_file(staged);
    ASSERT_GE(again, 0);
    ::close(again);
    // The descriptor that held the lock is closed, so the same name can be taken again, and the 6
    // old bytes must not carry over into the new upload.
    EXPECT_EQ(fs::file_size(staged), 0u);
}

// A matching name is not enough for removal: the entry must also be a regular file that no open
// upload has locked. The lock is what tells a running upload from a leftover, so files of killed
// processes need no other mark.
TEST(ChunkedUploads, StartUpRemovesOnlyStagingFilesNoUploadHolds) {
    test::TempDir tmp;
    fs::path dir = tmp.path();
    // A live upload (this process stands for another running instance: a
    // lock taken through another descriptor conflicts all the same).
    int live = create_staging_file(dir / "zolvet-ftp-upload-live.part");
    ASSERT_GE(live, 0);
    std::ofstream(dir / "zolvet-ftp-upload-dead.part") << "left by a killed run of an earlier version";
    std::ofstream(dir / "zolvet-ftp-upload-dead.4321.part") << "left by a killed run";
    int closed = create_staging_file(dir / "zolvet-ftp-upload-closed.part");
    ::close(closed);
    // Not ours to judge: other names, a FIFO, a link.
    std::ofstream(dir / "zolvet-ftp-upload-a.b.part") << "other name";
    std::ofstream(dir / "keep.txt") << "keep";
    // Opening a FIFO the ordinary way waits for the other end, so a clean-up that did so would
    // hang here.
    ASSERT_EQ(::mkfifo((dir / "zolvet-ftp-upload-fifo.part").c_str(), 0600), 0);
    fs::create_symlink(dir / "keep.txt", dir / "zolvet-ftp-upload-link.part");
    // The three are the two "dead" files and the closed one, whose lock went with its descriptor.
    EXPECT_EQ(remove_orphan_staging_files(dir), 3u);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before the comparison.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"keep.txt", "zolvet-ftp-upload-a.b.part", "zolvet-ftp-upload-fifo.part",
                                              "zolvet-ftp-upload-link.part", "zolvet-ftp-upload-live.part"}));
    ::close(live);
    // Once the live descriptor is closed its file counts as a leftover too. A folder that does not
    // exist gives zero instead of an error.
    EXPECT_EQ(remove_orphan_staging_files(dir), 1u);
    EXPECT_EQ(remove_orphan_staging_files(dir / "missing"), 0u);
}

}  // namespace
}  // namespace zolvet::ftp
