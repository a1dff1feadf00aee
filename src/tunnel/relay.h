// Public requests relayed to the local port: the per-session shared state,
// the dispatch of the relay's request events, and one task per request that
// calls the local program over HTTP/1.1 and streams its answer back in
// credit-limited chunks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tunnel/channel.h"
#include "tunnel/records.h"

namespace zolvet::tunnel {

inline constexpr std::size_t kMaxInFlight = 256;
inline constexpr std::size_t kMaxCalls = 32;
inline constexpr std::size_t kBodyQueueCapacity = 8;
inline constexpr std::size_t kMaxChunkBytes = 65536;
inline constexpr std::uint64_t kDefaultBodyLimit = 33'554'432;

struct RelayTimings {
    std::chrono::milliseconds connect{5'000};
    std::chrono::milliseconds response_head{120'000};
    std::chrono::milliseconds probe{500};
};

// A request's body chunks on their way from the dispatcher to its task:
// at most 8 waiting; the dispatcher ends it at "req_end", the task's end
// closes it for the dispatcher. Each chunk is decoded into one of the
// queue's own few buffers (`buffers`), which live as long as the request:
// none is allocated, zeroed or freed and wiped per chunk.
class BodyQueue {
public:
    enum class Push { Queued, Full, Closed };
    Push try_push(std::uint64_t seq, PartText bytes);
    void end();           // no more chunks (the sending end is gone)
    void close_reader();  // the task reads no more
    // A chunk, or none with `ended` set once the queue ended and is empty.
    std::optional<std::pair<std::uint64_t, PartText>> pop(bool& ended);
    void set_waker(std::function<void()> waker);
    const std::shared_ptr<PartBuffers>& buffers() const { return buffers_; }

private:
    const std::shared_ptr<PartBuffers> buffers_ = std::make_shared<PartBuffers>();
    std::mutex mu_;  // guards all below
    std::deque<std::pair<std::uint64_t, PartText>> items_;
    bool ended_ = false;
    bool reader_closed_ = false;
    std::function<void()> waker_;
};

class RelayTask;

struct RequestEntry {
    std::shared_ptr<ResponseWindow> window;
    std::shared_ptr<BodyQueue> body_tx;  // none without a body or after its end
    std::uint64_t received = 0;
    std::shared_ptr<RelayTask> task;
};

// The room one call reads its answer into: kept between calls, so a call
// neither allocates nor zeroes it, and no freed block is wiped per call.
struct CallBuffers;

class RelayShared final : public RelayDispatcher, public std::enable_shared_from_this<RelayShared> {
public:
    // The tasks run on `executor`, which runs one handler at a time: the
    // session's own loop, so that a request's events pass from the relay to
    // the local program and back without a hand-off between threads.
    RelayShared(boost::asio::any_io_executor executor, std::uint16_t port, std::shared_ptr<RelayOutgoing> outgoing,
                std::function<void(const LogLine&)> report_line, RelayTimings timings = {});
    // For a single-threaded io_context (tests).
    RelayShared(boost::asio::io_context& io, std::uint16_t port, std::shared_ptr<RelayOutgoing> outgoing,
                std::function<void(const LogLine&)> report_line, RelayTimings timings = {});

    void dispatch_relay_event(std::string_view event, const Json& payload) override;
    void abort_all_requests() override;
    Counters counters() const override;
    void set_max_body_bytes(std::uint64_t limit) override { max_body_bytes_.store(limit); }

    ~RelayShared() override;

    void drop_request(const std::string& rid);
    std::size_t in_flight() const;
    // The buffers a request's body chunks are decoded into, while its body
    // is being received.
    std::shared_ptr<const PartBuffers> body_buffers(const std::string& rid) const;

    // Connections to the local port left open after a complete answer, for
    // the next calls without a body: the newest first, checked as taken.
    // Kept as they are, still watched by the loop, so a call that takes one
    // has nothing to set up.
    std::optional<boost::asio::ip::tcp::socket> take_idle(bool ipv6);
    void put_idle(bool ipv6, boost::asio::ip::tcp::socket socket);
    void drop_idle();

    std::unique_ptr<CallBuffers> take_buffers();
    void give_back(std::unique_ptr<CallBuffers> buffers);
    // Read buffers allocated so far (the few kept serve call after call).
    std::size_t buffers_allocated() const;

private:
    friend class RelayTask;

    void on_ack(const std::string& rid, const Json& payload);
    void on_start(const std::string& rid, const Json& payload);
    void on_chunk(const std::string& rid, const Json& payload);
    void on_end(const std::string& rid);
    void queue(std::string event, Json payload) { outgoing_->push(std::move(event), std::move(payload)); }
    void send_ack(const std::string& rid, std::uint64_t seq);

    // First come, first served: at most kMaxCalls tasks call the local port.
    bool try_take_call(const std::shared_ptr<RelayTask>& task);
    void release_call();
    // False when the task was no longer waiting: it has been given a permit.
    bool forget_waiting(const RelayTask* task);

    boost::asio::any_io_executor executor_;
    const std::uint16_t port_;
    std::shared_ptr<RelayOutgoing> outgoing_;
    std::function<void(const LogLine&)> report_line_;
    const RelayTimings timings_;
    std::atomic<std::uint64_t> max_body_bytes_{kDefaultBodyLimit};
    std::atomic<std::uint64_t> bytes_in_{0};
    std::atomic<std::uint64_t> bytes_out_{0};
    std::atomic<std::uint64_t> requests_{0};
    // 0 not known, 1 127.0.0.1, 2 ::1: kept across reconnects.
    std::atomic<int> loopback_{0};

    mutable std::mutex mu_;  // guards entries_
    std::unordered_map<std::string, RequestEntry> entries_;

    std::mutex idle_mu_;  // guards idle_
    std::vector<std::pair<bool, boost::asio::ip::tcp::socket>> idle_;  // (IPv6, socket)

    mutable std::mutex buffers_mu_;  // guards kept_buffers_, buffers_allocated_
    std::vector<std::unique_ptr<CallBuffers>> kept_buffers_;
    std::size_t buffers_allocated_ = 0;

    std::mutex calls_mu_;  // guards free_calls_, waiting_
    std::size_t free_calls_ = kMaxCalls;
    std::deque<std::weak_ptr<RelayTask>> waiting_;
};

}  // namespace zolvet::tunnel
