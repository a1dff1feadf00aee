/*
 * Checks the classifiers for media types and status codes, then how BodyCollector holds a body
 * while its pieces arrive. The classifier tests compare inputs with fixed answers. The collector
 * tests feed pieces into a collector that gets its spool folder from a callback, then look at its
 * memory, its file and the folder's entries at each stage. The fixture gives each of them its own
 * folder, removed before and after the test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "net/http/http_stream.h"
#include "net/http/reason_phrase.h"
#include "net/http/response.h"
#include "net/http/response_body.h"

namespace zolvet::http {
namespace {

namespace fs = std::filesystem;

// Letter case, surrounding spaces and parameters after the semicolon make no difference, but the
// whole type has to match: application/pdfx is not application/pdf. SVG is the exception among the
// images, being text, and application/octet-stream is not counted as binary either.
TEST(BinaryMediaType, Table) {
    const std::pair<std::string_view, bool> cases[] = {
        {"image/png", true},       {"IMAGE/PNG; charset=binary", true}, {"image/svg+xml", false},
        {"audio/ogg", true},       {"font/woff2", true},                {" application/pdf ", true},
        {"application/zip", true}, {"application/octet-stream", false}, {"application/json", false},
        {"", false},               {"application/pdfx", false},
    };
    for (const auto& [type, binary] : cases) EXPECT_EQ(is_binary_media_type(type), binary) << type;
}

TEST(EventStreamContentType, Table) {
    const std::pair<std::string_view, bool> cases[] = {
        {"text/event-stream", true}, {" Text/Event-Stream ; charset=utf-8", true}, {"text/event-streams", false},
        {"application/json", false}, {"", false},
    };
    for (const auto& [type, streams] : cases) EXPECT_EQ(is_event_stream_content_type(type), streams) << type;
}

TEST(ReasonPhrase, StandardPhraseOrUnknown) {
    EXPECT_EQ(reason_phrase(200), "OK");
    EXPECT_EQ(reason_phrase(404), "Not Found");
    EXPECT_EQ(reason_phrase(299), "Unknown");
}

class BodyCollectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep runs that go on at the same time out of each
        // other's folder.
        folder_ = fs::temp_directory_path() / ("zolvet-body-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }
    fs::path folder_;
};

// Feeds a piece and writes to the spool file when the collector asks, as the
// sender does between two reads.
bool feed(BodyCollector& body, std::string_view piece) {
    if (!body.feed(piece)) return false;
    if (body.flush_due()) body.flush();
    return true;
}

// Two pieces of five bytes fill the limit of 10 exactly. The next byte is refused and not counted,
// so size() stays at 10.
TEST_F(BodyCollectorTest, LimitIsCheckedBeforeEachPiece) {
    BodyCollector body(10, [this] { return folder_; }, true);
    EXPECT_TRUE(body.feed("12345"));
    EXPECT_TRUE(body.feed("67890"));
    EXPECT_FALSE(body.feed("1"));
    EXPECT_EQ(body.size(), 10u);
}

TEST_F(BodyCollectorTest, LargeBodyIsSpooledAndKeptOnlyWhenFinished) {
    const std::string piece(1024 * 1024, 'a');
    fs::path spooled;
    {
        BodyCollector body(std::nullopt, [this] { return folder_; }, true);
        // Four pieces of 1 MiB make 4,194,304 bytes, which is the threshold itself. The single
        // byte fed next tips the body into a file of 4,194,305 bytes.
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(feed(body, piece));
        EXPECT_FALSE(body.spooled());  // exactly the threshold stays in memory
        ASSERT_TRUE(feed(body, "b"));
        ASSERT_TRUE(body.spooled());
        EXPECT_TRUE(body.memory().empty());
        spooled = body.spool_path();
        body.finish();
        EXPECT_TRUE(body.valid_utf8());
    }
    EXPECT_EQ(fs::file_size(spooled), 4 * piece.size() + 1);
    {
        BodyCollector body(std::nullopt, [this] { return folder_; }, true);
        for (int i = 0; i < 7; ++i) ASSERT_TRUE(feed(body, piece));
        spooled = body.spool_path();
        // Until the body is whole its name is not taken: the bytes are in a
        // temporary a later spool would remove if this process were killed.
        EXPECT_FALSE(fs::exists(spooled));
        // One entry is the finished file of the first collector, the other is the temporary of
        // this one.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 2);
    }  // dropped before the end of the body: no file is left
    EXPECT_FALSE(fs::exists(spooled));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

TEST_F(BodyCollectorTest, UnwritableSpoolFolderKeepsTheBodyInMemory) {
    fs::create_directories(folder_.parent_path());
    // A regular file stands where a parent folder is needed, so folder_ / "responses" cannot be
    // created and spooling has to fail.
    std::ofstream(folder_) << "a file in the way";
    BodyCollector body(std::nullopt, [this] { return folder_ / "responses"; }, true);
    const std::string piece(3 * 1024 * 1024, 'x');
    ASSERT_TRUE(feed(body, piece));
    ASSERT_TRUE(feed(body, piece));
    body.finish();
    EXPECT_FALSE(body.spooled());
    EXPECT_EQ(body.memory().size(), 2 * piece.size());
    fs::remove(folder_);
}

}  // namespace
}  // namespace zolvet::http
