#include "tunnel/relay.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <span>

#include "core/base64.h"
#include "core/socket_setup.h"
#include "core/utf8.h"
#include "core/whatwg_url.h"
#include "tunnel/forwarding.h"

namespace zolvet::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Each read from the local program asks for this much.
constexpr std::size_t kReadBytes = 65536;
// Connections kept open between calls, at most.
constexpr std::size_t kMaxIdle = kMaxCalls;
// Call buffers kept between calls, at most: as many calls at once as a
// browser makes to one site; more calls at once allocate their own.
constexpr std::size_t kKeptCallBuffers = 8;

}  // namespace

struct CallBuffers {
    CallBuffers() { read.reserve(kReadBytes); }
    // Room for a whole head or a body part per read, not the few hundred
    // bytes an empty buffer would ask for.
    beast::flat_buffer read;
    // The body is cut into parts here; each part is written before it is
    // read, so the room is not zeroed.
    std::unique_ptr<char[]> piece{new char[kMaxChunkBytes]};
};

BodyQueue::Push BodyQueue::try_push(std::uint64_t seq, PartText bytes) {
    std::function<void()> waker;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (reader_closed_ || ended_) return Push::Closed;
        if (items_.size() >= kBodyQueueCapacity) return Push::Full;
        items_.emplace_back(seq, std::move(bytes));
        waker = waker_;
    }
    if (waker) waker();
    return Push::Queued;
}

void BodyQueue::end() {
    std::function<void()> waker;
    {
        std::lock_guard<std::mutex> lock(mu_);
        ended_ = true;
        waker = waker_;
    }
    if (waker) waker();
}

void BodyQueue::close_reader() {
    std::lock_guard<std::mutex> lock(mu_);
    reader_closed_ = true;
    items_.clear();
    waker_ = nullptr;
}

std::optional<std::pair<std::uint64_t, PartText>> BodyQueue::pop(bool& ended) {
    std::lock_guard<std::mutex> lock(mu_);
    ended = false;
    if (!items_.empty()) {
        auto item = std::move(items_.front());
        items_.pop_front();
        return item;
    }
    ended = ended_;
    return std::nullopt;
}

void BodyQueue::set_waker(std::function<void()> waker) {
    std::lock_guard<std::mutex> lock(mu_);
    waker_ = std::move(waker);
}

// One relayed request: waits for a call permit, calls the local port and
// streams the answer back. Runs on the session's loop; an abort ends it
// without a word to the relay.
class RelayTask : public std::enable_shared_from_this<RelayTask> {
public:
    RelayTask(std::shared_ptr<RelayShared> shared, std::string rid, std::string target, std::string path,
              std::string method, HeaderPairs headers, std::shared_ptr<BodyQueue> body,
              std::shared_ptr<ResponseWindow> window)
        : shared_(std::move(shared)),
          rid_(std::move(rid)),
          target_(std::move(target)),
          path_(std::move(path)),
          method_(std::move(method)),
          headers_(std::move(headers)),
          body_(std::move(body)),
          window_(std::move(window)),
          executor_(shared_->executor_),
          wake_(executor_),
          stream_(executor_) {}

    void start() {
        auto self = shared_from_this();
        auto waker = [weak = weak_from_this()] {
            if (auto task = weak.lock()) task->wake();
        };
        window_->set_waker(waker);
        if (body_) body_->set_waker(waker);
        asio::co_spawn(executor_, run(self), asio::bind_cancellation_slot(cancel_.slot(), asio::detached));
    }

    void abort() {
        asio::post(executor_, [self = shared_from_this()] {
            self->aborted_ = true;
            self->cancel_.emit(asio::cancellation_type::terminal);
            boost::system::error_code ignored;
            self->stream_.socket().close(ignored);
        });
    }

    void wake() {
        asio::post(executor_, [self = shared_from_this()] {
            self->poked_ = true;
            self->wake_.cancel();
        });
    }

    void grant_call() {
        granted_.store(true);
        wake();
    }

private:
    struct Failure {
        std::string reason;
        std::uint16_t status;
    };

    // `self` keeps the task alive while it runs: its entry may go first.
    asio::awaitable<void> run(std::shared_ptr<RelayTask> self) {
        const auto start = Clock::now();
        std::uint16_t status = 0;
        try {
            if (!shared_->try_take_call(self)) {
                while (!granted_.load()) co_await wait_until(Clock::time_point::max());
            }
            holding_call_ = true;
            status = co_await relay();
            flush();
        } catch (const boost::system::system_error&) {
            if (!aborted_) status = 502;
        }
        if (buffers_) shared_->give_back(std::move(buffers_));
        if (body_) body_->close_reader();
        window_->set_waker(nullptr);
        // A permit handed over while the task was being aborted is passed on.
        if (holding_call_ || !shared_->forget_waiting(this)) shared_->release_call();
        if (aborted_) co_return;
        shared_->requests_.fetch_add(1);
        {
            std::lock_guard<std::mutex> lock(shared_->mu_);
            auto it = shared_->entries_.find(rid_);
            if (it != shared_->entries_.end() && it->second.window == window_) shared_->entries_.erase(it);
        }
        LogLine line{method_, path_, status,
                     static_cast<std::uint64_t>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()),
                     bytes_sent_};
        if (shared_->report_line_) shared_->report_line_(line);
    }

    // The call and the streamed answer; answers the log line's status.
    asio::awaitable<std::uint16_t> relay() {
        const bool ipv6 = co_await choose_loopback();
        LocalTarget local = local_target_url(ipv6, shared_->port_, target_);
        if (!local.reason.empty()) {
            error(local.reason);
            co_return 0;
        }
        auto url = whatwg::parse_url(local.url);
        const std::string request_target = url->pathname() + url->search();

        http::request<http::empty_body> request;
        request.method_string(method_);
        request.target(request_target);
        request.version(11);
        std::optional<std::uint64_t> declared;
        for (const auto& [name, value] : headers_) {
            if (!sendable_header(name, value)) continue;
            if (name == "content-length" && body_) {
                std::uint64_t n = 0;
                auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
                if (ec != std::errc() || end != value.data() + value.size() || declared) {
                    error("upstream_error");
                    co_return 502;
                }
                declared = n;
            }
            request.insert(name, value);
        }
        if (body_ && !declared) request.set(http::field::transfer_encoding, "chunked");

        const auto deadline = Clock::now() + shared_->timings_.response_head;
        buffers_ = shared_->take_buffers();
        beast::flat_buffer& buffer = buffers_->read;
        std::optional<http::response_parser<http::buffer_body>> parser;
        boost::system::error_code ec;
        // A connection kept from an earlier call may have been closed by the
        // program meanwhile: a call without a body that finds it so, before
        // any answer, is made again on a new connection.
        for (bool may_reuse = !body_;;) {
            const bool reused = may_reuse && adopt_idle(ipv6);
            may_reuse = false;
            if (!reused) {
                const tcp::endpoint endpoint(asio::ip::make_address(ipv6 ? "::1" : "127.0.0.1"), shared_->port_);
                stream_.expires_at(std::min(deadline, Clock::now() + shared_->timings_.connect));
                co_await stream_.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
                if (aborted_) throw boost::system::system_error(asio::error::operation_aborted);
                if (ec) {
                    shared_->loopback_.store(0);
                    shared_->drop_idle();
                    error("upstream_unreachable");
                    co_return 502;
                }
                set_up_exchange_socket(stream_.socket());
            }
            if (auto failure = co_await send_request(request, declared, deadline)) {
                if (reused && Clock::now() < deadline) {
                    close_stream();
                    continue;
                }
                error(failure->reason);
                co_return failure->status;
            }
            bool interim = false;
            ec = co_await read_final_head(buffer, parser, deadline, interim);
            if (ec && reused && !interim && buffer.size() == 0 && !parser->got_some() && Clock::now() < deadline &&
                (ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
                 ec == asio::error::eof)) {
                close_stream();
                continue;
            }
            break;
        }
        if (ec) {
            const bool timed_out = ec == beast::error::timeout;
            error(timed_out ? "upstream_timeout" : "upstream_error");
            co_return static_cast<std::uint16_t>(timed_out && Clock::now() >= deadline ? 504 : 502);
        }
        stream_.expires_never();
        const auto& head = parser->get();
        const auto status = static_cast<std::uint16_t>(head.result_int());
        // {"rid":..,"status":..,"headers":[[name,value],..]} as the JSON
        // writer would write it, without a tree of values to build and free.
        std::string start = R"({"rid":)";
        start += rid_text();
        start += R"(,"status":)";
        start += std::to_string(status);
        start += R"(,"headers":[)";
        bool first = true;
        for (const auto& field : head) {
            std::string name(field.name_string());
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (is_hop_by_hop(name)) continue;
            if (!first) start += ',';
            first = false;
            start += '[';
            append_json_string(start, name);
            start += ',';
            append_json_string(start, utf8_lossy(field.value()));
            start += ']';
        }
        start += "]}";
        queue_written("res_start", std::move(start));

        // The body as it comes: what is parsed leaves in parts of up to
        // kMaxChunkBytes, and whatever is in hand leaves before any read
        // that may wait (an event stream's events arrive one by one).
        char* const piece = buffers_->piece.get();
        std::size_t filled = 0;
        bool at_eof = false;
        parser->eager(true);
        while (!parser->is_done()) {
            auto& body = parser->get().body();
            body.data = piece + filled;
            body.size = kMaxChunkBytes - filled;
            bool need_more = buffer.size() == 0;
            if (!need_more) {
                const std::size_t used = parser->put(buffer.data(), ec);
                buffer.consume(used);
                if (ec == http::error::need_more || (!ec && used == 0)) {
                    ec = {};
                    need_more = true;
                } else if (ec == http::error::need_buffer) {
                    ec = {};
                }
            }
            filled = kMaxChunkBytes - body.size;
            if (ec) break;
            if (parser->is_done()) break;
            if (filled == kMaxChunkBytes) {
                co_await send_part(std::string_view(piece, filled));
                filled = 0;
                continue;
            }
            if (!need_more) continue;
            if (at_eof) {
                // The program closed with part of an element still unparsed
                // (a cut chunk line, a trailer without its end): reading on
                // would only meet the end again and again.
                parser->put_eof(ec);
                if (ec) break;
                continue;
            }
            if (filled > 0 || !ready_.empty()) {
                boost::system::error_code probe;
                if (stream_.socket().available(probe) == 0 || probe) {
                    if (filled > 0) {
                        co_await send_part(std::string_view(piece, filled));
                        filled = 0;
                    }
                    co_await push_ready();
                }
            }
            flush();
            const std::size_t n = co_await stream_.async_read_some(buffer.prepare(kReadBytes),
                                                                   asio::redirect_error(asio::use_awaitable, ec));
            if (aborted_) throw boost::system::system_error(asio::error::operation_aborted);
            buffer.commit(n);
            if (ec == asio::error::eof) {
                ec = {};
                at_eof = true;
                if (buffer.size() == 0) parser->put_eof(ec);
            }
            if (ec) break;
        }
        if (filled > 0) co_await send_part(std::string_view(piece, filled));
        co_await push_ready();
        if (ec) {
            error("upstream_reset");
            co_return status;
        }
        // The connection is kept before the end goes out: the relay may send
        // the next request as soon as it has the end, and that request's
        // task must find the connection already waiting. A switched protocol
        // is no longer HTTP: that connection is not kept.
        if (status != 101 && parser->keep_alive() && buffer.size() == 0) keep_idle(ipv6);
        queue_written("res_end", R"({"rid":)" + rid_text() + "}");
        flush();
        co_return status;
    }

    // Reads heads until the final one: a 1xx other than 101 is an interim
    // answer, read past within the same time limit. `interim` tells whether
    // one came.
    asio::awaitable<boost::system::error_code> read_final_head(
        beast::flat_buffer& buffer, std::optional<http::response_parser<http::buffer_body>>& parser,
        Clock::time_point deadline, bool& interim) {
        boost::system::error_code ec;
        for (;;) {
            parser.emplace();
            parser->body_limit(boost::none);
            if (method_ == "HEAD") parser->skip(true);
            stream_.expires_at(deadline);
            co_await http::async_read_header(stream_, buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
            if (aborted_) throw boost::system::system_error(asio::error::operation_aborted);
            if (ec) co_return ec;
            const unsigned code = parser->get().result_int();
            if (code < 100 || code > 199 || code == 101) co_return ec;
            interim = true;
        }
    }

    // Takes a connection left open by an earlier call, unless none is kept.
    bool adopt_idle(bool ipv6) {
        auto socket = shared_->take_idle(ipv6);
        if (!socket) return false;
        stream_.socket() = std::move(*socket);
        return true;
    }

    // Hands the connection over for a later call.
    void keep_idle(bool ipv6) {
        if (aborted_ || !stream_.socket().is_open()) return;
        shared_->put_idle(ipv6, std::move(stream_.socket()));
    }

    void close_stream() {
        boost::system::error_code ignored;
        stream_.socket().close(ignored);
    }

    // The head, then the body as the relay delivers it: exactly the declared
    // length, or chunked without one.
    asio::awaitable<std::optional<Failure>> send_request(http::request<http::empty_body>& request,
                                                         std::optional<std::uint64_t> declared,
                                                         Clock::time_point deadline) {
        boost::system::error_code ec;
        http::request_serializer<http::empty_body> serializer(request);
        stream_.expires_at(deadline);
        co_await http::async_write_header(stream_, serializer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return write_failure(ec, deadline);
        if (!body_) co_return std::nullopt;
        std::uint64_t written = 0;
        for (;;) {
            bool ended = false;
            auto item = body_->pop(ended);
            if (!item) {
                if (ended) break;
                if (Clock::now() >= deadline) co_return Failure{"upstream_timeout", 504};
                co_await wait_until(deadline);
                continue;
            }
            // Taken: the relay may send the next chunk.
            shared_->send_ack(rid_, item->first);
            const std::string_view bytes = item->second.view();
            if (bytes.empty()) continue;
            if (declared) {
                // Bytes past the declared length would reach the local
                // program as the start of another request.
                if (written + bytes.size() > *declared) co_return Failure{"upstream_error", 502};
                stream_.expires_at(deadline);
                co_await asio::async_write(stream_, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
            } else {
                // The chunk's size line, its bytes where they are, its line end: one write, no copy.
                char size_line[32];
                char* end = std::to_chars(size_line, size_line + 16, bytes.size(), 16).ptr;
                *end++ = '\r';
                *end++ = '\n';
                static constexpr std::string_view kLineEnd = "\r\n";
                const std::array<asio::const_buffer, 3> framed{asio::buffer(size_line, end - size_line),
                                                               asio::buffer(bytes), asio::buffer(kLineEnd)};
                stream_.expires_at(deadline);
                co_await asio::async_write(stream_, framed, asio::redirect_error(asio::use_awaitable, ec));
            }
            if (ec) co_return write_failure(ec, deadline);
            written += bytes.size();
        }
        if (declared && written != *declared) co_return Failure{"upstream_error", 502};
        if (!declared) {
            static constexpr std::string_view kLast = "0\r\n\r\n";
            stream_.expires_at(deadline);
            co_await asio::async_write(stream_, asio::buffer(kLast), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return write_failure(ec, deadline);
        }
        co_return std::nullopt;
    }

    std::optional<Failure> write_failure(const boost::system::error_code& ec, Clock::time_point deadline) {
        if (aborted_) throw boost::system::system_error(asio::error::operation_aborted);
        if (ec == beast::error::timeout) {
            return Failure{"upstream_timeout", static_cast<std::uint16_t>(Clock::now() >= deadline ? 504 : 502)};
        }
        return Failure{"upstream_error", 502};
    }

    // A part of the body: the one before it leaves (when the window has
    // room), and this one is written out ready to follow. So while the
    // window is full, the next part is already read and encoded, and an
    // acknowledgement only has to let it go.
    asio::awaitable<void> send_part(std::string_view part) {
        co_await push_ready();
        // The payload's text at once, the bytes encoded straight into it:
        // no value per part for the frame to write out again.
        char seq_text[24];
        const auto seq_end = std::to_chars(seq_text, seq_text + sizeof seq_text, seq_).ptr;
        static constexpr std::string_view kRid = R"({"rid":)";
        static constexpr std::string_view kSeq = R"(,"seq":)";
        static constexpr std::string_view kData = R"(,"data_b64":")";
        static constexpr std::string_view kEnd = R"("})";
        const std::size_t encoded = base64_encoded_size(part.size());
        const std::size_t fixed = kRid.size() + rid_text().size() + kSeq.size() + kData.size() + kEnd.size();
        // A response's first part gets a buffer of its own size (most answers
        // are one small part); the later ones room for any part, so that the
        // same few buffers serve parts of every size.
        PartText text = parts_->take(fixed + (seq_end - seq_text) + encoded,
                                     seq_ == 0 ? 0 : fixed + sizeof seq_text + base64_encoded_size(kMaxChunkBytes));
        char* at = text.data();
        auto put = [&at](std::string_view piece) {
            std::memcpy(at, piece.data(), piece.size());
            at += piece.size();
        };
        put(kRid);
        put(rid_text_);
        put(kSeq);
        put(std::string_view(seq_text, seq_end - seq_text));
        put(kData);
        at += encode_base64_to(part, at);
        put(kEnd);
        ready_ = std::move(text);
        ready_bytes_ = part.size();
    }

    // The part written ahead, once the window has room for it.
    asio::awaitable<void> push_ready() {
        if (ready_.empty()) co_return;
        while (!window_->try_take()) {
            flush();
            co_await wait_until(Clock::time_point::max());
        }
        window_->mark_sent(seq_);
        pending_.push_back(RelayEvent{"res_chunk", nullptr, std::move(ready_), {}});
        ready_ = PartText{};
        ++seq_;
        bytes_sent_ += ready_bytes_;
        shared_->bytes_out_.fetch_add(ready_bytes_);
        ready_bytes_ = 0;
    }

    // 127.0.0.1 first, then ::1; the answer is remembered until a connection fails.
    asio::awaitable<bool> choose_loopback() {
        const int known = shared_->loopback_.load();
        if (known != 0) co_return known == 2;
        for (int choice : {1, 2}) {
            beast::tcp_stream probe(executor_);
            boost::system::error_code ec;
            probe.expires_after(shared_->timings_.probe);
            const tcp::endpoint endpoint(asio::ip::make_address(choice == 2 ? "::1" : "127.0.0.1"), shared_->port_);
            co_await probe.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
            if (aborted_) throw boost::system::system_error(asio::error::operation_aborted);
            if (!ec) {
                shared_->loopback_.store(choice);
                co_return choice == 2;
            }
        }
        co_return false;
    }

    void error(std::string_view reason) {
        flush();
        send_res_error(*shared_->outgoing_, rid_, reason);
    }

    // A response's events gather while nothing waits and leave together
    // (a small answer's start, part and end in one go); every wait flushes.
    void queue_written(std::string event, std::string payload) {
        pending_.push_back(RelayEvent{std::move(event), nullptr, {}, std::move(payload)});
    }
    // The request id as JSON text.
    const std::string& rid_text() {
        if (rid_text_.empty()) append_json_string(rid_text_, rid_);
        return rid_text_;
    }
    void flush() {
        if (pending_.empty()) return;
        shared_->outgoing_->push_all(std::move(pending_));
        pending_.clear();
    }

    asio::awaitable<void> wait_until(Clock::time_point deadline) {
        if (poked_) {
            poked_ = false;
            co_return;
        }
        wake_.expires_at(deadline);
        boost::system::error_code ec;
        co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        poked_ = false;
        if (aborted_) throw boost::system::system_error(asio::error::operation_aborted);
    }

    std::shared_ptr<RelayShared> shared_;
    const std::string rid_;
    const std::string target_;
    const std::string path_;
    const std::string method_;
    const HeaderPairs headers_;
    std::shared_ptr<BodyQueue> body_;
    std::shared_ptr<ResponseWindow> window_;
    asio::any_io_executor executor_;
    asio::steady_timer wake_;
    beast::tcp_stream stream_;
    asio::cancellation_signal cancel_;
    bool poked_ = false;
    bool aborted_ = false;
    bool holding_call_ = false;
    std::atomic<bool> granted_{false};
    std::uint64_t seq_ = 0;
    std::uint64_t bytes_sent_ = 0;
    std::vector<RelayEvent> pending_;
    std::string rid_text_;  // the request id as JSON text, once an event needs it
    std::unique_ptr<CallBuffers> buffers_;  // while the call reads its answer
    // The parts' texts, reused while the response lasts.
    std::shared_ptr<PartBuffers> parts_ = std::make_shared<PartBuffers>();
    PartText ready_;  // the next part, written and waiting for room in the window
    std::size_t ready_bytes_ = 0;
};

RelayShared::RelayShared(asio::any_io_executor executor, std::uint16_t port, std::shared_ptr<RelayOutgoing> outgoing,
                         std::function<void(const LogLine&)> report_line, RelayTimings timings)
    : executor_(std::move(executor)),
      port_(port),
      outgoing_(std::move(outgoing)),
      report_line_(std::move(report_line)),
      timings_(timings) {}

RelayShared::RelayShared(asio::io_context& io, std::uint16_t port, std::shared_ptr<RelayOutgoing> outgoing,
                         std::function<void(const LogLine&)> report_line, RelayTimings timings)
    : RelayShared(io.get_executor(), port, std::move(outgoing), std::move(report_line), timings) {}

RelayShared::~RelayShared() { drop_idle(); }

std::unique_ptr<CallBuffers> RelayShared::take_buffers() {
    {
        std::lock_guard<std::mutex> lock(buffers_mu_);
        if (!kept_buffers_.empty()) {
            auto buffers = std::move(kept_buffers_.back());
            kept_buffers_.pop_back();
            return buffers;
        }
        ++buffers_allocated_;
    }
    return std::make_unique<CallBuffers>();
}

void RelayShared::give_back(std::unique_ptr<CallBuffers> buffers) {
    buffers->read.clear();
    // A buffer a long head made larger goes: the kept ones stay small.
    if (buffers->read.capacity() > 2 * kReadBytes) return;
    std::lock_guard<std::mutex> lock(buffers_mu_);
    if (kept_buffers_.size() < kKeptCallBuffers) kept_buffers_.push_back(std::move(buffers));
}

std::size_t RelayShared::buffers_allocated() const {
    std::lock_guard<std::mutex> lock(buffers_mu_);
    return buffers_allocated_;
}

std::optional<tcp::socket> RelayShared::take_idle(bool ipv6) {
    for (;;) {
        std::optional<tcp::socket> socket;
        {
            std::lock_guard<std::mutex> lock(idle_mu_);
            auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&](const auto& kept) { return kept.first == ipv6; });
            if (it == idle_.rend()) return std::nullopt;
            socket.emplace(std::move(it->second));
            idle_.erase(std::next(it).base());
        }
        // Still open and quiet: no end of stream and no stray bytes waiting.
        char byte;
        const ssize_t n = ::recv(socket->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return socket;
        // Closed as it goes.
    }
}

void RelayShared::put_idle(bool ipv6, tcp::socket socket) {
    std::optional<tcp::socket> oldest;  // closed outside the lock
    std::lock_guard<std::mutex> lock(idle_mu_);
    if (idle_.size() >= kMaxIdle) {
        oldest.emplace(std::move(idle_.front().second));
        idle_.erase(idle_.begin());
    }
    idle_.emplace_back(ipv6, std::move(socket));
}

void RelayShared::drop_idle() {
    std::vector<std::pair<bool, tcp::socket>> all;
    {
        std::lock_guard<std::mutex> lock(idle_mu_);
        all.swap(idle_);
    }
}

RelayDispatcher::Counters RelayShared::counters() const {
    return {bytes_in_.load(), bytes_out_.load(), requests_.load()};
}

std::size_t RelayShared::in_flight() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.size();
}

void RelayShared::dispatch_relay_event(std::string_view event, const Json& payload) {
    if (event != "ack" && event != "req_start" && event != "req_chunk" && event != "req_end" &&
        event != "req_cancel") {
        return;
    }
    if (!payload.is_object()) return;
    auto it = payload.find("rid");
    if (it == payload.end()) return;
    auto rid = request_id(*it);
    if (!rid) return;
    if (event == "ack") {
        on_ack(*rid, payload);
    } else if (event == "req_start") {
        on_start(*rid, payload);
    } else if (event == "req_chunk") {
        on_chunk(*rid, payload);
    } else if (event == "req_end") {
        on_end(*rid);
    } else {
        drop_request(*rid);
    }
}

namespace {

std::optional<std::uint64_t> non_negative(const Json& payload, const char* key) {
    auto it = payload.find(key);
    if (it == payload.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

// A string member where the parsed payload holds it, or nullptr: a request
// body's part is decoded from there, not from a copy.
const std::string* string_ref(const Json& payload, const char* key) {
    auto it = payload.find(key);
    return it != payload.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

template <class T>
std::optional<T> member(const Json& payload, const char* key) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (const std::string* text = string_ref(payload, key)) return *text;
    } else {
        auto it = payload.find(key);
        if (it == payload.end()) return std::nullopt;
        if (it->is_boolean()) return it->get<bool>();
    }
    return std::nullopt;
}

}  // namespace

void RelayShared::on_ack(const std::string& rid, const Json& payload) {
    auto seq = non_negative(payload, "seq");
    if (!seq) return;
    std::shared_ptr<ResponseWindow> window;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = entries_.find(rid);
        if (it == entries_.end()) return;
        window = it->second.window;
    }
    window->acknowledge(*seq);
}

void RelayShared::on_start(const std::string& rid, const Json& payload) {
    std::string method = member<std::string>(payload, "method").value_or("GET");
    std::string path = member<std::string>(payload, "path").value_or("");
    auto query = member<std::string>(payload, "query");
    const bool has_body = member<bool>(payload, "has_body").value_or(false);
    HeaderPairs headers;
    if (auto it = payload.find("headers"); it != payload.end() && it->is_array()) {
        for (const auto& h : *it) {
            if (h.is_array() && h.size() >= 2 && h[0].is_string() && h[1].is_string()) {
                headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (entries_.contains(rid)) return;
        if (entries_.size() >= kMaxInFlight) {
            send_res_error(*outgoing_, rid, "too_many_requests");
            return;
        }
    }
    RequestTarget target = request_target(path, query);
    if (!target.reason.empty()) {
        send_res_error(*outgoing_, rid, target.reason);
        return;
    }
    auto relayed_method = relayable_method(method);
    if (!relayed_method) {
        send_res_error(*outgoing_, rid, "method_refused");
        return;
    }
    RequestEntry entry;
    entry.window = std::make_shared<ResponseWindow>();
    if (has_body) entry.body_tx = std::make_shared<BodyQueue>();
    auto window = entry.window;
    auto body = entry.body_tx;
    {
        std::lock_guard<std::mutex> lock(mu_);
        entries_.emplace(rid, std::move(entry));
    }
    auto task = std::make_shared<RelayTask>(shared_from_this(), rid, std::move(target.target), path,
                                            std::move(*relayed_method),
                                            build_forwarded_headers(port_, headers, has_body), body, window);
    task->start();
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = entries_.find(rid); it != entries_.end() && it->second.window == window) it->second.task = task;
}

void RelayShared::on_chunk(const std::string& rid, const Json& payload) {
    const std::uint64_t seq = non_negative(payload, "seq").value_or(0);
    // The request's body queue, when it still takes chunks. Only the
    // dispatcher sets or clears it, so it stays so below; its task may end
    // meanwhile and take the entry with it.
    std::shared_ptr<BodyQueue> queue;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (auto it = entries_.find(rid); it != entries_.end()) queue = it->second.body_tx;
    }
    PartText bytes;
    bool valid = false;
    std::uint64_t n = 0;
    if (const std::string* data = string_ref(payload, "data_b64")) {
        static constexpr std::size_t kMostText = base64_encoded_size(kMaxChunkBytes);
        if (queue && data->size() <= kMostText) {
            // Decoded where the chunk's bytes will wait and be written from.
            const std::size_t room = base64_decoded_capacity(data->size());
            bytes = queue->buffers()->take(room, base64_decoded_capacity(kMostText));
            if (auto decoded = decode_base64_into(*data, std::as_writable_bytes(std::span(bytes.data(), room)))) {
                bytes.shrink(*decoded);
                n = *decoded;
                valid = true;
            }
        } else if (auto decoded = decode_base64(*data)) {
            // Too large whatever it holds, or not kept: only whether it is
            // Base64 at all decides the answer.
            n = decoded->size();
            valid = true;
        }
    }
    if (!valid) {
        send_res_error(*outgoing_, rid, "bad_chunk");
        drop_request(rid);
        return;
    }
    const std::uint64_t limit = max_body_bytes_.load();
    std::unique_lock<std::mutex> lock(mu_);
    auto it = entries_.find(rid);
    if (it == entries_.end()) return;
    RequestEntry& entry = it->second;
    entry.received += n;
    if (n > kMaxChunkBytes || entry.received > limit) {
        lock.unlock();
        send_res_error(*outgoing_, rid, "body_too_large");
        drop_request(rid);
        return;
    }
    if (!entry.body_tx) {
        lock.unlock();
        send_ack(rid, seq);
        return;
    }
    bytes_in_.fetch_add(n);
    switch (entry.body_tx->try_push(seq, std::move(bytes))) {
    case BodyQueue::Push::Queued:
        return;
    case BodyQueue::Push::Full:
        lock.unlock();
        send_res_error(*outgoing_, rid, "credit_exceeded");
        drop_request(rid);
        return;
    case BodyQueue::Push::Closed:
        lock.unlock();
        send_ack(rid, seq);
        return;
    }
}

std::shared_ptr<const PartBuffers> RelayShared::body_buffers(const std::string& rid) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(rid);
    if (it == entries_.end() || !it->second.body_tx) return nullptr;
    return it->second.body_tx->buffers();
}

void RelayShared::on_end(const std::string& rid) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(rid);
    if (it == entries_.end() || !it->second.body_tx) return;
    it->second.body_tx->end();
    it->second.body_tx.reset();
}

void RelayShared::send_ack(const std::string& rid, std::uint64_t seq) {
    Json payload = Json::object();
    payload["rid"] = rid;
    payload["seq"] = seq;
    queue("ack", std::move(payload));
}

void RelayShared::drop_request(const std::string& rid) {
    RequestEntry entry;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = entries_.find(rid);
        if (it == entries_.end()) return;
        entry = std::move(it->second);
        entries_.erase(it);
    }
    if (entry.task) entry.task->abort();
    if (entry.body_tx) entry.body_tx->end();
}

void RelayShared::abort_all_requests() {
    std::unordered_map<std::string, RequestEntry> all;
    {
        std::lock_guard<std::mutex> lock(mu_);
        all.swap(entries_);
    }
    for (auto& [rid, entry] : all) {
        if (entry.task) entry.task->abort();
        if (entry.body_tx) entry.body_tx->end();
    }
}

bool RelayShared::try_take_call(const std::shared_ptr<RelayTask>& task) {
    std::lock_guard<std::mutex> lock(calls_mu_);
    if (free_calls_ > 0 && waiting_.empty()) {
        --free_calls_;
        return true;
    }
    waiting_.push_back(task);
    return false;
}

void RelayShared::release_call() {
    std::shared_ptr<RelayTask> next;
    {
        std::lock_guard<std::mutex> lock(calls_mu_);
        while (!waiting_.empty() && !next) {
            next = waiting_.front().lock();
            waiting_.pop_front();
        }
        if (!next) ++free_calls_;
    }
    if (next) next->grant_call();
}

bool RelayShared::forget_waiting(const RelayTask* task) {
    std::lock_guard<std::mutex> lock(calls_mu_);
    bool found = false;
    std::erase_if(waiting_, [&](const std::weak_ptr<RelayTask>& w) {
        auto t = w.lock();
        const bool mine = t.get() == task;
        found = found || mine;
        return !t || mine;
    });
    return found;
}

}  // namespace zolvet::tunnel
