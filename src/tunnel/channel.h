// The channel spoken over the relay socket: JSON array frames
// [join ref, ref, topic, event, payload], the join and its reply, request
// ids, expiry values, response credit and the queue the relay tasks use.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace zolvet::tunnel {

inline constexpr std::uint64_t kNoBodyLimit = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::string_view kHeartbeatTopic = "phoenix";

std::string tunnel_topic(std::string_view tunnel_id);

// Appends `text`, valid UTF-8 (an id or a name from the relay's JSON, a
// value made valid), as a JSON string exactly as to_compact writes it: for
// the frames and payloads whose form is fixed, written without a tree.
void append_json_string(std::string& out, std::string_view text);

// One frame as the client writes it: compact JSON, the join reference null
// only for heartbeats.
std::string channel_frame(const std::optional<std::string>& join_ref, std::uint64_t ref, std::string_view topic,
                          std::string_view event, const Json& payload);

// A frame from the relay on our topic. A text that is not a five-element
// JSON array, or whose topic is not `topic`, gives none.
struct RelayFrame {
    Json ref;            // as sent; only compared with the join's "2"
    std::string event;   // empty when not a string
    Json payload;
};
std::optional<RelayFrame> parse_relay_frame(std::string_view text, std::string_view topic);

// The relay's reply to our join.
struct JoinReply {
    bool ok = false;
    std::string reason;  // refusal reason, "join_refused" when none is given
    std::optional<std::string> public_url;
    std::optional<std::string> slug;
    std::optional<std::int64_t> expires_at;
    // A non-negative integer limit (0 is shown but keeps the limit).
    std::optional<std::uint64_t> max_body_bytes;
    // `max_body_bytes` was null: no limit on request bodies.
    bool max_body_unlimited = false;
};
JoinReply parse_join_reply(const Json& payload);

// Refusals that end the session instead of retrying.
bool is_terminal_refusal(std::string_view reason);

// An expiry as Unix seconds: an RFC 3339 date-time text, or an integer of
// seconds (up to 10,000,000,000) or milliseconds. Anything else gives none.
std::optional<std::int64_t> parse_expires_at(const Json& value);

// A request id: a string of 1 to 128 bytes as is, a number as its JSON
// text; anything else gives none (the event is then ignored).
std::optional<std::string> request_id(const Json& value);

// Credit for response chunks: 8 at creation, given back only by
// cumulative acknowledgements of chunks actually sent.
class ResponseWindow {
public:
    static constexpr std::uint64_t kInitialCredits = 8;
    // Takes one credit when one is left.
    bool try_take();
    // Records that chunk `seq` went out.
    void mark_sent(std::uint64_t seq);
    // Credits given back by an acknowledgement of chunk `seq` (0 when stale).
    std::uint64_t acknowledge(std::uint64_t seq);
    std::uint64_t credits() const;
    std::uint64_t sent() const;
    std::uint64_t acked() const;
    // Runs when an acknowledgement gives credits back after they ran out
    // (the sender's wake-up: only then can it be waiting).
    void set_waker(std::function<void()> waker);

private:
    mutable std::mutex mu_;  // guards all below
    std::function<void()> waker_;
    std::uint64_t credits_ = kInitialCredits;
    std::uint64_t sent_ = 0;
    std::uint64_t acked_ = 0;
};

class PartBuffers;

// The text of one response part, in a buffer of its response's
// PartBuffers: dropped (written, or discarded with its queue or link), the
// buffer goes back there for the next part. Move-only.
class PartText {
public:
    PartText() = default;
    PartText(PartText&& other) noexcept { *this = std::move(other); }
    PartText& operator=(PartText&& other) noexcept;
    PartText(const PartText&) = delete;
    PartText& operator=(const PartText&) = delete;
    ~PartText() { release(); }

    char* data() { return bytes_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {bytes_.get(), size_}; }
    // Keeps only the first `size` bytes (a decoded piece shorter than the
    // room it was given).
    void shrink(std::size_t size) { size_ = std::min(size, size_); }
    // Where the buffer goes back to (none once that is gone).
    std::shared_ptr<const PartBuffers> buffers() const { return home_.lock(); }

private:
    friend class PartBuffers;
    void release();

    std::unique_ptr<char[]> bytes_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
    std::weak_ptr<PartBuffers> home_;
};

// The buffers one response's parts are written into, for as long as the
// response lasts: at most a window's worth are out at a time, so after the
// first few parts none is allocated, zeroed or freed (and wiped) per part.
// Released when the response and its last part are gone. The relay keeps one
// more for the request bodies' chunks, which wait in queues of eight.
class PartBuffers : public std::enable_shared_from_this<PartBuffers> {
public:
    // Kept for reuse, at most; more only while that many are out.
    static constexpr std::size_t kKept = 16;
    // `size` bytes whose contents are the caller's to write (not zeroed);
    // a new buffer has room for `room` bytes when that is more.
    PartText take(std::size_t size, std::size_t room = 0);
    // Buffers allocated so far, and those taken and not given back.
    std::size_t allocated() const;
    std::size_t in_use() const;

private:
    friend class PartText;
    void give_back(std::unique_ptr<char[]> bytes, std::size_t capacity);

    mutable std::mutex mu_;  // guards all below
    std::vector<std::pair<std::unique_ptr<char[]>, std::size_t>> free_;
    std::size_t allocated_ = 0;
    std::size_t in_use_ = 0;
};

// One event for the relay. A response part's payload arrives already
// written (`payload_text`, compact JSON, its bytes encoded straight into
// it) and is framed as it is; so do a response's start and end, whose form
// is fixed (`payload_written`); every other event carries its `payload`.
struct RelayEvent {
    std::string event;
    Json payload;
    PartText payload_text;        // when not empty, the payload instead of `payload`
    std::string payload_written;  // ... or this, when not empty
};

// The frame of a payload already written as compact JSON: the same text
// channel_frame makes of its value.
std::string channel_frame_text(const std::optional<std::string>& join_ref, std::uint64_t ref, std::string_view topic,
                               std::string_view event, std::string_view payload_text);
// That frame without its payload and closing bracket: written before the
// payload text where it is, and "]" after it, it is the same message.
std::string channel_frame_head(const std::optional<std::string>& join_ref, std::uint64_t ref, std::string_view topic,
                               std::string_view event);

// The relay outgoing queue: events of the dispatcher and of relay tasks,
// drained and framed only by the session. Unbounded; a closed queue drops.
class RelayOutgoing {
public:
    bool push(std::string event, Json payload);
    // Several events in order, with one wake-up.
    bool push_all(std::vector<RelayEvent> events);
    std::optional<RelayEvent> pop();
    bool empty() const;
    void close();
    // Runs after every successful push (the session's wake-up).
    void set_waker(std::function<void()> waker);

private:
    mutable std::mutex mu_;  // guards all below
    std::deque<RelayEvent> items_;
    bool closed_ = false;
    std::function<void()> waker_;
};

void send_res_error(RelayOutgoing& queue, const std::string& rid, std::string_view reason);

// What the session hands request events to. The request relay fills it in;
// until then a tunnel answers no requests.
class RelayDispatcher {
public:
    struct Counters {
        std::uint64_t bytes_in = 0;
        std::uint64_t bytes_out = 0;
        std::uint64_t requests = 0;
        bool operator==(const Counters&) const = default;
    };
    virtual ~RelayDispatcher() = default;
    virtual void dispatch_relay_event(std::string_view event, const Json& payload) = 0;
    virtual void abort_all_requests() = 0;
    virtual Counters counters() const = 0;
    virtual void set_max_body_bytes(std::uint64_t limit) = 0;
};

class DroppingDispatcher final : public RelayDispatcher {
public:
    void dispatch_relay_event(std::string_view, const Json&) override {}
    void abort_all_requests() override {}
    Counters counters() const override { return {}; }
    void set_max_body_bytes(std::uint64_t) override {}
};

}  // namespace zolvet::tunnel
