/*
 * Checks the parts of the tunnel client that need no network: the socket address, the wait before
 * a reconnect, the channel's JSON frames, the flow-control window, the outgoing queue, the records
 * and the stop signal. Most tests are tables of input and expected output, so a new rule is
 * usually one more row. Expected frames are compared byte for byte, which fixes key order and
 * escaping as well as values. The window and queue tests follow a sequence of calls instead, where
 * each expectation depends on the calls before it.
 */
#include <gtest/gtest.h>

#include <set>

#include "tunnel/channel.h"
#include "tunnel/records.h"
#include "tunnel/socket_url.h"

namespace zolvet::tunnel {
namespace {

TEST(SocketUrl, BuildsTheEndpointWithExactlyTheThreePairs) {
    struct Case {
        const char* in;
        const char* token;
        const char* out;
    };
    // Surrounding blanks, the given query and the fragment are dropped, trailing slashes are cut,
    // and an existing /websocket ending is not doubled. Scheme and host come out in lower case.
    // The query is then written anew, so token=x in the input cannot compete with the real token.
    const Case cases[] = {
        {"wss://relay.example.com/socket", "tok", "wss://relay.example.com/socket/websocket?token=tok&client_id=c&vsn=2.0.0"},
        {"  wss://relay.example.com/socket/websocket/?a=1&token=x#frag \n", "tok",
         "wss://relay.example.com/socket/websocket?token=tok&client_id=c&vsn=2.0.0"},
        {"wss://relay.example.com/", "tok", "wss://relay.example.com/websocket?token=tok&client_id=c&vsn=2.0.0"},
        {"wss://relay.example.com", "tok", "wss://relay.example.com/websocket?token=tok&client_id=c&vsn=2.0.0"},
        {"wss://relay.example.com/socket//", "tok", "wss://relay.example.com/socket/websocket?token=tok&client_id=c&vsn=2.0.0"},
        {"ws://127.0.0.1:4000/socket", "tok", "ws://127.0.0.1:4000/socket/websocket?token=tok&client_id=c&vsn=2.0.0"},
        {"ws://localhost/socket", "tok", "ws://localhost/socket/websocket?token=tok&client_id=c&vsn=2.0.0"},
        {"ws://[::1]:9/socket", "tok", "ws://[::1]:9/socket/websocket?token=tok&client_id=c&vsn=2.0.0"},
        {"WSS://Relay.Example.COM/socket", "tok", "wss://relay.example.com/socket/websocket?token=tok&client_id=c&vsn=2.0.0"},
        // The token cannot split the query.
        {"wss://r.example.com/s", "a&b=c d", "wss://r.example.com/s/websocket?token=a%26b%3Dc+d&client_id=c&vsn=2.0.0"},
    };
    for (const auto& c : cases) {
        auto built = build_socket_url(c.in, c.token, "c");
        ASSERT_TRUE(built.ok()) << c.in << ": " << built.error;
        EXPECT_EQ(built.url, c.out) << c.in;
    }
}

TEST(SocketUrl, RefusesInTheirOrder) {
    const std::pair<const char*, std::string_view> cases[] = {
        {"not a url", kInvalidSocketUrl},
        {"", kInvalidSocketUrl},
        {"https://relay.example.com/socket", kInsecureSocketUrl},
        {"ws://relay.example.com/socket", kInsecureSocketUrl},
        {"ws://127.0.0.2/socket", kInsecureSocketUrl},
        {"ftp://localhost/socket", kInsecureSocketUrl},
        {"wss://user@relay.example.com/socket", kInvalidSocketUrl},
        {"wss://:pw@relay.example.com/socket", kInvalidSocketUrl},
        // The scheme check comes before the user check.
        {"ws://user@relay.example.com/socket", kInsecureSocketUrl},
    };
    for (const auto& [in, error] : cases) EXPECT_EQ(build_socket_url(in, "t", "c").error, error) << in;
}

// Compares the host of the socket address with the host of the account's base address; the token
// may be sent when they belong to the same registrable domain.
TEST(SocketUrl, TokenGoesOnlyToTheAccountsRelayHosts) {
    struct Case {
        const char* socket;
        const char* base;
        bool trusted;
    };
    const Case cases[] = {
        {"wss://api.example.com/socket", "https://api.example.com", true},
        {"wss://relay.example.com/socket", "https://api.example.com", true},
        {"wss://a.b.example.com/socket", "https://api.example.com/v1", true},
        {"wss://example.com/socket", "https://api.example.com", true},
        {"wss://evil.com/socket", "https://api.example.com", false},
        {"wss://example.com.evil.com/socket", "https://api.example.com", false},
        {"wss://badexample.com/socket", "https://api.example.com", false},
        {"wss://other.co.uk/socket", "https://api.example.co.uk", false},
        {"wss://relay.example.co.uk/socket", "https://api.example.co.uk", true},
        {"ws://127.0.0.1:9/socket", "https://api.example.com", false},
        {"ws://localhost:9/socket", "https://api.example.com", false},
        {"ws://127.0.0.1:9/socket", "http://127.0.0.1:5000", true},
        {"ws://localhost:9/socket", "http://127.0.0.1:5000", false},
        {"wss://10.0.0.2/socket", "https://10.0.0.1", false},
        {"wss://relay.example.com/socket", "not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(relay_host_trusted(c.socket, c.base), c.trusted) << c.socket << " " << c.base;
}

TEST(SocketUrl, ReconnectDelayRanges) {
    using std::chrono::milliseconds;
    // The base wait is 500 ms doubled per attempt, plus 0 to 399 ms of spread, with a ceiling of
    // 10,000 ms. Attempt 4 gives 8000 to 8399; attempt 5 would start at 16,000 and is held at
    // exactly 10,000. The largest attempt number shows that the doubling must not overflow.
    const std::pair<std::uint32_t, std::pair<int, int>> ranges[] = {
        {0, {500, 899}}, {1, {1000, 1399}}, {2, {2000, 2399}}, {3, {4000, 4399}}, {4, {8000, 8399}},
        {5, {10000, 10000}}, {6, {10000, 10000}}, {4'294'967'295u, {10000, 10000}}};
    for (const auto& [attempt, range] : ranges) {
        // 399 and 400 lie on either side of the point where the spread has to wrap; the largest
        // 64-bit value checks that a huge random number stays in range too.
        for (std::uint64_t random : {0ull, 1ull, 399ull, 400ull, 18'446'744'073'709'551'615ull}) {
            auto d = reconnect_delay(attempt, random).count();
            EXPECT_GE(d, range.first) << attempt;
            EXPECT_LE(d, range.second) << attempt;
        }
        auto drawn = reconnect_delay(attempt).count();
        EXPECT_GE(drawn, range.first);
        EXPECT_LE(drawn, range.second);
    }
    // 500 + 399 = 899, the top of the first range, so the spread is really added.
    EXPECT_EQ(reconnect_delay(0, 399).count(), 899);
}

TEST(Channel, ExpiresAt) {
    // Text needs a zone, either Z or an offset with a colon, and the offset is subtracted:
    // 00:00+01:00 is 3600 seconds earlier than 00:00Z. Fractions are dropped. February 31 counts
    // on to March 3, 61 days after January 1. Numbers up to 10,000,000,000 are seconds and larger
    // ones milliseconds, so 10,000,000,001 becomes 10,000,000. An integer beyond the signed 64-bit
    // range gives no value.
    const std::pair<Json, std::optional<std::int64_t>> cases[] = {
        {"2030-01-01T00:00:00Z", 1'893'456'000},
        {"  2030-01-01t00:00:00.123456z ", 1'893'456'000},
        {"2030-01-01 00:00:00+01:00", 1'893'452'400},
        {"2030-01-01T00:00:00-00:30", 1'893'457'800},
        {"1969-12-31T23:59:59Z", -1},
        {"2030-02-31T00:00:00Z", 1'898'726'400},  // the day is not checked against the month
        {"2030-01-01T00:00:60Z", 1'893'456'060},
        {1'893'456'000, 1'893'456'000},
        {1'893'456'000'000, 1'893'456'000},
        {10'000'000'000, 10'000'000'000},
        {10'000'000'001, 10'000'000},
        {-5, -5},
        {18'446'744'073'709'551'615ull, std::nullopt},
        {1.5, std::nullopt},
        {"2030-01-01T00:00:00", std::nullopt},
        {"2030-13-01T00:00:00Z", std::nullopt},
        {"2030-01-01T24:00:00Z", std::nullopt},
        {"2030-01-01T00:00:00+0100", std::nullopt},
        {"2030-01-01T00:00:00.Z", std::nullopt},
        {"tomorrow", std::nullopt},
        {Json::object(), std::nullopt},
        {nullptr, std::nullopt},
        {true, std::nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(parse_expires_at(in), out) << in.dump();
}

TEST(Channel, RequestIds) {
    // An integer id becomes its decimal text, so 7 and "7" name the same request. Strings must
    // have 1 to 128 characters; 129 is refused, not shortened.
    const std::pair<Json, std::optional<std::string>> cases[] = {
        {"abc", "abc"},
        {7, "7"},
        {-3, "-3"},
        {std::string(128, 'r'), std::string(128, 'r')},
        {std::string(129, 'r'), std::nullopt},
        {"", std::nullopt},
        {nullptr, std::nullopt},
        {Json::array({1}), std::nullopt},
        {true, std::nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(request_id(in), out) << in.dump();
}

// A frame is an array of five: join reference, reference, topic, event, payload. The reference is
// passed as a number but written as a string, and a missing join reference is written as null.
TEST(Channel, FrameBytes) {
    EXPECT_EQ(channel_frame(std::string("1"), 2, "tunnel:t-1", "phx_join", Json::object()),
              R"(["1","2","tunnel:t-1","phx_join",{}])");
    EXPECT_EQ(channel_frame(std::nullopt, 3, kHeartbeatTopic, "heartbeat", Json::object()),
              R"([null,"3","phoenix","heartbeat",{}])");
    Json payload = Json::object();
    payload["rid"] = "r1";
    payload["reason"] = "bad_path";
    EXPECT_EQ(channel_frame(std::string("2"), 10, "tunnel:x", "res_error", payload),
              R"(["2","10","tunnel:x","res_error",{"rid":"r1","reason":"bad_path"}])");
    // A payload written beforehand frames to the same bytes.
    payload["rid"] = "r\"1\u00e9";
    // Both forms of the join reference are tried, since one is written as a quoted string and the
    // other as a bare null.
    for (const auto& join_ref : {std::optional<std::string>("2"), std::optional<std::string>()}) {
        EXPECT_EQ(channel_frame_text(join_ref, 11, "tunnel:x", "res_chunk", to_compact(payload)),
                  channel_frame(join_ref, 11, "tunnel:x", "res_chunk", payload));
    }
    // Frames and fixed payloads are written without a tree of values: the
    // JSON writer's text all the same, escapes and UTF-8 included.
    const std::string texts[] = {"", "tunnel:t-1", "a\"b\\c/", std::string("\x01\b\t\n\f\r\x1f\x7f", 8),
                                 std::string("nul\0in", 6), "\u00e9\u4e2d\U0001F600"};
    // The explicit lengths in the table keep the zero byte inside "nul\0in"; without them the
    // string would end there and the escape for it would go untested.
    for (const auto& text : texts) {
        std::string written;
        append_json_string(written, text);
        EXPECT_EQ(written, to_compact(Json(text))) << text;
        EXPECT_EQ(channel_frame(text, 12, text, "res_start", payload),
                  to_compact(Json::array({text, "12", text, "res_start", payload})))
            << text;
    }
}

TEST(Channel, RelayFramesOnOtherTopicsOrMalformedAreIgnored) {
    // A frame needs exactly five elements and the topic asked for. Duplicate keys in the payload
    // and text after the closing bracket make it malformed, even where a lenient parser would
    // accept them.
    const char* ignored[] = {
        "", "not json", "{}", "[]", R"([null,null,"tunnel:t","ping"])", R"([null,null,"tunnel:t","ping",{},1])",
        R"([null,null,"tunnel:other","ping",{}])", R"([null,null,null,"ping",{}])", R"([null,null,"phoenix","ping",{}])",
        R"([null,null,"tunnel:t","ping",{"a":1,"a":2}])", "[null,null,\"tunnel:t\",\"ping\",{}]]",
    };
    for (const char* text : ignored) EXPECT_FALSE(parse_relay_frame(text, "tunnel:t")) << text;
    // Inside a well-formed frame the parser is more tolerant: an event that is not a string
    // becomes empty, and the payload may be something other than an object.
    auto frame = parse_relay_frame(R"([null,"2","tunnel:t",5,[1]])", "tunnel:t");
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->event, "");
    EXPECT_EQ(frame->ref, "2");
    EXPECT_EQ(frame->payload, Json::array({1}));
}

TEST(Channel, JoinReplies) {
    auto ok = parse_join_reply(Json::parse(
        R"({"status":"ok","response":{"public_url":"https://x.example.com","slug":"x","expires_at":"2030-01-01T00:00:00Z","max_body_bytes":1024,"other":1}})"));
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.public_url, "https://x.example.com");
    EXPECT_EQ(ok.slug, "x");
    EXPECT_EQ(ok.expires_at, 1'893'456'000);
    EXPECT_EQ(ok.max_body_bytes, 1024u);
    EXPECT_FALSE(ok.max_body_unlimited);

    // Fields of the wrong type are skipped; a missing response is empty.
    auto skipped = parse_join_reply(Json::parse(
        R"({"status":"ok","response":{"public_url":5,"slug":null,"expires_at":1.5,"max_body_bytes":-1}})"));
    EXPECT_TRUE(skipped.ok);
    // A bad field costs only itself, not the join: -1 cannot be a byte count, so the limit stays
    // unset while ok remains true.
    EXPECT_FALSE(skipped.public_url || skipped.slug || skipped.expires_at || skipped.max_body_bytes);
    EXPECT_TRUE(parse_join_reply(Json::parse(R"({"status":"ok"})")).ok);

    // An explicit null means no limit and sets its own flag. Zero is a real limit, so callers must
    // test whether max_body_bytes has a value and not whether it is nonzero.
    auto unlimited = parse_join_reply(Json::parse(R"({"status":"ok","response":{"max_body_bytes":null}})"));
    EXPECT_TRUE(unlimited.max_body_unlimited);
    EXPECT_FALSE(unlimited.max_body_bytes);
    EXPECT_EQ(parse_join_reply(Json::parse(R"({"status":"ok","response":{"max_body_bytes":0}})")).max_body_bytes, 0u);

    // Anything but the exact status "ok" is a refusal, including "OK", a missing status and a
    // reply that is no object. The reason is kept when it is a string; otherwise join_refused
    // takes its place.
    const std::pair<const char*, const char*> refusals[] = {
        {R"({"status":"error","response":{"reason":"plan_limit"}})", "plan_limit"},
        {R"({"status":"error","response":{"reason":5}})", "join_refused"},
        {R"({"status":"error"})", "join_refused"},
        {R"({"status":"OK","response":{"reason":"x"}})", "x"},
        {R"({"response":{"reason":"unauthorized"}})", "unauthorized"},
        {R"("ok")", "join_refused"},
        {R"(null)", "join_refused"},
    };
    for (const auto& [text, reason] : refusals) {
        auto reply = parse_join_reply(Json::parse(text));
        EXPECT_FALSE(reply.ok) << text;
        EXPECT_EQ(reply.reason, reason) << text;
    }
}

// The match is exact: "unmatched topic" with a space is final, while "unmatched_topic" and
// "Closed" are not.
TEST(Channel, FinalRefusals) {
    for (const char* r : {"closed", "expired", "not_found", "forbidden", "plan_limit", "tunnel_closed",
                          "share_suspended", "unmatched topic", "feature_disabled"}) {
        EXPECT_TRUE(is_terminal_refusal(r)) << r;
    }
    for (const char* r : {"unauthorized", "join_refused", "busy", "", "Closed", "unmatched_topic"}) {
        EXPECT_FALSE(is_terminal_refusal(r)) << r;
    }
}

// Sending takes two steps: try_take() uses up a credit and mark_sent() records the sequence
// number. An acknowledgement covers everything up to its number and returns how many credits it
// gave back.
TEST(Channel, ResponseWindowCountsCumulativeAcks) {
    ResponseWindow w;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(w.try_take());
        w.mark_sent(static_cast<std::uint64_t>(i));
    }
    // The window starts with 8 credits, so five sends leave 3.
    EXPECT_EQ(w.credits(), 3u);
    EXPECT_EQ(w.acknowledge(5), 0u);  // never sent
    // Covers 0 and 1, hence 2 credits. The later acknowledge(4) covers 2, 3 and 4, which brings
    // the count back to 8.
    EXPECT_EQ(w.acknowledge(1), 2u);
    EXPECT_EQ(w.acknowledge(1), 0u);  // repeated
    EXPECT_EQ(w.acknowledge(0), 0u);  // stale
    EXPECT_EQ(w.acknowledge(4), 3u);
    EXPECT_EQ(w.credits(), 8u);
    EXPECT_EQ(w.sent(), 5u);
    EXPECT_EQ(w.acked(), 5u);
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(w.try_take());
    EXPECT_FALSE(w.try_take());
}

// The sender is woken when credits come back after they ran out, not by
// every acknowledgement while it still has some.
TEST(Channel, ResponseWindowWakesOnlyASenderOutOfCredits) {
    ResponseWindow w;
    int wakes = 0;
    w.set_waker([&] { ++wakes; });
    std::uint64_t seq = 0;
    auto send = [&] {
        if (!w.try_take()) return false;
        w.mark_sent(seq++);
        return true;
    };
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(send());
    EXPECT_EQ(w.acknowledge(0), 1u);
    EXPECT_EQ(w.acknowledge(2), 2u);
    EXPECT_EQ(wakes, 0);
    // Uses up the 7 credits left: 4 after the first sends, plus 1 and 2 given back. seq is then
    // 11.
    while (send()) {
    }
    EXPECT_EQ(w.acknowledge(3), 1u);  // credits back from none: one wake
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(w.acknowledge(5), 2u);  // still some left
    EXPECT_EQ(wakes, 1);
    // Sends three more, 11 to 13, so 6 to 13 are outstanding and the last acknowledgement gives
    // back all 8.
    while (send()) {
    }
    EXPECT_EQ(w.acknowledge(0), 0u);  // stale: nothing given back, no wake
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(w.acknowledge(seq - 1), 8u);
    EXPECT_EQ(wakes, 2);
}

TEST(Channel, ClosedOutgoingQueueDropsResErrors) {
    RelayOutgoing q;
    int wakes = 0;
    q.set_waker([&] { ++wakes; });
    send_res_error(q, "r1", "bad_chunk");
    auto item = q.pop();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->event, "res_error");
    EXPECT_EQ(to_compact(item->payload), R"({"rid":"r1","reason":"bad_chunk"})");
    q.close();
    send_res_error(q, "r2", "bad_chunk");
    EXPECT_FALSE(q.pop());
    // The one wake belongs to r1: neither close() nor the dropped r2 wakes the reader.
    EXPECT_EQ(wakes, 1);
}

// Optional fields without a value are written as null and not left out, so a reader finds the same
// keys in every state.
TEST(Records, TunnelInfoAndLogLineKeysInOrder) {
    TunnelInfo info;
    info.tunnelId = "t";
    info.runId = "r";
    info.port = 3000;
    EXPECT_EQ(to_compact(tunnel_info_json(info)),
              R"({"tunnelId":"t","runId":"r","port":3000,"label":"","state":"connecting","reason":null,)"
              R"("publicUrl":null,"slug":null,"expiresAt":null,"maxBodyBytes":null,"bytesIn":0,"bytesOut":0,"requests":0})");
    EXPECT_EQ(to_compact(log_line_json({"GET", "/a", 200, 5, 10})),
              R"({"method":"GET","path":"/a","status":200,"ms":5,"bytes":10})");
}

TEST(Records, DroppedSenderIsAStopAndSendsToAGoneReceiverAreSkipped) {
    int wakes = 0;
    {
        auto [sender, receiver] = make_stop_signal();
        receiver.set_waker([&] { ++wakes; });
        // The inner block destroys the sender, which must count as a stop; otherwise a task
        // waiting on the receiver would go on after its owner is gone.
        EXPECT_FALSE(receiver.stop_requested());
        { StopSender gone = std::move(sender); }
        EXPECT_TRUE(receiver.stop_requested());
        EXPECT_EQ(wakes, 1);
    }
    auto [sender, receiver] = make_stop_signal();
    // Sending false is delivered, as the result shows, but does not ask for a stop. After the
    // receiver is gone the result turns false.
    EXPECT_TRUE(sender.send(false));
    EXPECT_FALSE(receiver.stop_requested());
    EXPECT_TRUE(sender.send(true));
    EXPECT_TRUE(receiver.stop_requested());
    { StopReceiver gone = std::move(receiver); }
    EXPECT_FALSE(sender.send(true));
}

}  // namespace
}  // namespace zolvet::tunnel
