/*
 * Receives the browser's redirect at the end of an OAuth sign-in on a loopback port. bind() opens
 * the port and parks the listener with its expected state in a slot; await() takes both out and
 * serves them on a strand of its own until a request is judged, the time limit passes or stop()
 * ends the wait. examine() does the judging without any I/O, giving an outcome and perhaps a page
 * to send back. Failures travel as text in the outcome and become an Error only in await(). slot_
 * holds what is not awaited yet, waits_ what is running.
 */
#include "net/oauth/callback_listener.h"
#include "net/oauth/callback_request.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <vector>

#include "core/error.h"
#include "core/socket_setup.h"
#include "core/utf8.h"
#include "core/utf8_check.h"
#include "core/white_space.h"

namespace zolvet::oauth {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kAlreadyActive = "OAuth callback listener already active";
constexpr std::string_view kNoListener = "No OAuth callback listener. Call oauth_bind_callback first.";
constexpr std::string_view kTimedOut = "OAuth authorization timed out";
constexpr std::string_view kClosing = "OAuth authorization ended: the program is closing";
// The most that one read takes from a connection; examine() sees the bytes of a single read.
constexpr std::size_t kReadLimit = 8192;
// A browser writes its request as soon as it connects; a connection silent
// for this long (another local program, a speculative connection) is closed
// and the next one is taken instead of holding the sign-in to its end.
constexpr auto kFirstBytesLimit = std::chrono::seconds(10);

// page() fills the two upper-case marks, so they must stay spelled as they are there.
constexpr std::string_view kPageTemplate = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Zolvet</title>
<style>
html,body{margin:0;height:100%}
body{background:#0f0f12;background-image:radial-gradient(ellipse at 50% -10%,rgba(136,105,235,.28),transparent 60%),radial-gradient(ellipse at 100% 0%,rgba(147,51,234,.12),transparent 50%);color:#e5e7eb;font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;display:flex;align-items:center;justify-content:center;min-height:100vh}
main{padding:3rem 1rem;text-align:center}
h1{font-size:1.5rem;font-weight:700;letter-spacing:-.03em;margin:0 0 .75rem}
p{color:#9ca3af;font-size:.95rem;line-height:1.6;margin:0}
p.hint{color:#6b7280;font-size:.8125rem;margin-top:1.25rem}
</style>
</head>
<body>
<main>
<h1>__TITLE__</h1>
<p>__MESSAGE__</p>
<p class="hint">You can close this window.</p>
</main>
</body>
</html>
)html";

constexpr std::string_view kFailureTitle = "Sign-in didn't complete";
constexpr std::string_view kProviderErrorMessage = "Authorization was denied or failed. Please try again from Zolvet.";
constexpr std::string_view kStateMismatchMessage = "This sign-in could not be verified. Please try again from Zolvet.";
constexpr std::string_view kForeignOriginMessage = "This sign-in request was blocked for security reasons.";

// The search goes on after the inserted text, so a replacement that contains `from` ends: "&"
// becomes "&amp;" once and its own ampersand is not found again. `from` must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Both texts go into the markup as they are, so a caller must escape whatever is not fixed HTML.
std::string page(std::string_view title, std::string_view message) {
    std::string out(kPageTemplate);
    replace_all(out, "__TITLE__", title);
    replace_all(out, "__MESSAGE__", message);
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "a%2Fb" gives "a/b". A percent sign without two hex digits after it is kept as text, and "+" is
// not turned into a space. The result may be any bytes, so query_param checks it for UTF-8
// afterwards.
std::string percent_decode(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 && hex_value(value[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2])));
            i += 2;
        } else {
            out.push_back(value[i]);
        }
    }
    return out;
}

// The words of a line split at runs of Unicode white space.
std::vector<std::string_view> words(std::string_view line) {
    // `start` is npos between words and otherwise the offset where the current word began. The
    // views point into `line`.
    std::vector<std::string_view> out;
    std::size_t i = 0, start = std::string_view::npos;
    while (i < line.size()) {
        char32_t cp = 0;
        std::size_t len = detail::decode_utf8_at(line, i, cp);
        bool blank = len != 0 && is_white_space(cp);
        // A byte that does not decode counts as one non-blank byte, so the loop still advances and
        // the byte stays part of its word.
        if (len == 0) len = 1;
        if (blank && start != std::string_view::npos) {
            out.push_back(line.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!blank && start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    if (start != std::string_view::npos) out.push_back(line.substr(start));
    return out;
}

// Lines split at line feeds, one carriage return before each dropped; an
// empty remainder after the last line feed is no line.
std::vector<std::string_view> lines(std::string_view text) {
    // "A\r\n\r\nB" gives "A", "" and "B". The empty line is kept because examine() finds the end
    // of the headers by it.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            out.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        start = end + 1;
    }
    return out;
}

// Only `text` is folded; `lower` must already be in lower case or it cannot match.
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view lower) {
    if (text.size() < lower.size()) return false;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// Without an answer nothing is written to the browser and the connection just closes;
// fail_answering sends a page as well.
Served fail(std::string text) { return Served{std::move(text), std::nullopt}; }
Served fail_answering(std::string text, std::string_view status, const std::string& body) {
    return Served{std::move(text), html_response(status, body)};
}

}  // namespace

// The order of the checks decides which failure is reported: request shape, Origin, the provider's
// error, the code, then the state. `text` owns the decoded bytes, and the lines, words and query
// are views into it, so it has to live to the end of the function.
Served examine(std::string_view bytes, const std::string& expected_state) {
    std::string text = utf8_lossy(bytes);
    auto all = lines(text);
    if (all.empty()) return fail("Invalid HTTP request");
    auto first = words(all[0]);
    if (first.size() < 2) return fail("Invalid request line");
    std::string_view target = first[1];

    for (std::size_t i = 1; i < all.size() && !all[i].empty(); ++i) {
        if (!starts_with_ignoring_ascii_case(all[i], "origin:")) continue;
        std::string_view value = trim_white_space(all[i].substr(7));
        if (value.empty() || value == "null") continue;
        return fail_answering("OAuth callback rejected: unexpected Origin header", "403 Forbidden",
                              oauth_failure_page(kForeignOriginMessage));
    }

    std::size_t mark = target.find('?');
    if (mark == std::string_view::npos) return fail("Expected /callback on redirect URI");
    std::string_view query = target.substr(mark + 1);
    // A second question mark ends the query: "code=a?x=1" is read as "code=a".
    query = query.substr(0, query.find('?'));

    // Looked at before the code, so a reply carrying both counts as a failure. The provider's own
    // words go to the caller, while the page shows a fixed message.
    if (auto error = query_param(query, "error")) {
        auto description = query_param(query, "error_description");
        return fail_answering(description ? *description : *error, "400 Bad Request",
                              oauth_failure_page(kProviderErrorMessage));
    }
    auto code = query_param(query, "code");
    if (!code) return fail("Missing code parameter");
    std::string state = query_param(query, "state").value_or("");
    // Compared before the result is built, so a code is handed on only together with the state
    // that was given to bind().
    if (state != expected_state) {
        return fail_answering("OAuth state mismatch", "400 Bad Request", oauth_failure_page(kStateMismatchMessage));
    }
    return Served{OAuthCallbackResult{std::move(*code), std::move(state)},
                  html_response("200 OK", oauth_completion_page())};
}

// The first piece with this name wins, and names are compared without decoding. In "a=1&code=x%3D"
// the name "code" gives "x=". A name without "=" gives an empty string, and so does a value that
// is not UTF-8 once decoded; nullopt means the name is absent. So "error=%FF" still counts as an
// error.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
    std::size_t start = 0;
    while (true) {
        std::size_t end = query.find('&', start);
        std::string_view piece = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::size_t eq = piece.find('=');
        std::string_view key = piece.substr(0, eq);
        if (key == name) {
            std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
            std::string decoded = percent_decode(value);
            if (!is_valid_utf8(decoded)) return std::string();
            return decoded;
        }
        if (end == std::string_view::npos) return std::nullopt;
        start = end + 1;
    }
}

std::string html_escape(std::string_view text) {
    std::string out(text);
    // The ampersand has to come first: done last, it would turn the "&lt;" made from "<" into
    // "&amp;lt;".
    replace_all(out, "&", "&amp;");
    replace_all(out, "<", "&lt;");
    replace_all(out, ">", "&gt;");
    replace_all(out, "\"", "&quot;");
    replace_all(out, "'", "&#39;");
    return out;
}

std::string oauth_completion_page() {
    return page("You're signed in", "Authorization complete \u2014 you can return to Zolvet.");
}

std::string oauth_failure_page(std::string_view message) { return page(kFailureTitle, html_escape(message)); }

// `status_text` is the code with its words, as in "200 OK". The length counts bytes, not
// characters, which matters for a page with a dash outside ASCII.
std::string html_response(std::string_view status_text, std::string_view body) {
    std::string out = "HTTP/1.1 ";
    out += status_text;
    out += "\r\nContent-Length: " + std::to_string(body.size());
    out += "\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

// Serves connections one after another until one yields an outcome. The caller must keep
// `listener` alive until this ends, since it is held by reference.
asio::awaitable<CallbackOutcome> handle_oauth_callback(tcp::acceptor& listener, std::string expected_state) {
    using namespace asio::experimental::awaitable_operators;
    // Makes errors arrive as values instead of exceptions, so a failed accept or read becomes the
    // failure text.
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    for (;;) {
        auto [accept_error, socket] = co_await listener.async_accept(token);
        if (accept_error) co_return accept_error.message();
        set_up_exchange_socket(socket);
        std::array<char, kReadLimit> buffer;
        asio::steady_timer silence(co_await asio::this_coro::executor, kFirstBytesLimit);
        // `||` cancels the slower side and waits for it to finish, so no read still uses `buffer`
        // when the loop goes round. A read that fails also wins the race, as index 0.
        auto first = co_await (socket.async_read_some(asio::buffer(buffer), token) || silence.async_wait(token));
        if (first.index() == 1) continue;  // nothing within the limit: closed unanswered, the next one is served
        auto [read_error, n] = std::get<0>(first);
        // The end of the stream is a read that delivered nothing.
        if (read_error && read_error != asio::error::eof) co_return read_error.message();
        // At the end of the stream the view is empty, which examine() reports as "Invalid HTTP
        // request".
        Served served = examine(std::string_view(buffer.data(), read_error ? 0 : n), expected_state);
        if (served.answer) {
            // A failed or short write leaves the outcome as it is.
            auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(*served.answer), token);
            (void)write_error;
            (void)written;
        }
        // One examined request settles the sign-in, even when it was refused; no second one is
        // accepted.
        co_return std::move(served.outcome);
    }
}

// The state of one running wait, shared by waits_, the serving coroutine and the step stop()
// posts. `strand` must be declared before `timer`, which is built on it.
struct CallbackListener::Wait {
    explicit Wait(asio::io_context& io) : strand(asio::make_strand(io)), timer(strand) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::steady_timer timer;  // on the strand, like everything of this wait
    bool stopped = false;      // strand only
};

namespace {

// Runs on the wait's strand: the serving against the time limit.
asio::awaitable<CallbackOutcome> serve_with_limit(std::shared_ptr<CallbackListener::Wait> wait,
                                                  std::unique_ptr<tcp::acceptor> listener, std::string expected_state,
                                                  std::chrono::milliseconds limit);

}  // namespace

CallbackListener::CallbackListener(std::chrono::milliseconds limit_for_test)
    : limit_(limit_for_test), slot_("poisoned lock: another task failed inside") {}

CallbackListener::~CallbackListener() = default;

// Port 0 lets the system choose a free port, and the answer is the number it chose. The address is
// IPv4 loopback, so other machines cannot connect.
std::uint16_t CallbackListener::bind(asio::io_context& io, std::string expected_state) {
    auto listener = std::make_unique<tcp::acceptor>(io);
    boost::system::error_code ec;
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    listener->open(endpoint.protocol(), ec);
    // Each step runs only if those before it succeeded, so `ec` keeps the first failure.
    if (!ec) listener->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener->bind(endpoint, ec);
    if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw Error(ec.message());
    tcp::endpoint local = listener->local_endpoint(ec);
    if (ec) throw Error(ec.message());
    {
        // waits_mu_ guards stopped_ and is released before slot_ is locked; neither lock is taken
        // while the other is held.
        std::lock_guard<std::mutex> lock(waits_mu_);
        if (stopped_) throw Error(std::string(kClosing));
    }
    bool taken = false;
    {
        auto slot = slot_.lock();
        // Only a listener not yet awaited fills the slot. await() empties it, so a new bind() can
        // succeed while an earlier wait is still running.
        if (slot->has_value()) {
            taken = true;
        } else {
            *slot = Pending{std::move(listener), std::move(expected_state)};
        }
    }
    // Thrown after the lock is released, so the refusal leaves it usable;
    // the new listener closes with it.
    if (taken) throw Error(std::string(kAlreadyActive));
    return local.port();
}

asio::awaitable<OAuthCallbackResult> CallbackListener::await(asio::io_context& io) {
    std::optional<Pending> pending;
    {
        auto slot = slot_.lock();
        // The swap leaves the slot empty in the same locked step, so of two callers only one gets
        // the listener and the other is told there is none.
        pending.swap(*slot);
    }
    if (!pending) throw Error(std::string(kNoListener));
    auto wait = std::make_shared<Wait>(io);
    {
        std::lock_guard<std::mutex> lock(waits_mu_);
        // The test and the insert share one lock with stop(): either stop() finds this wait in the
        // set, or it ran first and this throws, closing the listener with `pending`.
        if (stopped_) throw Error(std::string(kClosing));
        waits_.insert(wait);
    }
    asio::awaitable<CallbackOutcome> serving =
        serve_with_limit(wait, std::move(pending->listener), std::move(pending->expected_state), limit_);
    CallbackOutcome outcome;
    try {
        // No cancellation crosses into the wait: stop() ends it on its own
        // strand, and a cancellation forwarded by co_spawn could reach the
        // wait after it has ended and been freed.
        outcome = co_await asio::co_spawn(wait->strand, std::move(serving),
                                          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    } catch (...) {
        // The wait must leave the set on this path too, or waits_ would keep it for as long as the
        // listener object lives.
        std::lock_guard<std::mutex> lock(waits_mu_);
        waits_.erase(wait);
        throw;
    }
    {
        std::lock_guard<std::mutex> lock(waits_mu_);
        waits_.erase(wait);
    }
    // Thrown only after the wait has been removed, so a failed sign-in leaves nothing behind in
    // waits_.
    if (auto* failure = std::get_if<std::string>(&outcome)) throw Error(*failure);
    co_return std::get<OAuthCallbackResult>(std::move(outcome));
}

// Closes a listener that was bound but not awaited. A running wait has already taken its listener
// out of the slot and goes on. A poisoned slot can still be emptied.
void CallbackListener::cancel() {
    auto slot = slot_.lock_ignoring_poison();
    slot->reset();
}

// Works on a copy of the set, so waits can remove themselves while the steps are posted. It does
// not wait for them to end: each await() throws later, on its own.
void CallbackListener::stop() {
    std::set<std::shared_ptr<Wait>> running;
    {
        std::lock_guard<std::mutex> lock(waits_mu_);
        stopped_ = true;
        running = waits_;
    }
    cancel();
    for (const auto& wait : running) {
        // `stopped` and the timer belong to the strand, so they are touched there and not on the
        // calling thread. The flag is set before the cancel so that the woken wait can tell
        // closing from a timeout. The captured pointer keeps the wait alive until this has run.
        asio::post(wait->strand, [wait] {
            wait->stopped = true;
            wait->timer.cancel();
        });
    }
}

namespace {

asio::awaitable<CallbackOutcome> serve_with_limit(std::shared_ptr<CallbackListener::Wait> wait,
                                                  std::unique_ptr<tcp::acceptor> listener, std::string expected_state,
                                                  std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    // The exit step may have run before this started on the strand.
    if (wait->stopped) co_return std::string(kClosing);
    wait->timer.expires_after(limit);
    asio::awaitable<CallbackOutcome> serving = handle_oauth_callback(*listener, std::move(expected_state));
    auto timing = wait->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = co_await (std::move(serving) || std::move(timing));
    // `||` flattens the serving's variant into its own: the result, the
    // failure text, or the timer. The listener (and an accepted connection,
    // unanswered) closes here.
    if (auto* result = std::get_if<OAuthCallbackResult>(&first)) co_return std::move(*result);
    if (auto* failure = std::get_if<std::string>(&first)) co_return std::move(*failure);
    // The timer ends the race both when it expires and when stop() cancels it; the flag tells
    // which it was.
    co_return std::string(wait->stopped ? kClosing : kTimedOut);
}

}  // namespace

// One listener for the whole process, built on the first call; its slot is what limits the program
// to one unawaited sign-in.
CallbackListener& oauth_callback_listener() {
    static CallbackListener listener;
    return listener;
}

}  // namespace zolvet::oauth
