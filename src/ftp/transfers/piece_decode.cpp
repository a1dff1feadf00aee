#include "ftp/transfers/piece_decode.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/base64.h"
#include "core/runtime.h"

namespace zolvet::ftp {

namespace {

// At most this many threads decode one piece; below two segments' worth of
// text a hand-off costs more than it saves.
constexpr std::size_t kLanes = 4;
constexpr std::size_t kLeastSegmentChars = 1 << 20;

struct Lanes {
    std::string_view text;
    std::byte* out = nullptr;
    std::size_t segment = 0;  // characters per segment, a multiple of 4
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> invalid{false};
    std::size_t last_bytes = 0;  // what the last segment decoded to
    std::mutex mu;               // guards done
    std::condition_variable all_done;
    std::size_t done = 0;

    // Claims segments until none is left. A lane that starts after the
    // others took them all touches nothing: the text and `out` may be gone.
    void work() {
        for (std::size_t i; (i = next.fetch_add(1)) < count;) {
            try {
                decode(i);
            } catch (...) {
                // Outermost frame of a lane: a throw counts as a refusal,
                // and the segment is still counted, so the caller's wait ends.
                invalid = true;
            }
            std::lock_guard lock(mu);
            if (++done == count) all_done.notify_all();
        }
    }

    void decode(std::size_t i) {
        const std::size_t begin = i * segment;
        std::byte* into = out + begin / 4 * 3;
        if (i + 1 < count) {
            // All but the segment's last quantum: its room then ends before
            // the next segment's bytes begin.
            std::string_view body = text.substr(begin, segment - 4);
            std::optional<std::size_t> n =
                decode_base64_into(body, std::span(into, base64_decoded_capacity(body.size())));
            // Padding inside the text shows as fewer bytes than the quanta.
            if (!n || *n != body.size() / 4 * 3) invalid = true;
        } else {
            std::string_view rest = text.substr(begin);
            std::optional<std::size_t> n =
                decode_base64_into(rest, std::span(into, base64_decoded_capacity(rest.size())));
            if (!n) invalid = true;
            else last_bytes = *n;
        }
    }

    void wait() {
        std::unique_lock lock(mu);
        all_done.wait(lock, [this] { return done == count; });
    }
};

}  // namespace

std::optional<std::size_t> decode_piece_in_lanes(Runtime& runtime, std::string_view text, std::span<std::byte> out) {
    std::size_t segment = (text.size() + kLanes - 1) / kLanes;
    segment = std::max(kLeastSegmentChars, (segment + 3) / 4 * 4);
    if (text.size() % 4 != 0 || text.size() <= segment || out.size() < base64_decoded_capacity(text.size())) {
        return decode_base64_into(text, out);
    }
    auto lanes = std::make_shared<Lanes>();
    lanes->text = text;
    lanes->out = out.data();
    lanes->segment = segment;
    lanes->count = (text.size() + segment - 1) / segment;
    // On the blocking pool: its threads wait idle between pieces (the
    // staging writes run there), where the worker pool only grows once
    // tasks queue up, so lanes posted there mostly ran one after the other.
    // This thread waits at most for the segments the lanes took.
    for (std::size_t i = 1; i < lanes->count; ++i) {
        try {
            runtime.spawn_blocking([lanes] { lanes->work(); });
        } catch (const std::exception&) {
            break;  // this thread decodes what no lane took
        }
    }
    lanes->work();
    lanes->wait();
    if (lanes->invalid) return std::nullopt;
    // The quanta at the cuts: whole ones, without padding.
    for (std::size_t i = 1; i < lanes->count; ++i) {
        const std::size_t at = i * segment - 4;
        std::byte seam[base64_decoded_capacity(4)];
        std::optional<std::size_t> n = decode_base64_into(text.substr(at, 4), seam);
        if (!n || *n != 3) return std::nullopt;
        std::memcpy(out.data() + at / 4 * 3, seam, 3);
    }
    return (lanes->count - 1) * segment / 4 * 3 + lanes->last_bytes;
}

}  // namespace zolvet::ftp
