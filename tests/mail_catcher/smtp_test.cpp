#include "mail_catcher/smtp.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <thread>

#include "core/runtime.h"

namespace zolvet::mail_catcher {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(HandleSmtpLine, DataStopsGrowingAtTheSizeLimit) {
    SmtpSession session(10);
    for (std::string_view line : {"MAIL FROM:<a@x>", "RCPT TO:<b@x>", "DATA"}) handle_smtp_line(session, line);
    ASSERT_EQ(session.phase, SmtpPhase::Data);
    handle_smtp_line(session, "12345678");  // 8 bytes and CR LF: exactly the limit
    EXPECT_EQ(session.transaction.data, "12345678\r\n");
    handle_smtp_line(session, "");
    EXPECT_TRUE(session.too_big);
    EXPECT_TRUE(session.transaction.data.empty());
    SmtpOutcome end = handle_smtp_line(session, ".");
    EXPECT_EQ(end.reply, "552 5.3.4 Message too big for system");
    EXPECT_EQ(session.phase, SmtpPhase::Idle);
    EXPECT_TRUE(session.transaction.sender.empty());
}

// The declared SIZE is room made once at DATA (the message then arrives
// without its buffer growing); the next MAIL without SIZE declares nothing.
TEST(HandleSmtpLine, DeclaredSizeIsReservedAtData) {
    SmtpSession session;
    for (std::string_view line : {"MAIL FROM:<a@x> SIZE=100000", "RCPT TO:<b@x>", "DATA"}) handle_smtp_line(session, line);
    EXPECT_GE(session.transaction.data.capacity(), 100000u);
    handle_smtp_line(session, "x");
    SmtpOutcome out = handle_smtp_line(session, ".");
    ASSERT_EQ(out.kind, SmtpOutcome::Kind::Store);
    EXPECT_EQ(out.transaction.data, "x\r\n");
    handle_smtp_line(session, "MAIL FROM:<a@x>");
    EXPECT_EQ(session.declared_size, 0u);
}

TEST(HandleSmtpLine, EndMarkerHandsOverTheTransaction) {
    SmtpSession session;
    for (std::string_view line : {"MAIL FROM:<>", "RCPT TO:<b@x>", "RCPT TO:<b@x>", "DATA", "..", "..", "x"}) {
        handle_smtp_line(session, line);
    }
    SmtpOutcome out = handle_smtp_line(session, ".");
    ASSERT_EQ(out.kind, SmtpOutcome::Kind::Store);
    EXPECT_EQ(out.transaction.sender, "");
    EXPECT_EQ(out.transaction.recipients, (std::vector<std::string>{"b@x", "b@x"}));
    EXPECT_EQ(out.transaction.data, ".\r\n.\r\nx\r\n");
    EXPECT_EQ(session.phase, SmtpPhase::Idle);
}

TEST(ParseSmtpPath, Forms) {
    struct Case {
        std::string_view argument;
        std::optional<std::string_view> address;
        std::vector<std::pair<std::string, std::string>> parameters;
    };
    const Case cases[] = {
        {"FROM:<a@x>", "a@x", {}},
        {"from: <a@x>", "a@x", {}},
        {"  FROM:a@x  ", "a@x", {}},
        {"FROM:<<a@x>>", "a@x", {}},
        {"FROM:<>", "", {}},
        {"FROM:<a@x> size=+12 BODY=8BITMIME SMTPUTF8", "a@x", {{"SIZE", "+12"}, {"BODY", "8BITMIME"}, {"SMTPUTF8", ""}}},
        {"FROM", std::nullopt, {}},
        {"TO:<a@x>", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        auto path = parse_smtp_path(c.argument, "FROM:");
        ASSERT_EQ(path.has_value(), c.address.has_value());
        if (!path) continue;
        EXPECT_EQ(path->address, *c.address);
        EXPECT_EQ(path->parameters, c.parameters);
    }
}

// A listener on the runtime's io_context whose store hands out rising ids.
class ListenerTest : public ::testing::Test {
protected:
    std::shared_ptr<SmtpListener> start(SmtpSessionLimits limits, SmtpListener::OnExit on_exit = {}) {
        boost::system::error_code ec;
        auto listener = SmtpListener::bind(runtime.io(), 0, ec);
        EXPECT_FALSE(ec) << ec.message();
        auto services = std::make_shared<SmtpServices>();
        services->store = [this](MailTransaction) -> asio::awaitable<StoreResult> {
            co_return StoreResult{StoreResult::Kind::Stored, ++next_id, Json::object(), {}};
        };
        listener->start(limits, services, registry, std::move(on_exit));
        return listener;
    }
    ~ListenerTest() override {
        registry->close_all(std::chrono::seconds(5));
        runtime.shutdown();
    }

    Runtime runtime{{.workers = 1, .blocking = 1, .io_threads = 1}};
    std::shared_ptr<SessionRegistry> registry = std::make_shared<SessionRegistry>();
    std::atomic<std::int64_t> next_id{0};
};

struct Client {
    explicit Client(std::uint16_t port) : socket(io) {
        socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    }
    std::string line() {
        boost::system::error_code ec;
        std::size_t n = asio::read_until(socket, buffer, "\r\n", ec);
        if (ec) return "<" + ec.message() + ">";
        std::string out(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n - 2);
        buffer.consume(n);
        return out;
    }
    void send(std::string_view text) { asio::write(socket, asio::buffer(text)); }

    asio::io_context io;
    tcp::socket socket;
    asio::streambuf buffer;
};

TEST_F(ListenerTest, IdleClientIsCutOffWhileAPatientOneIsNot) {
    auto listener = start({.idle_timeout = std::chrono::milliseconds(400)});
    Client patient(listener->port());
    EXPECT_EQ(patient.line(), "220 Zolvet mail catcher ESMTP");
    // Each line restarts the deadline: 5 lines 150 ms apart outlast one timeout.
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        patient.send("NOOP\r\n");
        EXPECT_EQ(patient.line(), "250 2.0.0 Ok");
    }
    Client idle(listener->port());
    EXPECT_EQ(idle.line(), "220 Zolvet mail catcher ESMTP");
    EXPECT_EQ(idle.line(), "421 4.4.2 Idle timeout, closing connection");
    EXPECT_EQ(idle.line(), "<End of file>");
}

TEST_F(ListenerTest, TwentyFailedAcceptsInARowEndTheLoop) {
    std::promise<std::optional<std::string>> ended;
    SmtpListener::inject_accept_failures_for_test(20);
    auto listener = start({}, [&](std::optional<std::string> failure) { ended.set_value(std::move(failure)); });
    EXPECT_EQ(ended.get_future().get(), "accept failed 20 times in a row: Too many open files");
    listener->wait_ended_blocking(std::chrono::seconds(5));
    EXPECT_ANY_THROW(Client{listener->port()});
}

TEST_F(ListenerTest, AStopWhileRetryingIsNoFailure) {
    std::promise<std::optional<std::string>> ended;
    SmtpListener::inject_accept_failures_for_test(20);
    auto listener = start({}, [&](std::optional<std::string> failure) { ended.set_value(std::move(failure)); });
    listener->request_stop();
    EXPECT_EQ(ended.get_future().get(), std::nullopt);
    SmtpListener::inject_accept_failures_for_test(0);
}

TEST_F(ListenerTest, ClosingTheRegistryEndsOpenSessions) {
    auto listener = start({});
    Client client(listener->port());
    EXPECT_EQ(client.line(), "220 Zolvet mail catcher ESMTP");
    registry->close_all(std::chrono::seconds(5));
    EXPECT_EQ(registry->open_sessions(), 0u);
    EXPECT_EQ(client.line(), "<End of file>");
    listener->request_stop();
    listener->wait_ended_blocking(std::chrono::seconds(5));
}

}  // namespace
}  // namespace zolvet::mail_catcher
