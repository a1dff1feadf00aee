/*
 * Exercises the streaming decoder for compressed bodies against data made on the spot with zlib
 * and brotli. for_encodings builds a decoder from the Content-Encoding fields, or gives none when
 * the body is to be left as it is. Input then goes in through add_input, decode is called with a
 * limit on its output until has_pending is false, and finish comes last to report a body that was
 * cut short. decode_all carries out that order for most of the tests.
 */
#include "net/http/content_decoder.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace zolvet::http {
namespace {

// window bits: 31 gzip, 15 zlib ("deflate" as meant), -15 bare deflate.
std::string zlib_encode(std::string_view data, int window_bits) {
    // Zeroing the struct leaves the allocator hooks null, which tells zlib to use its own.
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("zlib");
    // deflateBound needs the initialised stream and gives the worst-case size, so a single deflate
    // call with Z_FINISH has enough room. The string is cut to total_out afterwards.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string gzip(std::string_view data) { return zlib_encode(data, 31); }

std::string brotli(std::string_view data) {
    // size works both ways: it goes into the encoder as the capacity of the buffer and comes back
    // as the number of bytes written.
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
    std::string out(size, '\0');
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                          reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

// Feeds `encoded` in pieces of `feed` bytes, draining with `room` each time.
std::string decode_all(ContentDecoder& decoder, std::string_view encoded, std::size_t feed, std::size_t room) {
    std::string body;
    // Runs decode at least once for each piece of input and checks that the output of one call
    // stays within room. Stopping before has_pending is false would leave decoded data behind.
    auto drain = [&] {
        do {
            std::vector<std::string> out;
            decoder.decode(room, out);
            std::size_t produced = 0;
            for (const auto& piece : out) produced += piece.size();
            EXPECT_LE(produced, room);
            for (const auto& piece : out) body += piece;
        } while (decoder.has_pending());
    };
    for (std::size_t at = 0; at < encoded.size(); at += feed) {
        decoder.add_input(encoded.substr(at, feed));
        drain();
    }
    // Truncation can only be told once no more input will come. The DecodeError thrown for it goes
    // straight to the caller.
    decoder.finish();
    return body;
}

// Makes 113,890 bytes of varied text, so that with a room of 1000 the decoder has to stop and
// resume many times.
std::string text() {
    std::string t;
    for (int i = 0; i < 5000; ++i) t += "line " + std::to_string(i) + " of a body \xc3\xbc\n";
    return t;
}

TEST(ContentDecoder, DecodesEachEncodingAndStacks) {
    const std::string body = text();
    struct Case {
        std::vector<std::string> fields;
        std::string encoded;
    };
    // Encodings are listed in the order they were applied, so "gzip, br" is gzip inside brotli and
    // the last one is undone first. Separate fields form one list in the same way. "deflate" has
    // to work both with and without the zlib wrapper.
    const Case cases[] = {
        {{"gzip"}, gzip(body)},
        {{"X-GZIP"}, gzip(body)},
        {{"deflate"}, zlib_encode(body, 15)},
        {{"deflate"}, zlib_encode(body, -15)},
        {{"br"}, brotli(body)},
        {{"gzip, br"}, brotli(gzip(body))},
        {{"identity", "deflate", " br "}, brotli(zlib_encode(body, 15))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields.back());
        // The large size hands over the whole body at once. Seven bytes split even the ten-byte
        // gzip header between two calls.
        for (std::size_t feed : {std::size_t{1} << 20, std::size_t{7}}) {
            auto decoder = ContentDecoder::for_encodings(c.fields);
            ASSERT_TRUE(decoder);
            EXPECT_EQ(decode_all(*decoder, c.encoded, feed, 1000), body);
        }
    }
}

TEST(ContentDecoder, NothingToDecode) {
    EXPECT_FALSE(ContentDecoder::for_encodings({}));
    EXPECT_FALSE(ContentDecoder::for_encodings({"identity"}));
    // Unknown to this client: the body arrives as sent.
    EXPECT_FALSE(ContentDecoder::for_encodings({"gzip, zstd"}));
    // Too many stacked encodings are an error, unlike an unknown one, which merely turns decoding
    // off.
    EXPECT_THROW(ContentDecoder::for_encodings({"gzip, gzip, gzip, gzip, gzip, gzip"}), DecodeError);
}

TEST(ContentDecoder, OutputNeverExceedsTheRoom) {
    // 100 MiB of zeros in about 100 KB: decoded only as the reader makes room.
    const std::string zeros(100u << 20, '\0');
    const std::string encoded = gzip(zeros);
    // Makes sure the input really is tiny next to its 100 MiB of output; otherwise the limit on
    // each call would prove little.
    ASSERT_LT(encoded.size(), 200'000u);
    auto decoder = ContentDecoder::for_encodings({"gzip"});
    decoder->add_input(encoded);
    std::uint64_t total = 0;
    constexpr std::size_t kRoom = 4u << 20;
    // All input is already inside, so only decode moves things forward. At 4 MiB a call, the 100
    // MiB take at least 25 rounds.
    while (decoder->has_pending()) {
        std::vector<std::string> out;
        decoder->decode(kRoom, out);
        std::size_t produced = 0;
        for (const auto& piece : out) {
            produced += piece.size();
            ASSERT_EQ(piece.find_first_not_of('\0'), std::string::npos);
        }
        ASSERT_LE(produced, kRoom);
        // A decoder that reports pending data but produces nothing would keep this loop running
        // forever.
        ASSERT_GT(produced, 0u);
        total += produced;
    }
    decoder->finish();
    EXPECT_EQ(total, zeros.size());
}

TEST(ContentDecoder, BrokenBodies) {
    const std::string body = text();
    const std::string gz = gzip(body);
    const std::string br = brotli(body);
    struct Case {
        std::string name;
        std::string field;
        std::string encoded;
        std::string error;  // empty: fails only at finish()
    };
    // The last 8 bytes of a gzip member are its checksum and length. Without them the whole text
    // still comes out, yet the body must count as incomplete.
    const Case cases[] = {
        {"gzip without its trailer", "gzip", gz.substr(0, gz.size() - 8), ""},
        {"gzip cut in the middle", "gzip", gz.substr(0, gz.size() / 2), ""},
        {"brotli cut", "br", br.substr(0, br.size() / 2), ""},
        {"not gzip", "gzip", "plain text, not gzip", "Error while processing content unencoding: incorrect header check"},
        {"corrupt brotli", "br", std::string(64, '\xff'), "Error while processing content unencoding: "},
        // Decoded to the last byte: what follows the end is no part of the body to drop.
        {"gzip then garbage", "gzip", gz + "trailing", "Error while processing content unencoding: incorrect header check"},
        {"deflate then data", "deflate", zlib_encode(body, 15) + "x",
         "Error while processing content unencoding: data after the end of the encoded stream"},
        {"brotli then data", "br", br + "x",
         "Error while processing content unencoding: data after the end of the encoded stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoder = ContentDecoder::for_encodings({c.field});
        try {
            decode_all(*decoder, c.encoded, 4096, 1u << 20);
            ADD_FAILURE() << "decoded";
        } catch (const DecodeError& e) {
            const std::string what = e.what();
            if (c.error.empty()) {
                EXPECT_EQ(what, "Error while processing content unencoding: unexpected end of file");
            } else {
                // Only the start of the message is compared, because the corrupt brotli case
                // leaves the codec's own detail open.
                EXPECT_EQ(what.rfind(c.error, 0), 0u) << what;
            }
        }
    }
}

TEST(ContentDecoder, GzipMembersFollowOneAnother) {
    // RFC 1952, section 2.2: a gzip file consists of a series of members.
    const std::string body = text();
    // The empty member yields no output but must not be taken for the end of the body.
    const std::string members = gzip("hello ") + gzip("") + gzip("world") + gzip(body);
    for (std::size_t feed : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, members.size()}) {
        // A room of 3 is smaller than "hello ", so the output of one member spreads over several
        // calls.
        for (std::size_t room : {std::size_t{3}, std::size_t{1} << 20}) {
            SCOPED_TRACE(testing::Message() << "feed " << feed << ", room " << room);
            auto decoder = ContentDecoder::for_encodings({"gzip"});
            EXPECT_EQ(decode_all(*decoder, members, feed, room), "hello world" + body);
        }
    }
    // A member cut short is a body cut short.
    auto decoder = ContentDecoder::for_encodings({"gzip"});
    // Twelve bytes hold the ten-byte header and the first two bytes of compressed data, so the
    // second member starts but never ends.
    const std::string cut = gzip("hello ") + gzip("world").substr(0, 12);
    EXPECT_THROW(decode_all(*decoder, cut, 4096, 1u << 20), DecodeError);
}

TEST(ContentDecoder, AnEmptyBodyIsEmptyWhateverItsEncoding) {
    auto decoder = ContentDecoder::for_encodings({"gzip"});
    // No bytes means the feeding loop never runs and finish is the only call. It must accept a
    // stream that never began, though even an empty gzip file has a header.
    EXPECT_EQ(decode_all(*decoder, "", 1, 1), "");
}

}  // namespace
}  // namespace zolvet::http
