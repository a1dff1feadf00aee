/*
 * Asks the user about unknown host keys and brings one answer back to every check that waits for
 * it. A waiter registers a Reply through join_question, sleeps on its condition variable or
 * channel, and lets finish_wait read the result. An answer and the first deadline both take the
 * question out of g_prompts under its lock, so just one of them ends it and each Reply is sent or
 * closed at most once. Replies are woken after that lock is released.
 */
#include "ssh/known_hosts/prompt.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "lib/app.h"

namespace zolvet::ssh {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using ReplyChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One waiter's one-shot reply: an answer, or closed when its question ends
// without one. A thread waits on the condition variable, a coroutine on the
// channel.
struct Reply {
    std::mutex mu;  // guards answer and closed
    std::condition_variable cv;
    std::optional<bool> answer;
    bool closed = false;
    // Null for a thread. A coroutine sets it before join_question publishes the Reply, after which
    // another thread may read it without the lock.
    std::shared_ptr<ReplyChannel> channel;

    void send(bool value) {
        {
            std::lock_guard<std::mutex> lock(mu);
            answer = value;
        }
        cv.notify_all();
        // The message carries no answer and only wakes the coroutine; finish_wait reads the result
        // under mu.
        if (channel) channel->try_send(boost::system::error_code{});
    }
    void close() {
        {
            std::lock_guard<std::mutex> lock(mu);
            closed = true;
        }
        cv.notify_all();
        if (channel) channel->try_send(boost::system::error_code{});
    }
};

struct PendingPrompt {
    std::string key;
    std::vector<std::shared_ptr<Reply>> waiters;
};

std::mutex g_prompts_mu;  // guards g_prompts
std::map<std::uint64_t, PendingPrompt> g_prompts;
std::atomic<std::uint64_t> g_next_request_id{1};

// Joins the open question of the same host, port and key, or opens one
// (emitting "ssh:host_key_prompt"); answers its request id.
std::uint64_t join_question(lib::App& app, std::string_view host, std::uint16_t port, std::string_view key_type,
                            std::string_view fingerprint, const std::shared_ptr<Reply>& reply) {
    // The fingerprint is part of the key, so a second, different key from example.com:22 opens its
    // own question instead of sharing the first one's answer.
    std::string key = fmt::format("{}:{}|{}|{}", host, port, key_type, fingerprint);
    std::uint64_t request_id = 0;
    bool is_new = true;
    {
        std::lock_guard<std::mutex> lock(g_prompts_mu);
        for (auto& [id, prompt] : g_prompts) {
            if (prompt.key == key) {
                prompt.waiters.push_back(reply);
                request_id = id;
                is_new = false;
                break;
            }
        }
        // Search and insertion share one lock, or two checks arriving together could both open a
        // question. The entry is in place before the event goes out, so a quick answer finds it.
        if (is_new) {
            request_id = g_next_request_id.fetch_add(1);
            g_prompts.emplace(request_id, PendingPrompt{key, {reply}});
        }
    }
    if (is_new) {
        Json payload = Json::object();
        payload["requestId"] = request_id;
        payload["host"] = host;
        payload["port"] = port;
        payload["keyType"] = key_type;
        payload["fingerprint"] = fingerprint;
        payload["timeoutSecs"] = kPromptTimeout.count();
        app.emit("ssh:host_key_prompt", payload);
    }
    return request_id;
}

// After the wait: true when accepted; a time-out ends the question for
// everyone who joined it; "ssh:host_key_prompt_closed" otherwise.
bool finish_wait(lib::App& app, std::uint64_t request_id, Reply& reply) {
    bool accepted = false;
    bool timed_out = false;
    {
        std::lock_guard<std::mutex> lock(reply.mu);
        accepted = reply.answer.value_or(false);
        // A closed Reply is no time-out of its own: whoever closed it had already removed the
        // question.
        timed_out = !reply.answer && !reply.closed;
    }
    if (accepted) return true;
    if (timed_out) {
        // The first deadline ends the question for everyone who joined it.
        std::optional<PendingPrompt> removed;
        {
            std::lock_guard<std::mutex> lock(g_prompts_mu);
            auto it = g_prompts.find(request_id);
            if (it != g_prompts.end()) {
                removed = std::move(it->second);
                g_prompts.erase(it);
            }
        }
        if (removed) {
            for (auto& waiter : removed->waiters) waiter->close();
        }
    }
    // Runs once per waiter, so three waiters on one refused question emit the same requestId three
    // times.
    Json closed = Json::object();
    closed["requestId"] = request_id;
    app.emit("ssh:host_key_prompt_closed", closed);
    return false;
}

}  // namespace

bool host_key_prompt(lib::App& app, std::string_view host, std::uint16_t port, std::string_view key_type,
                     std::string_view fingerprint, std::chrono::milliseconds timeout) {
    auto reply = std::make_shared<Reply>();
    std::uint64_t request_id = join_question(app, host, port, key_type, fingerprint, reply);
    {
        std::unique_lock<std::mutex> lock(reply->mu);
        // The predicate catches an answer that came before the wait began, and ignores spurious
        // wake-ups.
        reply->cv.wait_for(lock, timeout, [&] { return reply->answer.has_value() || reply->closed; });
    }
    return finish_wait(app, request_id, *reply);
}

asio::awaitable<bool> host_key_prompt_async(lib::App& app, std::string host, std::uint16_t port, std::string key_type,
                                            std::string fingerprint, std::chrono::milliseconds timeout) {
    auto executor = co_await asio::this_coro::executor;
    auto reply = std::make_shared<Reply>();
    // Room for the one message, so the answer never waits for this coroutine.
    reply->channel = std::make_shared<ReplyChannel>(executor, 1);
    std::uint64_t request_id = join_question(app, host, port, key_type, fingerprint, reply);
    // The time-out runs from this waiter's own join. With 90 s each and joins at 0 s and 60 s, the
    // first deadline ends both, so the second waits just 30 s.
    asio::steady_timer timer(executor, timeout);
    // Whichever finishes first cancels the other. as_tuple turns that cancellation into a value
    // instead of an exception, and the result is dropped because the Reply's state decides.
    co_await (reply->channel->async_receive(asio::as_tuple(asio::use_awaitable)) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return finish_wait(app, request_id, *reply);
}

bool answer_host_key_prompt(std::uint64_t request_id, bool accept) {
    std::optional<PendingPrompt> taken;
    {
        std::lock_guard<std::mutex> lock(g_prompts_mu);
        auto it = g_prompts.find(request_id);
        if (it == g_prompts.end()) return false;
        // Taken and erased under the lock of the lookup, so a second answer to the same id finds
        // nothing and gets false.
        taken = std::move(it->second);
        g_prompts.erase(it);
    }
    for (auto& waiter : taken->waiters) waiter->send(accept);
    return true;
}

}  // namespace zolvet::ssh
