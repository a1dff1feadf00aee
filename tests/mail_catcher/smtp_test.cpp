#include "mail_catcher/smtp.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/runtime.h"
#include "mail_catcher/parse.h"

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

// Recipients past a count are answered 452; the transaction keeps those
// before, and the next one starts with an empty envelope.
TEST(HandleSmtpLine, RecipientsPastTheCountAreRefused) {
    SmtpSession session;
    handle_smtp_line(session, "MAIL FROM:<a@x>");
    for (std::size_t i = 0; i < kMaxRecipients; ++i) {
        ASSERT_EQ(handle_smtp_line(session, fmt::format("RCPT TO:<r{}@x>", i)).reply, "250 2.1.5 Ok");
    }
    EXPECT_EQ(handle_smtp_line(session, "RCPT TO:<over@x>").reply, "452 4.5.3 Error: too many recipients");
    handle_smtp_line(session, "DATA");
    SmtpOutcome stored = handle_smtp_line(session, ".");
    ASSERT_EQ(stored.kind, SmtpOutcome::Kind::Store);
    EXPECT_EQ(stored.transaction.recipients.size(), kMaxRecipients);
    handle_smtp_line(session, "MAIL FROM:<a@x>");
    EXPECT_EQ(handle_smtp_line(session, "RCPT TO:<over@x>").reply, "250 2.1.5 Ok");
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

// Without SIZE the data buffer stops moving (and so copying what arrived)
// once it has outgrown a megabyte: it then has room for the largest, so
// nothing past two megabytes is ever moved.
TEST(HandleSmtpLine, UndeclaredLargeDataIsMovedOnlyWhileSmall) {
    SmtpSession session;
    for (std::string_view line : {"MAIL FROM:<a@x>", "RCPT TO:<b@x>", "DATA"}) handle_smtp_line(session, line);
    const std::string line(998, 'y');
    const char* buffer = nullptr;
    while (session.transaction.data.size() + 1000 <= session.max_message_bytes) {
        handle_smtp_line(session, line);
        if (session.transaction.data.size() > 2'097'152 && !buffer) buffer = session.transaction.data.data();
    }
    EXPECT_EQ(session.transaction.data.data(), buffer);
    EXPECT_FALSE(session.too_big);
    SmtpSession small;
    for (std::string_view l : {"MAIL FROM:<a@x>", "RCPT TO:<b@x>", "DATA", "x"}) handle_smtp_line(small, l);
    EXPECT_LT(small.transaction.data.capacity(), 1000u);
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
    std::shared_ptr<SmtpListener> start(SmtpSessionLimits limits, SmtpListener::OnExit on_exit = {},
                                        std::shared_ptr<SmtpLoops> loops = nullptr) {
        boost::system::error_code ec;
        auto listener = SmtpListener::bind(runtime.io(), 0, ec, std::move(loops));
        EXPECT_FALSE(ec) << ec.message();
        auto services = std::make_shared<SmtpServices>();
        services->store = [this](MailTransaction transaction) -> asio::awaitable<StoreResult> {
            {
                std::lock_guard<std::mutex> lock(stored_mu);
                stored.push_back(std::move(transaction));
                store_threads.push_back(std::this_thread::get_id());
            }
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
    // Sessions' loops when a test uses them: they outlast the sessions, which
    // the destructor closes first.
    std::shared_ptr<SmtpLoops> loops;
    std::shared_ptr<SessionRegistry> registry = std::make_shared<SessionRegistry>();
    std::atomic<std::int64_t> next_id{0};
    std::mutex stored_mu;
    std::vector<MailTransaction> stored;  // guarded by stored_mu
    std::vector<std::thread::id> store_threads;  // guarded by stored_mu, one per stored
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

// On its loops, a session is served by one thread from its greeting to its
// last reply: each client's messages are all stored there, and the clients
// are spread over the loops.
TEST_F(ListenerTest, ASessionStaysOnTheThreadOfItsLoop) {
    loops = std::make_shared<SmtpLoops>(2);
    auto listener = start({}, {}, loops);
    Client first(listener->port()), second(listener->port());
    for (Client* client : {&first, &second}) EXPECT_EQ(client->line(), "220 Zolvet mail catcher ESMTP");
    for (int round = 0; round < 5; ++round) {
        for (auto [client, sender] : {std::pair{&first, "first"}, std::pair{&second, "second"}}) {
            client->send(fmt::format("MAIL FROM:<{}@x>\r\nRCPT TO:<b@x>\r\nDATA\r\nSubject: s\r\n\r\nbody\r\n.\r\n",
                                     sender));
            for (std::string_view answer : {"250 2.1.0 Ok", "250 2.1.5 Ok", "354 End data with <CR><LF>.<CR><LF>"}) {
                EXPECT_EQ(client->line(), answer);
            }
            EXPECT_TRUE(client->line().starts_with("250 2.0.0 Ok: queued as "));
        }
    }
    std::map<std::string, std::set<std::thread::id>> threads;
    {
        std::lock_guard<std::mutex> lock(stored_mu);
        ASSERT_EQ(stored.size(), 10u);
        for (std::size_t i = 0; i < stored.size(); ++i) threads[stored[i].sender].insert(store_threads[i]);
    }
    ASSERT_EQ(threads["first@x"].size(), 1u);
    ASSERT_EQ(threads["second@x"].size(), 1u);
    EXPECT_NE(*threads["first@x"].begin(), *threads["second@x"].begin());
    EXPECT_NE(*threads["first@x"].begin(), std::this_thread::get_id());
    listener->request_stop();
    listener->wait_ended_blocking(std::chrono::seconds(5));
}

// A client that sends commands and reads no reply fills the socket's send
// buffer: the replies that do not fit wait for the client, in order, and
// the session reads nothing more meanwhile.
TEST_F(ListenerTest, RepliesTheClientDoesNotReadWaitInOrder) {
    loops = std::make_shared<SmtpLoops>(1);
    auto listener = start({}, {}, loops);
    Client client(listener->port());
    EXPECT_EQ(client.line(), "220 Zolvet mail catcher ESMTP");
    constexpr int kCommands = 200'000;  // 2.4 MB of replies, far beyond a socket buffer
    std::string flood;
    for (int i = 0; i < kCommands; ++i) flood += i % 2 ? "NOOP\r\n" : "RSET\r\n";
    flood += "QUIT\r\n";
    std::thread sender([&] { client.send(flood); });
    int ok = 0;
    std::string line;
    while ((line = client.line()) == "250 2.0.0 Ok") ++ok;
    sender.join();
    EXPECT_EQ(ok, kCommands);
    EXPECT_EQ(line, "221 2.0.0 Bye");
    EXPECT_EQ(client.line(), "<End of file>");
    listener->request_stop();
    listener->wait_ended_blocking(std::chrono::seconds(5));
}

// Base64 in lines of 76 characters, as a mail library writes it.
std::string base64_lines(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string flat;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k) flat += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
    }
    std::string out;
    for (std::size_t i = 0; i < flat.size(); i += 76) out.append(flat, i, 76).append("\r\n");
    return out;
}

// DATA as a client sends `message` (CR LF lines): dot-stuffed, some lines
// ending in a bare LF, then the end marker.
std::string data_on_the_wire(std::string_view message) {
    std::string wire;
    wire.reserve(message.size() + message.size() / 50 + 8);
    std::size_t n = 0;
    while (!message.empty()) {
        const std::size_t end = message.find("\r\n");
        std::string_view line = message.substr(0, end);
        if (line.starts_with('.')) wire += '.';
        wire.append(line).append(++n % 7 == 0 ? "\n" : "\r\n");
        message.remove_prefix(end + 2);
    }
    return wire + ".\r\n";
}

struct FullSizeMessage {
    std::string raw;  // exactly the size limit
    std::string text;
    std::string html;
    std::string pdf;
};

// A multipart message of exactly 26,214,400 bytes: a UTF-8 text body that
// needs no decoding (lines that start with a dot among them), a base64 HTML
// body and a base64 PDF attachment.
FullSizeMessage full_size_message() {
    FullSizeMessage m;
    m.html = "<html><body>";
    for (int i = 0; i < 20'000; ++i) m.html += "<p>paragraph " + std::to_string(i) + " caf\xC3\xA9</p>\n";
    m.html += "</body></html>";
    std::uint32_t seed = 12345;
    m.pdf.resize(4'000'000);
    for (char& c : m.pdf) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
    const std::string head =
        "From: Ada <ada@example.test>\r\nTo: b@example.test\r\nSubject: full size\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
        "--outer\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    const std::string tail = "\r\n--outer\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                             base64_lines(m.html) +
                             "--outer\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; "
                             "filename=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                             base64_lines(m.pdf) + "--outer--\r\n";
    const std::size_t limit = SmtpSessionLimits{}.max_message_bytes;
    const std::string lines[] = {"plain words of a long letter, line after line, ASCII mostly\r\n",
                                 ".a line that starts with a dot\r\n", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\r\n"};
    for (std::size_t i = 0; head.size() + m.text.size() + tail.size() + 200 < limit; ++i) m.text += lines[i % 3];
    m.text.append(limit - head.size() - m.text.size() - tail.size(), 'z');  // the last line, no line end: the boundary's
    m.raw = head + m.text + tail;
    return m;
}

// The largest message the catcher takes goes through the real session as
// sent (unstuffed, CR LF line ends) and parses into its own text, HTML and
// attachment: the reader's views, the text taken straight from the message
// and the decoders writing into their strings give what was sent.
TEST_F(ListenerTest, AFullSizeMessageIsStoredAndParsedAsSent) {
    const FullSizeMessage m = full_size_message();
    ASSERT_EQ(m.raw.size(), SmtpSessionLimits{}.max_message_bytes);
    auto listener = start({});
    Client client(listener->port());
    EXPECT_EQ(client.line(), "220 Zolvet mail catcher ESMTP");
    for (auto [command, answer] : {std::pair{"MAIL FROM:<a@example.test> SIZE=26214400\r\n", "250 2.1.0 Ok"},
                                   std::pair{"RCPT TO:<b@example.test>\r\n", "250 2.1.5 Ok"},
                                   std::pair{"DATA\r\n", "354 End data with <CR><LF>.<CR><LF>"}}) {
        client.send(command);
        EXPECT_EQ(client.line(), answer);
    }
    client.send(data_on_the_wire(m.raw));
    EXPECT_EQ(client.line(), "250 2.0.0 Ok: queued as 1");

    std::string data;
    {
        std::lock_guard<std::mutex> lock(stored_mu);
        ASSERT_EQ(stored.size(), 1u);
        data = std::move(stored.front().data);
    }
    ASSERT_EQ(data.size(), m.raw.size());
    EXPECT_TRUE(data == m.raw) << "first difference at " << std::mismatch(data.begin(), data.end(), m.raw.begin()).first - data.begin();

    ParsedMail mail = parse_mail(data);
    EXPECT_EQ(mail.from, "Ada <ada@example.test>");
    EXPECT_EQ(mail.subject, "full size");
    ASSERT_TRUE(mail.text);
    EXPECT_TRUE(*mail.text == m.text) << mail.text->size() << " bytes for " << m.text.size();
    EXPECT_EQ(mail.snippet, mail_snippet(m.text));
    ASSERT_TRUE(mail.html);
    EXPECT_TRUE(*mail.html == m.html) << mail.html->size() << " bytes for " << m.html.size();
    ASSERT_EQ(mail.attachments.size(), 1u);
    EXPECT_EQ(attachment_json(mail.attachments[0]),
              Json::parse(R"({"index":0,"filename":"report.pdf","mime":"application/pdf","size":4000000,)"
                          R"("inline":false,"contentId":null})"));
    auto pdf = extract_mail_attachment(data, 0);
    ASSERT_TRUE(pdf);
    EXPECT_TRUE(pdf->content == m.pdf);
}

// What a hostile client sends past the limits is looked through, never
// kept: one 25 MiB line without a line feed, and a message one byte over
// the limit, each get their 552 at the end marker, and the session goes on
// with an empty envelope.
TEST_F(ListenerTest, OverLimitDataIsDroppedAndTheSessionGoesOn) {
    const std::size_t limit = SmtpSessionLimits{}.max_message_bytes;
    std::string over;  // CR LF lines adding up to limit + 1 bytes
    const std::string line = std::string(998, 'y') + "\r\n";
    while (over.size() + line.size() <= limit + 1 - 10) over += line;
    over += std::string(limit + 1 - over.size() - 2, 'w') + "\r\n";
    ASSERT_EQ(over.size(), limit + 1);
    const std::string inputs[] = {std::string(26'214'400, 'x') + "\r\n.\r\n", data_on_the_wire(over)};

    auto listener = start({});
    Client client(listener->port());
    EXPECT_EQ(client.line(), "220 Zolvet mail catcher ESMTP");
    for (const std::string& input : inputs) {
        client.send("MAIL FROM:<a@x>\r\nRCPT TO:<b@x>\r\nDATA\r\n");
        EXPECT_EQ(client.line(), "250 2.1.0 Ok");
        EXPECT_EQ(client.line(), "250 2.1.5 Ok");
        EXPECT_EQ(client.line(), "354 End data with <CR><LF>.<CR><LF>");
        client.send(input);
        EXPECT_EQ(client.line(), "552 5.3.4 Message too big for system");
        client.send("RCPT TO:<b@x>\r\n");
        EXPECT_EQ(client.line(), "503 5.5.1 Error: need MAIL command");
    }
    std::lock_guard<std::mutex> lock(stored_mu);
    EXPECT_TRUE(stored.empty());
}

}  // namespace
}  // namespace zolvet::mail_catcher
