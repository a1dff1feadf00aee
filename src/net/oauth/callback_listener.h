// The one-shot redirect target of the authorization-code sign-in: a listener
// on 127.0.0.1 at a port the system picks, serving exactly one browser
// request. The interface binds it with the state it generated, sends the
// browser to the provider, then awaits the code the redirect carries.
//
// One process-wide slot holds at most one bound listener. A waiter takes the
// listener out of the slot, so a cancel never stops a wait that runs, and a
// further bind may happen beside it. The slot's lock is held only to look at,
// fill or empty it, never across a network wait.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "core/poison.h"

namespace zolvet::oauth {

inline constexpr std::chrono::seconds kCallbackLimit{600};

struct OAuthCallbackResult {
    std::string code;
    std::string state;
};

// What serving the redirect gave: the result or the command's error text.
using CallbackOutcome = std::variant<OAuthCallbackResult, std::string>;

class CallbackListener {
public:
    // The commands use the 600 s limit; tests give a short one.
    explicit CallbackListener(std::chrono::milliseconds limit_for_test = kCallbackLimit);
    ~CallbackListener();
    CallbackListener(const CallbackListener&) = delete;
    CallbackListener& operator=(const CallbackListener&) = delete;

    // Binds 127.0.0.1:0, then fills the slot; answers the port. Throws
    // "OAuth callback listener already active" (the new listener is closed),
    // the poisoned-lock text, or the system's error text.
    std::uint16_t bind(boost::asio::io_context& io, std::string expected_state);

    // Takes the listener out of the slot and serves one request under the
    // time limit. Throws the failure texts; the listener is closed either way.
    boost::asio::awaitable<OAuthCallbackResult> await(boost::asio::io_context& io);

    // Empties the slot (even when its lock is poisoned), closing a bound
    // listener. A running wait goes on.
    void cancel();

    // At exit: closes a bound listener and ends every running wait now.
    // Later binds and waits fail.
    void stop();

    void poison_for_test() { slot_.poison_for_test(); }

    struct Wait;  // one running wait: its strand and timer

private:
    struct Pending {
        std::unique_ptr<boost::asio::ip::tcp::acceptor> listener;
        std::string expected_state;
    };

    std::chrono::milliseconds limit_;
    Poisonable<std::optional<Pending>> slot_;
    std::mutex waits_mu_;  // guards waits_ and stopped_
    std::set<std::shared_ptr<Wait>> waits_;
    bool stopped_ = false;
};

// The listener the commands use.
CallbackListener& oauth_callback_listener();

// Serves one connection on `listener`: accept, one read of at most 8,192
// bytes, at most one answer. A connection that sends nothing within 10 s is
// closed unanswered and the next one is accepted. Never throws; failures
// come back as text. Runs on a strand (it races the read against a timer).
boost::asio::awaitable<CallbackOutcome> handle_oauth_callback(boost::asio::ip::tcp::acceptor& listener,
                                                              std::string expected_state);

// The decoded value of the first parameter named `name` ("+" stays "+";
// bytes that are not UTF-8 give empty text); none when absent.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

std::string html_escape(std::string_view text);
std::string oauth_completion_page();
std::string oauth_failure_page(std::string_view message);
std::string html_response(std::string_view status_text, std::string_view page);

}  // namespace zolvet::oauth
