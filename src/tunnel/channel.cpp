/*
 * Writes and reads the relay's five-element JSON array frames (join ref, ref, topic, event,
 * payload) and holds the in-memory state that paces what goes out. Incoming text passes
 * parse_relay_frame, whose payload can then go to parse_join_reply; outgoing events wait in
 * RelayOutgoing, and the channel_frame functions turn an event into text. ResponseWindow counts
 * send credits that acknowledgements give back, while PartBuffers lends out reusable byte buffers
 * that a PartText returns on release. The window, the queue and the pool each guard their state
 * with their own mutex, and wakers run only after that mutex is released.
 */
#include "tunnel/channel.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <utility>

#include "core/clock.h"
#include "core/white_space.h"

namespace zolvet::tunnel {
namespace {

constexpr std::array<std::string_view, 9> kFinalReasons = {
    "closed", "expired", "not_found", "forbidden", "plan_limit", "tunnel_closed", "share_suspended",
    "unmatched topic", "feature_disabled"};

// Integers above this are milliseconds.
constexpr std::int64_t kLargestSeconds = 10'000'000'000;

// Reads exactly `n` decimal digits at `at`, with no sign or space allowed; "07" gives 0, then 0 *
// 10 + 7 = 7. On failure `out` may hold a partial value, so callers use it only after true.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// Seconds since 1970 UTC for a date and time with a mandatory zone. "2024-01-01T02:00:00+02:00" is
// 19723 days * 86400 + 7200 - 7200 = 1704067200.
std::optional<std::int64_t> parse_date_time(std::string_view raw) {
    const std::string_view s = trim_white_space(raw);
    // Nineteen characters of date and time plus at least one of zone; this also makes the fixed
    // indexes below, up to s[19], valid.
    if (s.size() < 20) return std::nullopt;
    int year, month, day, hour, minute, second;
    if (!digits(s, 0, 4, year) || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' || !digits(s, 8, 2, day)) {
        return std::nullopt;
    }
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
        !digits(s, 17, 2, second)) {
        return std::nullopt;
    }
    // Second 60 is let through for leap seconds; the sum below carries it into the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    std::size_t at = 19;
    // A fraction needs at least one digit and is then skipped, so the result is cut to whole
    // seconds.
    if (s[at] == '.') {
        std::size_t end = at + 1;
        while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
        if (end == at + 1) return std::nullopt;
        at = end;
    }
    std::int64_t offset = 0;
    const std::string_view zone = s.substr(at);
    if (zone == "Z" || zone == "z") {
        offset = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        int oh, om;
        if (!digits(zone, 1, 2, oh) || !digits(zone, 4, 2, om)) return std::nullopt;
        // "+05:30" gives (5 * 60 + 30) * 60 = 19800. Local time is ahead of UTC by this much,
        // which is why the return value subtracts it.
        offset = (oh * 60 + om) * 60;
        if (zone[0] == '-') offset = -offset;
    } else {
        return std::nullopt;
    }
    const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    return days * 86'400 + hour * 3600 + minute * 60 + second - offset;
}

}  // namespace

std::string tunnel_topic(std::string_view tunnel_id) { return "tunnel:" + std::string(tunnel_id); }

// Copies unescaped stretches in one go and breaks only at a quote, backslash or control byte. For
// a"b the quote at index 1 flushes "a", its escape is added, run becomes 2, and the append after
// the loop adds "b".
void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, so that UTF-8 bytes from 0x80 up compare above 0x20 and are copied as they
        // are.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run, i - run);
        append_json_escape(out, c);
        run = i + 1;
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

std::string channel_frame(const std::optional<std::string>& join_ref, std::uint64_t ref, std::string_view topic,
                          std::string_view event, const Json& payload) {
    std::string frame = channel_frame_head(join_ref, ref, topic, event);
    frame += to_compact(payload);
    frame += ']';
    return frame;
}

// Written as the JSON writer would write the array's first four elements,
// without building it: every event the relay gets starts so.
std::string channel_frame_head(const std::optional<std::string>& join_ref, std::uint64_t ref, std::string_view topic,
                               std::string_view event) {
    std::string frame;
    // An estimate to spare regrowth; escapes can make the frame longer, and the string then grows
    // as usual.
    frame.reserve(48 + topic.size() + event.size() + (join_ref ? join_ref->size() : 0));
    frame += '[';
    if (join_ref) {
        append_json_string(frame, *join_ref);
    } else {
        frame += "null";
    }
    // The largest 64-bit ref has 20 digits, so to_chars can't run out of room.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, ref).ptr;
    // The ref is sent as a JSON string, not a number: ref 7 without a join ref starts the frame
    // with [null,"7", and the topic follows.
    frame += ",\"";
    frame.append(digits, end);
    frame += "\",";
    append_json_string(frame, topic);
    frame += ',';
    append_json_string(frame, event);
    frame += ',';  // the payload follows, then the closing bracket
    return frame;
}

// `payload_text` goes in unchecked and unescaped, so it must already be exactly one JSON value.
std::string channel_frame_text(const std::optional<std::string>& join_ref, std::uint64_t ref, std::string_view topic,
                               std::string_view event, std::string_view payload_text) {
    std::string frame = channel_frame_head(join_ref, ref, topic, event);
    frame.reserve(frame.size() + 1 + payload_text.size());
    frame += payload_text;
    frame += ']';
    return frame;
}

// The old buffer goes back to its pool before the new one is taken over. `other` ends up without
// bytes, so its own release does nothing and the pool counts the buffer's return once.
PartText& PartText::operator=(PartText&& other) noexcept {
    if (this != &other) {
        release();
        bytes_ = std::move(other.bytes_);
        capacity_ = std::exchange(other.capacity_, 0);
        size_ = std::exchange(other.size_, 0);
        home_ = std::move(other.home_);
        other.home_.reset();
    }
    return *this;
}

// May be called repeatedly: without bytes it returns at once. When the pool is already gone, the
// weak pointer locks to null and the bytes are freed here instead.
void PartText::release() {
    if (!bytes_) return;
    size_ = 0;
    if (auto home = home_.lock()) home->give_back(std::move(bytes_), capacity_);
    bytes_.reset();
    capacity_ = 0;
    home_.reset();
}

// Hands out a buffer of at least `size` bytes, with `room` as the minimum capacity for a fresh
// one. With kept capacities 100 and 50 (last), a request for 80 drops the 50 and reuses the 100.
PartText PartBuffers::take(std::size_t size, std::size_t room) {
    PartText part;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The first kept buffer large enough; a smaller one is let go.
        while (!free_.empty()) {
            auto kept = std::move(free_.back());
            free_.pop_back();
            if (kept.second >= size) {
                part.bytes_ = std::move(kept.first);
                part.capacity_ = kept.second;
                break;
            }
        }
        // Counts every fresh allocation ever made, not the buffers now alive; in_use_ tracks those
        // lent out.
        if (!part.bytes_) ++allocated_;
        ++in_use_;
    }
    // Allocation happens outside the lock, so other threads can take and return buffers meanwhile.
    if (!part.bytes_) {
        part.capacity_ = std::max(size, room);
        part.bytes_.reset(new char[part.capacity_]);  // written by the caller: not zeroed
    }
    part.size_ = size;
    // Works only while the pool is owned by a shared_ptr; the weak link lets a part outlive its
    // pool.
    part.home_ = weak_from_this();
    return part;
}

std::size_t PartBuffers::allocated() const {
    std::lock_guard<std::mutex> lock(mu_);
    return allocated_;
}

std::size_t PartBuffers::in_use() const {
    std::lock_guard<std::mutex> lock(mu_);
    return in_use_;
}

void PartBuffers::give_back(std::unique_ptr<char[]> bytes, std::size_t capacity) {
    std::lock_guard<std::mutex> lock(mu_);
    --in_use_;
    // Beyond kKept the buffer is not stored, and `bytes` frees it when the call ends.
    if (free_.size() < kKept) free_.emplace_back(std::move(bytes), capacity);
}

// Malformed text, a wrong element count and another topic all give nullopt. The join ref in
// element 0 is not looked at, and an event that isn't a string leaves out.event at its default.
std::optional<RelayFrame> parse_relay_frame(std::string_view text, std::string_view topic) {
    auto parsed = try_parse_strict(text);
    if (!parsed || !parsed->is_array() || parsed->size() != 5) return std::nullopt;
    Json& frame = *parsed;
    if (!frame[2].is_string() || frame[2].get_ref<const std::string&>() != topic) return std::nullopt;
    RelayFrame out;
    out.ref = std::move(frame[1]);
    if (frame[3].is_string()) out.event = frame[3].get<std::string>();
    out.payload = std::move(frame[4]);
    return out;
}

// Anything but status "ok" counts as a refusal, with "join_refused" standing in when no reason
// string came. Fields of an unexpected type are skipped rather than failing the whole reply.
JoinReply parse_join_reply(const Json& payload) {
    JoinReply reply;
    const Json* response = nullptr;
    if (payload.is_object()) {
        if (auto it = payload.find("response"); it != payload.end() && it->is_object()) response = &*it;
        if (auto it = payload.find("status"); it != payload.end() && it->is_string() && *it == "ok") reply.ok = true;
    }
    auto field = [&](const char* key) -> const Json* {
        if (!response) return nullptr;
        auto it = response->find(key);
        return it == response->end() ? nullptr : &*it;
    };
    if (!reply.ok) {
        const Json* reason = field("reason");
        reply.reason = reason && reason->is_string() ? reason->get<std::string>() : "join_refused";
        return reply;
    }
    if (const Json* v = field("public_url"); v && v->is_string()) reply.public_url = v->get<std::string>();
    if (const Json* v = field("slug"); v && v->is_string()) reply.slug = v->get<std::string>();
    if (const Json* v = field("expires_at")) reply.expires_at = parse_expires_at(*v);
    if (const Json* v = field("max_body_bytes")) {
        // Null means no limit, whereas an absent, negative or non-integer value leaves both limit
        // fields at their defaults.
        if (v->is_null()) {
            reply.max_body_unlimited = true;
        } else if (v->is_number_unsigned()) {
            reply.max_body_bytes = v->get<std::uint64_t>();
        } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
            reply.max_body_bytes = static_cast<std::uint64_t>(v->get<std::int64_t>());
        }
    }
    return reply;
}

// Exact, case-sensitive match; the fallback reason "join_refused" is not in the list, so it
// doesn't count as final.
bool is_terminal_refusal(std::string_view reason) {
    for (auto final_reason : kFinalReasons) {
        if (reason == final_reason) return true;
    }
    return false;
}

// Takes a date string or an integer in seconds or milliseconds: 1700000000000 exceeds
// kLargestSeconds and becomes 1700000000. Fractional numbers give nullopt.
std::optional<std::int64_t> parse_expires_at(const Json& value) {
    if (value.is_string()) return parse_date_time(value.get_ref<const std::string&>());
    std::int64_t n = 0;
    // Tested first because is_number_integer is also true for unsigned values, and those above the
    // int64 maximum must be refused before the cast.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        n = static_cast<std::int64_t>(u);
    } else if (value.is_number_integer()) {
        n = value.get<std::int64_t>();
    } else {
        return std::nullopt;
    }
    return n <= kLargestSeconds ? n : n / 1000;
}

// Strings must be 1 to 128 bytes long. Numbers become their JSON text, so 7 and "7" yield the same
// id.
std::optional<std::string> request_id(const Json& value) {
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        if (s.empty() || s.size() > 128) return std::nullopt;
        return s;
    }
    if (value.is_number()) return value.dump();
    return std::nullopt;
}

bool ResponseWindow::try_take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (credits_ == 0) return false;
    --credits_;
    return true;
}

// sent_ is one past the highest sequence number marked, so marking out of order never lowers it.
void ResponseWindow::mark_sent(std::uint64_t seq) {
    std::lock_guard<std::mutex> lock(mu_);
    if (seq + 1 > sent_) sent_ = seq + 1;
}

// Acknowledgements are cumulative: with acked_ 2 and sent_ 6, seq 4 gives back 3 credits and moves
// acked_ to 5. A repeat of 4, or a seq not yet sent, gives 0 and changes nothing.
std::uint64_t ResponseWindow::acknowledge(std::uint64_t seq) {
    std::function<void()> waker;
    std::uint64_t given = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (seq >= sent_ || seq < acked_) return 0;
        given = seq - acked_ + 1;
        acked_ = seq + 1;
        // Only a sender that found no credit waits for one: while credits
        // are left, an acknowledgement is no news to it.
        if (credits_ == 0) waker = waker_;
        credits_ += given;
    }
    // Called without the lock, so the waker may itself call try_take.
    if (waker) waker();
    return given;
}

void ResponseWindow::set_waker(std::function<void()> waker) {
    std::lock_guard<std::mutex> lock(mu_);
    waker_ = std::move(waker);
}

std::uint64_t ResponseWindow::credits() const {
    std::lock_guard<std::mutex> lock(mu_);
    return credits_;
}

std::uint64_t ResponseWindow::sent() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
}

std::uint64_t ResponseWindow::acked() const {
    std::lock_guard<std::mutex> lock(mu_);
    return acked_;
}

// False means the queue is closed and the event was dropped. The waker is copied under the lock
// and called after it, so it can pop straight away.
bool RelayOutgoing::push(std::string event, Json payload) {
    std::function<void()> waker;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_) return false;
        items_.push_back(RelayEvent{std::move(event), std::move(payload), {}, {}});
        waker = waker_;
    }
    if (waker) waker();
    return true;
}

// One lock for the whole batch keeps its events adjacent in the queue, and one wake covers them
// all. An empty batch answers true even on a closed queue.
bool RelayOutgoing::push_all(std::vector<RelayEvent> events) {
    if (events.empty()) return true;
    std::function<void()> waker;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_) return false;
        for (auto& event : events) items_.push_back(std::move(event));
        waker = waker_;
    }
    if (waker) waker();
    return true;
}

std::optional<RelayEvent> RelayOutgoing::pop() {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.empty()) return std::nullopt;
    auto item = std::move(items_.front());
    items_.pop_front();
    return item;
}

bool RelayOutgoing::empty() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.empty();
}

// Discards what is still queued and refuses later pushes. A push that had already copied the waker
// can still call it after this returns.
void RelayOutgoing::close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    items_.clear();
    waker_ = nullptr;
}

// Does not fire for events already queued; only later pushes call it.
void RelayOutgoing::set_waker(std::function<void()> waker) {
    std::lock_guard<std::mutex> lock(mu_);
    waker_ = std::move(waker);
}

// The push result is ignored: on a closed queue the error is simply dropped.
void send_res_error(RelayOutgoing& queue, const std::string& rid, std::string_view reason) {
    Json payload = Json::object();
    payload["rid"] = rid;
    payload["reason"] = std::string(reason);
    queue.push("res_error", std::move(payload));
}

}  // namespace zolvet::tunnel
