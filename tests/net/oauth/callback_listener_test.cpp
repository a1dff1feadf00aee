/*
 * Checks the parts that receive an OAuth redirect: reading query parameters, building the HTML
 * pages, and the life of a CallbackListener. The listener tests share a fixture whose single
 * thread runs an io_context, while the test's own thread binds, cancels or stops the listener.
 * bind comes first and returns the port; await then runs as a coroutine whose result or error
 * reaches the test through a future. Timeouts, a poisoned lock and program shutdown are told apart
 * by their error texts.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include "core/error.h"
#include "net/oauth/callback_listener.h"

namespace zolvet::oauth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(QueryParam, FirstMatchingKeyDecodedWithPlusKept) {
    struct Case {
        std::string query;
        std::string name;
        std::optional<std::string> value;
    };
    // Percent escapes are decoded in values only: %2B becomes a plus, and a literal plus stays one
    // instead of turning into a space. Broken escapes such as %zz or %4 are kept as they stand. A
    // key without a value gives an empty string, a missing key gives nullopt, and keys are
    // compared case-sensitively.
    const Case cases[] = {
        {"code=a%2Bb+c&state=s", "code", "a+b+c"},
        {"state=s==&code=x", "state", "s=="},
        {"code=%zz", "code", "%zz"},
        {"code=%4", "code", "%4"},
        {"code=%e2%82%ac", "code", "\u20ac"},
        {"code=%FF", "code", ""},  // not UTF-8
        {"code", "code", ""},
        {"code=1&code=2", "code", "1"},
        {"Code=1", "code", std::nullopt},
        {"c%6Fde=1", "code", std::nullopt},  // keys are not decoded
        {"", "code", std::nullopt},
        {"&&code=&", "code", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(query_param(c.query, c.name), c.value);
    }
}

TEST(Pages, OnlyTheFailureMessageIsEscaped) {
    EXPECT_EQ(html_escape("<a href=\"x\">&'</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;");
    std::string failure = oauth_failure_page("a<b & 'c'");
    EXPECT_NE(failure.find("<h1>Sign-in didn't complete</h1>"), std::string::npos);
    EXPECT_NE(failure.find("<p>a&lt;b &amp; &#39;c&#39;</p>"), std::string::npos);
    EXPECT_EQ(failure.find("__"), std::string::npos);
    // Content-Length counts bytes, not characters: "ab" takes two and the accented letter two more
    // in UTF-8, so 4.
    EXPECT_EQ(html_response("403 Forbidden", "ab\u00e9"),
              "HTTP/1.1 403 Forbidden\r\nContent-Length: 4\r\nContent-Type: text/html; charset=utf-8\r\n"
              "Connection: close\r\n\r\nab\u00e9");
}

// An io_context run by one thread for the test's listener.
class ListenerTest : public ::testing::Test {
protected:
    // The work guard keeps run() from returning while nothing has been spawned yet. The members
    // are initialised in the order they are declared, so io_ has to stay before work_ and runner_.
    ListenerTest() : work_(asio::make_work_guard(io_)), runner_([this] { io_.run(); }) {}
    ~ListenerTest() override {
        // The thread must be joined before it is destroyed, and it ends only when run() returns,
        // so the guard is dropped and the context stopped first.
        work_.reset();
        io_.stop();
        runner_.join();
    }

    std::future<OAuthCallbackResult> start_wait(CallbackListener& listener) {
        return asio::co_spawn(io_, listener.await(io_), asio::use_future);
    }

    // get() rethrows what the coroutine threw and uses up the future, so this can be called once
    // per wait. An exception that is not an Error passes through to the test.
    static std::string error_of(std::future<OAuthCallbackResult>& f) {
        try {
            f.get();
        } catch (const Error& e) {
            return e.what();
        }
        return "no error";
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread runner_;
};

TEST_F(ListenerTest, TheLimitClosesAnAcceptedConnectionUnanswered) {
    CallbackListener listener(200ms);
    std::uint16_t port = listener.bind(io_, "s");
    auto waiting = start_wait(listener);
    asio::io_context client_io;
    asio::ip::tcp::socket silent(client_io);
    // The client connects but sends no request, so only the 200 ms limit can end the wait.
    silent.connect({asio::ip::address_v4::loopback(), port});
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(error_of(waiting), "OAuth authorization timed out");
    char byte;
    boost::system::error_code ec;
    // Zero bytes and eof show that the connection was closed in an orderly way with no reply
    // written to it.
    EXPECT_EQ(silent.read_some(asio::buffer(&byte, 1), ec), 0u);
    EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(ListenerTest, PoisonedSlotRefusesBindAndAwaitButCancelStillEmptiesIt) {
    CallbackListener listener;
    std::uint16_t port = listener.bind(io_, "s");
    listener.poison_for_test();
    // The inner catch checks the message and throws again, because EXPECT_THROW looks only at the
    // type.
    EXPECT_THROW(
        {
            try {
                listener.bind(io_, "t");
            } catch (const Error& e) {
                EXPECT_STREQ(e.what(), "poisoned lock: another task failed inside");
                throw;
            }
        },
        Error);
    auto waiting = start_wait(listener);
    EXPECT_EQ(error_of(waiting), "poisoned lock: another task failed inside");
    listener.cancel();
    asio::io_context client_io;
    asio::ip::tcp::socket probe(client_io);
    boost::system::error_code ec;
    // A refused connection proves that cancel() closed the listening socket in spite of the
    // poisoned lock.
    probe.connect({asio::ip::address_v4::loopback(), port}, ec);
    EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST_F(ListenerTest, StopEndsARunningWaitAndRefusesLaterBinds) {
    CallbackListener listener;
    listener.bind(io_, "s");
    auto waiting = start_wait(listener);
    // The wait has taken the listener once a further bind succeeds.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    bool bound_again = false;
    // bind throws as long as the first listener has not been taken by the wait, which happens on
    // the other thread. Trying again until it succeeds replaces a fixed sleep, and the deadline
    // keeps a failure from looping for ever.
    while (!bound_again && std::chrono::steady_clock::now() < deadline) {
        try {
            listener.bind(io_, "t");
            bound_again = true;
        } catch (const Error&) {
            std::this_thread::yield();
        }
    }
    ASSERT_TRUE(bound_again);
    // Here one wait is running and a second listener is bound but not awaited.
    listener.stop();
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(error_of(waiting), "OAuth authorization ended: the program is closing");
    EXPECT_THROW(listener.bind(io_, "t"), Error);
}

}  // namespace
}  // namespace zolvet::oauth
