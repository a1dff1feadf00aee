#include "net/http/utf8_text.h"

#include <cstring>

namespace zolvet::http {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the sequence a lead byte starts and the allowed range of the
// byte after it (Unicode Table 3-7); length 0 for a byte that cannot lead.
struct Lead {
    int length;
    std::uint8_t low;
    std::uint8_t high;
};

Lead lead_of(std::uint8_t b) {
    if (b < 0x80) return {1, 0, 0};
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

}  // namespace

std::size_t utf8_decode_available(std::string_view bytes, std::string& out) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    out.reserve(out.size() + n);
    while (i < n) {
        // Runs of ASCII are copied in one go.
        std::size_t run = i;
        while (run < n && p[run] < 0x80) ++run;
        if (run > i) {
            out.append(bytes.data() + i, run - i);
            i = run;
            continue;
        }
        Lead lead = lead_of(p[i]);
        if (lead.length == 0) {
            out.append(kReplacement);
            ++i;
            continue;
        }
        int k = 1;
        bool broken = false;
        for (; k < lead.length; ++k) {
            if (i + k >= n) break;
            std::uint8_t low = k == 1 ? lead.low : 0x80;
            std::uint8_t high = k == 1 ? lead.high : 0xBF;
            if (p[i + k] < low || p[i + k] > high) {
                broken = true;
                break;
            }
        }
        if (broken) {
            out.append(kReplacement);
            i += k;
        } else if (k < lead.length) {
            return i;  // cut off by the end of the buffer: later bytes may complete it
        } else {
            out.append(bytes.data() + i, lead.length);
            i += lead.length;
        }
    }
    return i;
}

void Utf8Validator::feed(std::string_view bytes) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n && !invalid_) {
        if (need_ == 0) {
            // Eight ASCII bytes at a time: large text bodies are mostly ASCII.
            while (i + 8 <= n) {
                std::uint64_t word;
                std::memcpy(&word, p + i, 8);
                if (word & 0x8080808080808080ULL) break;
                i += 8;
            }
            if (i >= n) break;
            std::uint8_t b = p[i++];
            if (b < 0x80) continue;
            Lead lead = lead_of(b);
            if (lead.length == 0) {
                invalid_ = true;
                break;
            }
            need_ = lead.length - 1;
            low_ = lead.low;
            high_ = lead.high;
        } else {
            std::uint8_t b = p[i++];
            if (b < low_ || b > high_) {
                invalid_ = true;
                break;
            }
            --need_;
            low_ = 0x80;
            high_ = 0xBF;
        }
    }
}

}  // namespace zolvet::http
