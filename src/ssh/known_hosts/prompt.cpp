#include "ssh/known_hosts/prompt.h"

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
namespace {

// One waiter's one-shot reply: an answer, or closed when its question ends
// without one.
struct Reply {
    std::mutex mu;  // guards answer and closed
    std::condition_variable cv;
    std::optional<bool> answer;
    bool closed = false;

    void send(bool value) {
        {
            std::lock_guard<std::mutex> lock(mu);
            answer = value;
        }
        cv.notify_all();
    }
    void close() {
        {
            std::lock_guard<std::mutex> lock(mu);
            closed = true;
        }
        cv.notify_all();
    }
};

struct PendingPrompt {
    std::string key;
    std::vector<std::shared_ptr<Reply>> waiters;
};

std::mutex g_prompts_mu;  // guards g_prompts
std::map<std::uint64_t, PendingPrompt> g_prompts;
std::atomic<std::uint64_t> g_next_request_id{1};

}  // namespace

bool host_key_prompt(lib::App& app, std::string_view host, std::uint16_t port, std::string_view key_type,
                     std::string_view fingerprint, std::chrono::milliseconds timeout) {
    std::string key = fmt::format("{}:{}|{}|{}", host, port, key_type, fingerprint);
    auto reply = std::make_shared<Reply>();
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
    bool accepted = false;
    bool timed_out = false;
    {
        std::unique_lock<std::mutex> lock(reply->mu);
        timed_out = !reply->cv.wait_for(lock, timeout, [&] { return reply->answer.has_value() || reply->closed; });
        accepted = reply->answer.value_or(false);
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
    Json closed = Json::object();
    closed["requestId"] = request_id;
    app.emit("ssh:host_key_prompt_closed", closed);
    return false;
}

bool answer_host_key_prompt(std::uint64_t request_id, bool accept) {
    std::optional<PendingPrompt> taken;
    {
        std::lock_guard<std::mutex> lock(g_prompts_mu);
        auto it = g_prompts.find(request_id);
        if (it == g_prompts.end()) return false;
        taken = std::move(it->second);
        g_prompts.erase(it);
    }
    for (auto& waiter : taken->waiters) waiter->send(accept);
    return true;
}

}  // namespace zolvet::ssh
