#include "ftp/transfers/piece_decode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/runtime.h"

namespace zolvet::ftp {
namespace {

struct Decoded {
    std::optional<std::size_t> size;
    std::string bytes;
};

Decoded whole(std::string_view text) {
    std::string out(base64_decoded_capacity(text.size()), '\0');
    std::optional<std::size_t> n = decode_base64_into(text, std::as_writable_bytes(std::span(out)));
    return {n, n ? out.substr(0, *n) : std::string()};
}

Decoded in_lanes(Runtime& runtime, std::string_view text) {
    std::string out(base64_decoded_capacity(text.size()), '\0');
    std::optional<std::size_t> n = decode_piece_in_lanes(runtime, text, std::as_writable_bytes(std::span(out)));
    return {n, n ? out.substr(0, *n) : std::string()};
}

std::string random_bytes(std::size_t size) {
    std::mt19937_64 gen(size);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(gen());
    return bytes;
}

// Every piece size near the largest, and texts spoiled where the lanes cut
// them (around each quarter and each MiB, where segments end) and at their
// ends: the answer is always that of one decode of the whole text.
TEST(PieceDecode, AnswersAsOneDecodeOfTheWholeText) {
    Runtime runtime;
    for (std::size_t size : {std::size_t{4'194'304}, std::size_t{4'194'303}, std::size_t{4'194'302},
                             std::size_t{3 * 1'048'576 + 1}, std::size_t{2'000'000}, std::size_t{1000}}) {
        const std::string bytes = random_bytes(size);
        const std::string text = encode_base64(bytes);
        Decoded good = in_lanes(runtime, text);
        ASSERT_EQ(good.size, size);
        ASSERT_TRUE(good.bytes == bytes) << size;
        if (size % 3 == 0 || size < 4'000'000) continue;  // spoiled once with each padding

        std::vector<std::size_t> cuts;
        for (std::size_t q = 1; q < 4; ++q) cuts.push_back((text.size() + 3) / 4 * q);
        for (std::size_t mib = 1 << 20; mib < text.size(); mib += 1 << 20) cuts.push_back(mib);
        std::vector<std::string> spoiled;
        for (std::size_t cut : cuts) {
            const std::size_t aligned = cut / 4 * 4;
            for (std::size_t at : {aligned - 5, aligned - 4, aligned - 1, aligned}) {
                if (at >= text.size()) continue;
                for (char c : {'=', '-'}) {
                    std::string t = text;
                    t[at] = c;
                    spoiled.push_back(std::move(t));
                }
                std::string pad = text;  // a canonical padded quantum inside the text
                pad.replace(at / 4 * 4, 4, "QQ==");
                spoiled.push_back(std::move(pad));
            }
        }
        spoiled.push_back(text.substr(0, text.size() - 1));
        spoiled.push_back(text + "QQ==");
        std::string bits = text;  // unused bits set in the last symbol
        bits[bits.find_last_not_of('=')] ^= 1;
        spoiled.push_back(std::move(bits));
        for (std::size_t i = 0; i < spoiled.size(); ++i) {
            Decoded expected = whole(spoiled[i]);
            Decoded got = in_lanes(runtime, spoiled[i]);
            ASSERT_EQ(got.size, expected.size) << size << " case " << i;
            ASSERT_TRUE(got.bytes == expected.bytes) << size << " case " << i;
        }
    }
}

}  // namespace
}  // namespace zolvet::ftp
