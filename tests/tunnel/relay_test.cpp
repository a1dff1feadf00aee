/*
 * Tests how relayed requests reach a program on this machine and how its answers go back. The
 * first tests check pure functions for headers, targets and methods. The Dispatch tests hand
 * events to a RelayShared, run the io_context by hand and read the replies from the outgoing queue
 * and the log lines. Nothing asynchronous moves between those runs, so a test can fill a queue or
 * cancel a request at an exact point. Where an answer is needed, a small HTTP server runs on the
 * same io_context, so relay and server take turns on one thread.
 */
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <deque>
#include <functional>
#include <thread>

#include "core/base64.h"
#include "tunnel/forwarding.h"
#include "tunnel/relay.h"

namespace zolvet::tunnel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

TEST(Forwarding, Headers) {
    // Connection names X-Custom, so both spellings of that header go, along with Connection and
    // TE, which concern a single hop. The first Host moves to x-forwarded-host, replacing the
    // given one, and the local host takes its place. The second host is dropped.
    const HeaderPairs in = {{"Host", "pub.example.com"},
                            {"X-Forwarded-Host", "given"},
                            {"Connection", "keep-alive, X-Custom"},
                            {"x-custom", "1"},
                            {"X-CUSTOM", "2"},
                            {"Content-Length", "5"},
                            {"TE", "trailers"},
                            {"host", "second"},
                            {"Accept", "*/*"}};
    EXPECT_EQ(build_forwarded_headers(8080, in, true),
              (HeaderPairs{{"content-length", "5"}, {"accept", "*/*"}, {"host", "localhost:8080"},
                           {"x-forwarded-host", "pub.example.com"}, {"x-forwarded-proto", "https"}}));
    // Without a body no content-length; without a host the given x-forwarded-host stays.
    EXPECT_EQ(build_forwarded_headers(80, {{"Content-Length", "0"}, {"x-forwarded-host", "h"}, {"X-Forwarded-Proto", "http"}},
                                      false),
              (HeaderPairs{{"x-forwarded-host", "h"}, {"x-forwarded-proto", "http"}, {"host", "localhost:80"}}));
    HeaderPairs many;
    // The first 200 headers are kept, h0 to h199. The relay's own host and x-forwarded-proto come
    // after them, making 202; no x-forwarded-host is added because no host came in.
    for (int i = 0; i < 205; ++i) many.emplace_back("h" + std::to_string(i), "v");
    auto out = build_forwarded_headers(1, many, false);
    EXPECT_EQ(out.size(), 202u);
    EXPECT_EQ(out[199].first, "h199");
}

TEST(Forwarding, TargetsAndLocalUrls) {
    // The third column is either the target or the reason for a refusal. An empty query and a lone
    // "?" add nothing. "//x" is refused because it would read as a host name. U+00A0 is refused
    // like a blank, while other non-ASCII letters pass.
    const std::tuple<const char*, std::optional<std::string>, const char*> targets[] = {
        {"/a", std::nullopt, "/a"}, {"/a", "?", "/a"}, {"/a", "", "/a"}, {"/a", "?b=1", "/a?b=1"},
        {"/a", "b c", "bad_query"}, {"//x", std::nullopt, "absolute_uri_refused"}, {"a", std::nullopt, "absolute_uri_refused"},
        {"/a b", std::nullopt, "bad_path"}, {"/a?b", std::nullopt, "bad_path"}, {"/a\xc2\xa0", std::nullopt, "bad_path"},
        {"/\xc3\xa9", std::nullopt, "/\xc3\xa9"},
    };
    for (const auto& [path, query, expected] : targets) {
        auto t = request_target(path, query);
        EXPECT_EQ(t.reason.empty() ? t.target : t.reason, expected) << path;
    }
    // The first argument selects the IPv6 loopback. Port 80 is left out as the default for http,
    // and characters a URL cannot hold are percent-encoded.
    EXPECT_EQ(local_target_url(false, 80, "/a").url, "http://127.0.0.1/a");
    EXPECT_EQ(local_target_url(true, 3000, "/x y?q=\"").url, "http://[::1]:3000/x%20y?q=%22");
    EXPECT_EQ(local_target_url(false, 3000, "/\xc3\xa9").url, "http://127.0.0.1:3000/%C3%A9");
    EXPECT_EQ(local_target_url(false, 3000, "@evil.com/").reason, "absolute_uri_refused");
    EXPECT_EQ(local_target_url(false, 3000, "0/").reason, "absolute_uri_refused");
    // Here the joined text does not parse at all, which gives the other reason.
    EXPECT_EQ(local_target_url(false, 3000, ":99999/").reason, "bad_path");
    // Methods are compared and returned in upper case, so "connect" is refused in any spelling of
    // that word the table would accept for patch.
    EXPECT_EQ(relayable_method("patch"), "PATCH");
    EXPECT_EQ(relayable_method("TRACE"), "TRACE");
    EXPECT_FALSE(relayable_method("connect"));
    EXPECT_FALSE(relayable_method(""));
    EXPECT_FALSE(relayable_method("GE T"));
    // A line break in a value could start a header of its own; a tab is allowed inside a value. A
    // name may not contain a blank.
    EXPECT_FALSE(sendable_header("x", "a\nb"));
    EXPECT_TRUE(sendable_header("x", "a\tb"));
    EXPECT_FALSE(sendable_header("a b", "v"));
}

// A RelayShared whose tasks run only while the test runs the io_context.
class Dispatch : public ::testing::Test {
protected:
    // A req_start payload. has_body decides whether later chunks are queued for the program or
    // just acknowledged.
    Json start(const std::string& rid, bool has_body = false, std::string path = "/") {
        return {{"rid", rid}, {"method", "POST"}, {"path", path}, {"has_body", has_body}};
    }
    Json chunk(const std::string& rid, std::uint64_t seq, const std::string& bytes) {
        return {{"rid", rid}, {"seq", seq}, {"data_b64", encode_base64(bytes)}};
    }
    // Empties the outgoing queue. An event may carry its payload as a value or as JSON text in one
    // of two fields; text is parsed here, so the tests compare a single form.
    std::vector<std::pair<std::string, Json>> drain() {
        std::vector<std::pair<std::string, Json>> out;
        while (auto item = outgoing->pop()) {
            // A part's payload comes written: it must be the JSON of the same value.
            if (!item->payload_text.empty()) item->payload = Json::parse(item->payload_text.view());
            if (!item->payload_written.empty()) item->payload = Json::parse(item->payload_written);
            out.emplace_back(std::move(item->event), std::move(item->payload));
        }
        return out;
    }
    // Aborting alone is not enough: the cancelled tasks end only when the io_context runs, and
    // they should do so while the fixture's members still exist.
    void TearDown() override {
        shared->abort_all_requests();
        io.run_for(100ms);
    }

    // Declared first and therefore destroyed last, after the shared state that was built on it.
    asio::io_context io;
    std::shared_ptr<RelayOutgoing> outgoing = std::make_shared<RelayOutgoing>();
    std::vector<LogLine> lines;
    // These requests are not meant to reach a program: tests on this object check what dispatching
    // does before any task has run.
    std::shared_ptr<RelayShared> shared = std::make_shared<RelayShared>(
        io, 1, outgoing, [this](const LogLine& l) { lines.push_back(l); }, RelayTimings{});
};

TEST_F(Dispatch, InFlightLimitDuplicatesAndRequestIds) {
    // The io_context does not run here, so no request can finish and all 256 stay in flight.
    for (int i = 0; i < 256; ++i) shared->dispatch_relay_event("req_start", start("r" + std::to_string(i)));
    shared->dispatch_relay_event("req_start", start("r5"));          // live duplicate: no reply
    shared->dispatch_relay_event("req_start", start(std::string(129, 'x')));  // unusable id: ignored
    // The 257th request is answered with a refusal, and its numeric id 7 comes back as the text
    // "7".
    shared->dispatch_relay_event("req_start", {{"rid", 7}, {"path", "/"}});
    EXPECT_EQ(shared->in_flight(), 256u);
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].first, "res_error");
    EXPECT_EQ(to_compact(out[0].second), R"({"rid":"7","reason":"too_many_requests"})");
    // Cancelling frees the place at once, without waiting for the task to run, and sends no reply.
    shared->dispatch_relay_event("req_cancel", {{"rid", "r5"}});
    EXPECT_EQ(shared->in_flight(), 255u);
    EXPECT_TRUE(drain().empty());
}

TEST_F(Dispatch, BodyQueueCreditsEndAndLimits) {
    shared->dispatch_relay_event("req_start", start("b", true));
    // No task runs to take these chunks, so 0 to 7 fill the queue. No ack goes out yet, because
    // that is what allows the sender another chunk. The bytes are counted on arrival all the same.
    for (std::uint64_t seq = 0; seq < 8; ++seq) shared->dispatch_relay_event("req_chunk", chunk("b", seq, "x"));
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(shared->counters().bytes_in, 8u);
    // The ninth chunk exceeds what was allowed, which ends the whole request and not just this
    // chunk.
    shared->dispatch_relay_event("req_chunk", chunk("b", 8, "x"));
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(to_compact(out[0].second), R"({"rid":"b","reason":"credit_exceeded"})");
    EXPECT_EQ(shared->in_flight(), 0u);

    // After the end, and without a body, chunks are acknowledged and dropped.
    shared->dispatch_relay_event("req_start", start("e", true));
    shared->dispatch_relay_event("req_end", {{"rid", "e"}});
    // The number is echoed as it came, with no check that 0 to 3 arrived first.
    shared->dispatch_relay_event("req_chunk", chunk("e", 4, "late"));
    shared->dispatch_relay_event("req_start", start("n", false));
    // A sequence number that is not usable, here -1, is acknowledged as 0.
    shared->dispatch_relay_event("req_chunk", {{"rid", "n"}, {"seq", -1}, {"data_b64", ""}});
    out = drain();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].first, "ack");
    EXPECT_EQ(to_compact(out[0].second), R"({"rid":"e","seq":4})");
    EXPECT_EQ(to_compact(out[1].second), R"({"rid":"n","seq":0})");

    // 65,537 bytes in one chunk, and the body limit of the join.
    shared->dispatch_relay_event("req_start", start("big", true));
    shared->dispatch_relay_event("req_chunk", chunk("big", 0, std::string(65537, 'a')));
    shared->set_max_body_bytes(10);
    shared->dispatch_relay_event("req_start", start("lim", true));
    shared->dispatch_relay_event("req_chunk", chunk("lim", 0, "12345"));
    // The limit counts the body as a whole: 5 bytes fit under 10, but 5 + 6 = 11 do not, though
    // each chunk alone would.
    shared->dispatch_relay_event("req_chunk", chunk("lim", 1, "123456"));
    // A single base64 character cannot encode a byte. The error is reported even though no request
    // with this id was started.
    shared->dispatch_relay_event("req_chunk", {{"rid", "nobody"}, {"data_b64", "a"}});
    out = drain();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(to_compact(out[0].second), R"({"rid":"big","reason":"body_too_large"})");
    EXPECT_EQ(to_compact(out[1].second), R"({"rid":"lim","reason":"body_too_large"})");
    EXPECT_EQ(to_compact(out[2].second), R"({"rid":"nobody","reason":"bad_chunk"})");
}

// A local program that accepts and never answers: the head limit ends the call.
TEST_F(Dispatch, NoAnswerTimesOutAndAbortedTasksStaySilent) {
    // Port 0 lets the system pick a free port, so tests do not collide with each other or with
    // other programs.
    tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket held(io);
    silent.async_accept(held, [](const boost::system::error_code&) {});
    // This relay has its own timings, because the head limit must pass within the 300 turns of 10
    // ms below, about 3 seconds.
    auto timed = std::make_shared<RelayShared>(io, silent.local_endpoint().port(), outgoing,
                                               [this](const LogLine& l) { lines.push_back(l); },
                                               RelayTimings{5000ms, 300ms, 500ms});
    timed->dispatch_relay_event("req_start", {{"rid", "slow"}, {"method", "GET"}, {"path", "/p"}, {"query", "a=1"}});
    timed->dispatch_relay_event("req_start", {{"rid", "gone"}, {"method", "GET"}, {"path", "/"}});
    // Cancelled before the io_context has run once. Such a request leaves no reply, no log line
    // and no count, which is why each total below is 1.
    timed->dispatch_relay_event("req_cancel", {{"rid", "gone"}});
    for (int i = 0; i < 300 && lines.empty(); ++i) io.run_for(10ms);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].status, 504);
    // The log keeps the path without the query a=1.
    EXPECT_EQ(lines[0].path, "/p");
    EXPECT_EQ(lines[0].bytes, 0u);
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(to_compact(out[0].second), R"({"rid":"slow","reason":"upstream_timeout"})");
    EXPECT_EQ(timed->counters().requests, 1u);
}

// A long answer: the first eight parts leave before any acknowledgement and
// no ninth, though the ninth is read meanwhile; each acknowledgement lets as
// many more through as it gave back; the parts carry the body in order,
// and the response writes them into the same few buffers throughout.
TEST_F(Dispatch, PartsFillTheWindowAndReuseTheirBuffers) {
    // 65 full parts and one of 5 bytes, 66 in all.
    std::string body(65 * kMaxChunkBytes + 5, '\0');
    // i * 7 alone repeats every 256 bytes and would make each block of 65,536 the same. Adding the
    // block number makes them differ, so swapped or repeated parts show up in the comparison.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7 + i / 65536) & 0xff);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    tcp::acceptor local(io, {asio::ip::make_address("127.0.0.1"), 0});
    // Accepts again after each connection, since the relay may connect more than once: a probe
    // opens one and sends no request on it.
    std::function<void()> accept_next = [&] {
        auto peer = std::make_shared<tcp::socket>(io);
        local.async_accept(*peer, [&, peer](const boost::system::error_code& accept_ec) {
            // Must return before touching anything captured by reference. The acceptor is
            // destroyed with the test body, and its cancelled accept completes in TearDown, when
            // accept_next no longer exists.
            if (accept_ec) return;
            accept_next();
            auto request = std::make_shared<std::string>(4096, '\0');
            peer->async_read_some(asio::buffer(*request), [&, peer, request](const boost::system::error_code& read_ec,
                                                                             std::size_t n) {
                if (read_ec || n == 0) return;
                const std::array<asio::const_buffer, 2> answer{asio::buffer(head), asio::buffer(body)};
                // Asio does not copy the data, so head and body must outlive the write; capturing
                // peer keeps the socket open until it ends.
                asio::async_write(*peer, answer, [peer](const boost::system::error_code&, std::size_t) {});
            });
        });
    };
    accept_next();
    auto relay = std::make_shared<RelayShared>(io, local.local_endpoint().port(), outgoing,
                                               [this](const LogLine& l) { lines.push_back(l); });
    relay->dispatch_relay_event("req_start", {{"rid", "long"}, {"method", "GET"}, {"path", "/"}});

    std::deque<RelayEvent> held;  // parts sent and not yet acknowledged
    bool ended = false;
    std::size_t most_held = 0;
    std::shared_ptr<const PartBuffers> buffers;
    // Moves parts into held without acknowledging them. Each held part keeps its buffer in use,
    // and the first one gives access to the pool that the later checks read.
    auto collect = [&] {
        while (auto item = outgoing->pop()) {
            if (item->event == "res_chunk") {
                if (!buffers) buffers = item->payload_text.buffers();
                held.push_back(std::move(*item));
            } else if (item->event == "res_end") {
                ended = true;
            }
        }
        most_held = std::max(most_held, held.size());
    };
    // At most 1000 turns of 10 ms, so a relay that stalls ends in a failed check after about 10
    // seconds and not in a hang.
    auto run_until = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 1000 && !done(); ++i) {
            io.run_for(10ms);
            collect();
        }
    };
    run_until([&] { return held.size() >= 8; });
    ASSERT_EQ(held.size(), 8u);
    // Extra time after the eighth part, so that a ninth sent without credit would have a chance to
    // appear.
    io.run_for(100ms);
    collect();
    EXPECT_EQ(held.size(), 8u);
    EXPECT_FALSE(ended);
    // The ninth is read and written meanwhile, ready for the first credit.
    ASSERT_TRUE(buffers);
    // The eight parts in held and the one waiting for a credit.
    EXPECT_EQ(buffers->in_use(), 9u);

    std::string got;
    std::uint64_t next_seq = 0;
    while (!held.empty()) {
        // The oldest part as the relay reads it; its buffer goes back once
        // it is written, before the acknowledgement can come.
        const Json payload = Json::parse(held.front().payload_text.view());
        // payload is a parsed copy, so the part can go now. Keeping it past the acknowledgement
        // would hold its buffer while the next part is written, and the pool could grow.
        held.pop_front();
        ASSERT_EQ(payload["seq"].get<std::uint64_t>(), next_seq);
        got += decode_base64(payload["data_b64"].get<std::string>()).value();
        relay->dispatch_relay_event("ack", {{"rid", "long"}, {"seq", next_seq}});
        ++next_seq;
        // Waits until the window is full again. Near the end fewer than eight parts remain, so
        // res_end has to stop the wait as well.
        run_until([&] { return held.size() >= 8 || ended; });
    }
    ASSERT_TRUE(ended);
    // 65 full parts plus the short one, numbered 0 to 65.
    EXPECT_EQ(next_seq, 66u);
    EXPECT_EQ(got, body);
    EXPECT_LE(most_held, 8u);
    ASSERT_TRUE(buffers);
    // Eight out, the next one written ahead, and the first part's own if it
    // was too small for the others: never one per part.
    EXPECT_LE(buffers->allocated(), 10u);
    run_until([&] { return !lines.empty(); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].bytes, body.size());
}

// A long request body: each chunk is decoded into one of a few kept
// buffers and written from there; the program gets every byte in order,
// chunks of every size (empty, one byte, full) included.
TEST_F(Dispatch, BodyChunksAreDecodedIntoKeptBuffers) {
    std::vector<std::string> chunks;
    for (std::size_t i = 0; i < 40; ++i) {
        // Chunk 3 is empty and chunk 4 has one byte; multiples of 7 are a little over 1000 bytes,
        // as chunk 14 with 1014; the rest are full. Kept buffers thus meet a short chunk after a
        // long one, where leftover bytes would show.
        const std::size_t size = i == 3 ? 0 : i == 4 ? 1 : i % 7 == 0 ? 1000 + i : kMaxChunkBytes;
        std::string piece(size, '\0');
        // The chunk number shifts the pattern, so full chunks differ from each other and a wrong
        // order is noticed.
        for (std::size_t k = 0; k < size; ++k) piece[k] = static_cast<char>((k * 31 + i * 7) & 0xff);
        chunks.push_back(std::move(piece));
    }
    std::string body;
    for (const auto& c : chunks) body += c;
    tcp::acceptor local(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::string received;
    std::function<void()> accept_next = [&] {
        auto peer = std::make_shared<tcp::socket>(io);
        local.async_accept(*peer, [&, peer](const boost::system::error_code& accept_ec) {
            if (accept_ec) return;
            accept_next();
            auto buffer = std::make_shared<std::array<char, 65536>>();
            auto got = std::make_shared<std::string>();
            // The function holds a pointer to itself so that it survives between reads. It has to
            // be cleared on both ways out, after the answer and on an error, or the cycle would
            // never be freed.
            auto read_more = std::make_shared<std::function<void()>>();
            *read_more = [&, peer, buffer, got, read_more] {
                peer->async_read_some(asio::buffer(*buffer), [&, peer, buffer, got, read_more](
                                                                 const boost::system::error_code& ec, std::size_t n) {
                    got->append(buffer->data(), n);
                    const auto head_end = got->find("\r\n\r\n");
                    // The head may arrive together with part of the body, so the body's length is
                    // what follows the blank line, 4 bytes after head_end.
                    if (head_end != std::string::npos && got->size() - head_end - 4 == body.size()) {
                        received = got->substr(head_end + 4);
                        static const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
                        asio::async_write(*peer, asio::buffer(answer), [peer, read_more](auto, auto) { *read_more = nullptr; });
                        return;
                    }
                    if (ec) {
                        *read_more = nullptr;
                        return;
                    }
                    (*read_more)();
                });
            };
            (*read_more)();
        });
    };
    accept_next();
    auto relay = std::make_shared<RelayShared>(io, local.local_endpoint().port(), outgoing,
                                               [this](const LogLine& l) { lines.push_back(l); });
    relay->dispatch_relay_event(
        "req_start", {{"rid", "up"}, {"method", "POST"}, {"path", "/"}, {"has_body", true},
                      {"headers", Json::array({Json::array({"content-length", std::to_string(body.size())})})}});
    // Fetched while the request is alive: once it ends, body_buffers() finds nothing, and the
    // counts could no longer be read.
    const std::shared_ptr<const PartBuffers> buffers = relay->body_buffers("up");
    ASSERT_TRUE(buffers);
    std::size_t acked = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // At most eight waiting: the next is sent once the one eight back is taken.
        for (int k = 0; k < 1000 && i >= acked + kBodyQueueCapacity; ++k) {
            io.run_for(10ms);
            for (auto& [event, payload] : drain()) {
                if (event == "ack") acked = payload["seq"].get<std::size_t>() + 1;
            }
        }
        relay->dispatch_relay_event("req_chunk", {{"rid", "up"}, {"seq", i}, {"data_b64", encode_base64(chunks[i])}});
    }
    relay->dispatch_relay_event("req_end", {{"rid", "up"}});
    for (int i = 0; i < 1000 && lines.empty(); ++i) io.run_for(10ms);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].status, 200);
    EXPECT_EQ(received.size(), body.size());
    // Compared inside EXPECT_TRUE so that a failure does not print both bodies; the size check
    // above already tells a lost byte from a changed one.
    EXPECT_TRUE(received == body);
    // The queue's eight, the one being written and the one being decoded.
    EXPECT_LE(buffers->allocated(), kBodyQueueCapacity + 2);
    // Each buffer has been given back, the empty chunk's included, once the request is over.
    EXPECT_EQ(buffers->in_use(), 0u);
    EXPECT_FALSE(relay->body_buffers("up"));
    EXPECT_EQ(relay->counters().bytes_in, body.size());
}

// A program on the IPv6 loopback only is found by the probe.
TEST_F(Dispatch, ProbeFindsTheIpv6Loopback) {
    boost::system::error_code ec;
    tcp::acceptor v6(io);
    // The overloads with an error code are used so that a machine without IPv6 skips this test and
    // does not fail it by an exception.
    v6.open(tcp::v6(), ec);
    if (!ec) v6.bind({asio::ip::make_address("::1"), 0}, ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback here";
    v6.listen();
    // Every connection is accepted (the probe's too); one that sends a request is answered.
    std::string request;
    std::function<void()> accept_next = [&] {
        auto peer = std::make_shared<tcp::socket>(io);
        v6.async_accept(*peer, [&, peer](const boost::system::error_code& accept_ec) {
            if (accept_ec) return;
            accept_next();
            auto buffer = std::make_shared<std::string>(4096, '\0');
            peer->async_read_some(asio::buffer(*buffer), [&, peer, buffer](const boost::system::error_code& read_ec,
                                                                            std::size_t n) {
                // A connection closed without sending anything, as the probe's is, ends here and
                // leaves request untouched.
                if (read_ec || n == 0) return;
                request = buffer->substr(0, n);
                static const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nsix";
                asio::async_write(*peer, asio::buffer(answer), [peer](const boost::system::error_code&, std::size_t) {});
            });
        });
    };
    accept_next();
    auto v6_shared = std::make_shared<RelayShared>(io, v6.local_endpoint().port(), outgoing,
                                                   [this](const LogLine& l) { lines.push_back(l); });
    v6_shared->dispatch_relay_event("req_start", {{"rid", "v6"}, {"method", "GET"}, {"path", "/"}});
    for (int i = 0; i < 300 && lines.empty(); ++i) io.run_for(10ms);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].status, 200);
    EXPECT_EQ(lines[0].bytes, 3u);
    // The program sees localhost and its port even when the connection goes to ::1.
    EXPECT_NE(request.find("host: localhost:" + std::to_string(v6.local_endpoint().port())), std::string::npos);
}

// Calls one after another, as a page makes them: one kept connection, and
// one set of call buffers serving every call.
TEST_F(Dispatch, CallsInTurnShareOneConnectionAndOneSetOfBuffers) {
    tcp::acceptor local(io, {asio::ip::make_address("127.0.0.1"), 0});
    int carried = 0;  // connections that carried a request (the probe's carries none)
    // Answers one request and then waits for the next on the same connection. first is true only
    // for the call made on accepting, so a connection counts once however many requests it
    // carries.
    std::function<void(std::shared_ptr<tcp::socket>, bool)> serve = [&](std::shared_ptr<tcp::socket> peer, bool first) {
        auto buffer = std::make_shared<std::string>(4096, '\0');
        peer->async_read_some(asio::buffer(*buffer), [&, peer, buffer, first](const boost::system::error_code& ec,
                                                                               std::size_t n) {
            if (ec || n == 0) return;
            if (first) ++carried;
            // Static, because the write reads from it after this handler has returned.
            static const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            asio::async_write(*peer, asio::buffer(answer), [&, peer](const boost::system::error_code& write_ec,
                                                                     std::size_t) {
                if (!write_ec) serve(peer, false);
            });
        });
    };
    std::function<void()> accept_next = [&] {
        auto peer = std::make_shared<tcp::socket>(io);
        local.async_accept(*peer, [&, peer](const boost::system::error_code& ec) {
            if (ec) return;
            accept_next();
            serve(peer, true);
        });
    };
    accept_next();
    auto relay = std::make_shared<RelayShared>(io, local.local_endpoint().port(), outgoing,
                                               [this](const LogLine& l) { lines.push_back(l); });
    for (std::size_t i = 0; i < 10; ++i) {
        relay->dispatch_relay_event("req_start", {{"rid", "c" + std::to_string(i)}, {"method", "GET"}, {"path", "/"}});
        // The log line marks the end of a call. Waiting for it keeps the calls from overlapping,
        // which would need a second connection and a second set of buffers.
        for (int wait = 0; wait < 300 && lines.size() <= i; ++wait) io.run_for(10ms);
        ASSERT_EQ(lines.size(), i + 1);
        EXPECT_EQ(lines[i].status, 200);
        const auto out = drain();
        // Three events per call: the head, the two-byte body and the end.
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(to_compact(out[0].second), R"({"rid":"c)" + std::to_string(i) + R"(","status":200,"headers":[["content-length","2"]]})");
        EXPECT_EQ(out[2].first, "res_end");
    }
    // All ten requests came over the first connection that carried one; a new connection per call
    // would give 10.
    EXPECT_EQ(carried, 1);
    EXPECT_EQ(relay->buffers_allocated(), 1u);
}

}  // namespace
}  // namespace zolvet::tunnel
