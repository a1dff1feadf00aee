#include "db/common/bounded_check.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <memory>
#include <mutex>
#include <utility>

#include "core/error.h"
#include "db/common/database_workers.h"

namespace zolvet::db_common {
namespace {

namespace asio = boost::asio;

// One check and its limit; whichever ends first answers, exactly once.
class CheckRace : public std::enable_shared_from_this<CheckRace> {
public:
    CheckRace(CheckJob job, std::function<void(CheckResult)> answer)
        : job_(std::move(job)), answer_(std::move(answer)) {}

    void start() {
        post_to_database_lane(job_.lane, DatabaseJob([self = shared_from_this()] { self->run(); }));
    }

    // The limit has passed: cut the ping off unless it is over.
    void time_out() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (finished_ || cut_) return;
            cut_ = true;
            // Under the lock, so the ping cannot finish and close the connection meanwhile.
            if (job_.cut) job_.cut();
        }
        answer_(CheckResult{CheckOutcome::TimedOut, {}});
    }

private:
    void run() {
        bool skip = false;
        {
            std::lock_guard<std::mutex> lock(mu_);
            skip = cut_;  // the limit passed before a thread was free
        }
        CheckResult result;
        if (!skip) {
            try {
                job_.ping();
            } catch (const Error& e) {
                result = {CheckOutcome::Failed, e.text()};
            } catch (const std::exception& e) {
                result = {CheckOutcome::Failed, e.what()};
            }
        }
        bool was_cut = false;
        {
            std::lock_guard<std::mutex> lock(mu_);
            finished_ = true;
            was_cut = cut_;
        }
        if (was_cut) {
            if (job_.after_cut) job_.after_cut();
        } else {
            if (result.outcome == CheckOutcome::Failed && job_.after_failure) job_.after_failure();
            answer_(std::move(result));
        }
        // What the job holds (the connection) goes here, on the database thread.
        job_ = CheckJob{};
    }

    CheckJob job_;
    std::function<void(CheckResult)> answer_;
    std::mutex mu_;  // guards finished_ and cut_, and the cut against the ping's end
    bool finished_ = false;
    bool cut_ = false;
};

}  // namespace

asio::awaitable<CheckResult> check_within(std::chrono::milliseconds limit, CheckJob job) {
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, CheckResult)>;
    auto executor = co_await asio::this_coro::executor;
    auto channel = std::make_shared<Channel>(executor, 1);
    auto race = std::make_shared<CheckRace>(std::move(job), [channel](CheckResult result) {
        channel->try_send(boost::system::error_code{}, std::move(result));
    });
    race->start();
    asio::steady_timer timer(executor, limit);
    timer.async_wait([race](boost::system::error_code ec) {
        if (!ec) race->time_out();
    });
    CheckResult result = co_await channel->async_receive(asio::use_awaitable);
    timer.cancel();
    co_return result;
}

CheckResult check_within_blocking(std::chrono::milliseconds limit, CheckJob job) {
    auto promise = std::make_shared<std::promise<CheckResult>>();
    std::future<CheckResult> answered = promise->get_future();
    auto race = std::make_shared<CheckRace>(std::move(job),
                                            [promise](CheckResult result) { promise->set_value(std::move(result)); });
    race->start();
    if (answered.wait_for(limit) == std::future_status::timeout) race->time_out();
    return answered.get();
}

}  // namespace zolvet::db_common
