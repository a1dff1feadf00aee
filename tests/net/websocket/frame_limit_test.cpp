/*
 * Checks FrameLimit, which scans the raw bytes of a WebSocket connection and refuses a frame whose
 * announced length is over a limit. The scan first passes over the HTTP answer up to its blank
 * line, then steps from one frame header to the next. Its state has to survive any cut between
 * reads, so the same bytes are fed in several piece sizes. head builds the frame headers for both
 * tests.
 */
#include "net/websocket/frame_limit.h"

#include <gtest/gtest.h>

#include <string>

namespace zolvet::ws_client {
namespace {

// Writes a frame header as RFC 6455 lays it out: lengths below 126 go into the second byte, larger
// ones follow it in 2 or 8 bytes, highest first. A length of 301 gives 126, 0x01, 0x2d.
std::string head(unsigned char first, std::uint64_t length, bool masked = false) {
    std::string h(1, static_cast<char>(first));
    const char mask = masked ? '\x80' : '\0';
    if (length < 126) {
        h.push_back(static_cast<char>(mask | static_cast<char>(length)));
    } else if (length < 65536) {
        h.push_back(static_cast<char>(mask | 126));
        for (int shift = 8; shift >= 0; shift -= 8) h.push_back(static_cast<char>((length >> shift) & 0xff));
    } else {
        h.push_back(static_cast<char>(mask | 127));
        for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<char>((length >> shift) & 0xff));
    }
    // Any four bytes serve as the masking key, since the scan only has to skip them.
    if (masked) h += "abcd";
    return h;
}

const std::string kAnswer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";

// The bytes a server sends after its answer, and whether the limit of 300
// bytes lets them all through, whatever the reads' boundaries.
TEST(FrameLimit, ChecksEachFrameHeaderAcrossReads) {
    struct Case {
        const char* what;
        std::string frames;
        bool passes;
    };
    // Refused frames consist of a header alone, so the refusal must come before any payload. The
    // limit is per frame: two fragments of 200 pass although together they exceed 300. In the last
    // case the inner 4-byte header and six digits make up exactly the 10 payload bytes announced.
    const Case cases[] = {
        {"small frames", head(0x81, 5) + "hello" + head(0x89, 0) + head(0x82, 3) + "abc", true},
        {"a frame exactly at the limit, 2-byte length", head(0x81, 300) + std::string(300, 'x'), true},
        {"one byte over, 2-byte length", head(0x81, 301), false},
        {"over in the 8-byte length", head(0x81, 70000), false},
        {"8-byte length with the top bit set", head(0x81, 0x8000000000000000ull), false},
        {"masked frame: the key is skipped, not read as payload", head(0x81, 2, true) + "hi" + head(0x81, 301), false},
        {"fragments each within the limit", head(0x01, 200) + std::string(200, 'a') + head(0x80, 200) +
                                                std::string(200, 'b'),
         true},
        {"a payload that looks like a header is not one", head(0x81, 10) + head(0x81, 5000) + "123456" + head(0x88, 0),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = kAnswer + c.frames;
        // Single bytes cut every header at each possible place, threes shift the cuts about, and
        // the full size gives everything in one read.
        for (std::size_t split : {std::size_t{1}, std::size_t{3}, bytes.size()}) {
            SCOPED_TRACE(split);
            FrameLimit limit(300);
            bool ok = true;
            for (std::size_t at = 0; at < bytes.size() && ok; at += split) {
                ok = limit.scan(std::string_view(bytes).substr(at, split));
            }
            EXPECT_EQ(ok, c.passes);
        }
    }
}

TEST(FrameLimit, StaysRefusedAndNeverReadsTheAnswerAsFrames) {
    FrameLimit limit(10);
    // The answer's own length bytes would announce a huge frame if read as one.
    EXPECT_TRUE(limit.scan("HTTP/1.1 101 Switching Protocols\r\nX: \x7f\x7f\x7f\r\n"));
    // The blank line that ends the answer is itself split over two scans; frames count only from
    // here on.
    EXPECT_TRUE(limit.scan("\r\n"));
    EXPECT_FALSE(limit.scan(head(0x81, 11)));
    // A frame of one byte would fit the limit of 10, but after a refusal everything is refused.
    EXPECT_FALSE(limit.scan(head(0x81, 1) + "x"));
}

}  // namespace
}  // namespace zolvet::ws_client
