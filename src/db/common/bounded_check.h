// The check of a pooled connection (a ping), bounded in time. It runs on the
// database workers; when it is still running at its limit, the connection's
// blocking call is cut off (its socket shut down), the waiter goes on at
// once, and the connection is closed on the database thread as soon as the
// cut-off call has returned. A server or path that went quiet thus costs the
// waiter the limit and a database thread only as long as the cut takes.
// Any thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace zolvet::db_common {

// The bound of a check before reuse and of a ping command.
inline constexpr std::chrono::milliseconds kCheckLimit{5'000};

enum class CheckOutcome { Alive, Failed, TimedOut };

struct CheckResult {
    CheckOutcome outcome = CheckOutcome::Alive;
    std::string error;  // Failed: why (an Error's text, or the library's)
};

struct CheckJob {
    std::function<void()> ping;       // blocks; throws when the connection is dead
    std::function<void()> cut;        // from another thread: makes a blocking ping return
    std::function<void()> after_cut;  // on the database thread once a cut-off ping is over
    std::function<void()> after_failure;  // (optional) on the database thread after a failed ping
    std::string lane;                     // the database workers' lane the ping runs in
};

// Waits without a thread for the check, at most `limit`.
boost::asio::awaitable<CheckResult> check_within(std::chrono::milliseconds limit, CheckJob job);

// The same wait for a caller that is a thread (the pool's blocking acquire).
CheckResult check_within_blocking(std::chrono::milliseconds limit, CheckJob job);

}  // namespace zolvet::db_common
