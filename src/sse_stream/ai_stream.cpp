#include "sse_stream/ai_stream.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/error.h"
#include "core/poison.h"
#include "http/ai_key_ref.h"
#include "http/transfer.h"
#include "lib/app.h"
#include "sse_stream/charset.h"
#include "sse_stream/data_lines.h"

namespace zolvet::sse_stream {
namespace {

constexpr std::chrono::seconds kConnectTimeout{30};
// A stream has no overall limit; "none" is carried out as 30 days.
constexpr std::chrono::milliseconds kNoLimit = std::chrono::hours(24 * 30);

// What the registry holds of one running stream. Events are emitted under
// mu_, and cancel() takes mu_ too, so once cancel() returns the stream emits
// nothing more.
class StreamControl {
public:
    explicit StreamControl(http::Transfer* transfer) : transfer_(transfer) {}

    void cancel() {
        std::lock_guard<std::mutex> lock(mu_);
        cancelled_.store(true);
        if (transfer_) transfer_->wake();
    }

    void emit(lib::App& app, const std::string& name, const Json& payload) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!cancelled_.load()) app.emit(name, payload);
    }

    void release_transfer() {
        std::lock_guard<std::mutex> lock(mu_);
        transfer_ = nullptr;
    }

    const std::atomic<bool>& cancelled() const { return cancelled_; }

private:
    std::mutex mu_;  // guards transfer_ and orders emission against cancel()
    std::atomic<bool> cancelled_{false};
    http::Transfer* transfer_;
};

using Registry = std::map<std::string, std::shared_ptr<StreamControl>, std::less<>>;

Poisonable<Registry>& ai_stream_registry() {
    static Poisonable<Registry> registry("ai stream registry poisoned");
    return registry;
}

// Only while the entry is still this stream's: a newer stream under the same
// id keeps its entry, so it stays cancellable.
void unregister_ai_stream(const std::string& id, const std::shared_ptr<StreamControl>& control) {
    try {
        auto registry = ai_stream_registry().lock();
        auto it = registry->find(id);
        if (it != registry->end() && it->second == control) registry->erase(it);
    } catch (const Error&) {
        // A poisoned registry keeps its entries.
    }
}

// Every pump that runs, registered or not (an older stream under a reused id
// runs on unregistered): the exit step stops them all.
struct RunningStreams {
    std::mutex mu;  // guards all
    std::map<StreamControl*, std::shared_ptr<StreamControl>> all;
};

RunningStreams& running_streams() {
    static RunningStreams running;
    return running;
}

struct EventNames {
    std::string chunk;
    std::string done;
    std::string error;
};

void run_sse_stream(lib::App& app, const EventNames& names, const std::string& id,
                    const std::shared_ptr<StreamControl>& control, const std::shared_ptr<http::Exchange>& exchange) {
    DataLineReader reader;
    auto emit_data = [&](const std::string& data) { control->emit(app, names.chunk, data); };
    auto sink = [&](std::string_view piece) {
        reader.feed(piece, emit_data);
        return !control->cancelled().load();
    };
    // However the pump ends, cancel() must not reach the transfer afterwards.
    struct Release {
        StreamControl& control;
        ~Release() {
            control.release_transfer();
            auto& running = running_streams();
            std::lock_guard<std::mutex> lock(running.mu);
            running.all.erase(&control);
        }
    } release{*control};
    try {
        http::BodyEnd end = exchange->transfer->read_body(sink, std::nullopt, &control->cancelled());
        if (end == http::BodyEnd::Complete) {
            reader.finish(emit_data);
            // The entry goes before the last event, so an interface that saw
            // "done" finds the stream gone when it cancels.
            unregister_ai_stream(id, control);
            control->emit(app, names.done, nullptr);
        }
    } catch (const Error& e) {
        unregister_ai_stream(id, control);
        control->emit(app, names.error, e.text());
    }
}

std::string header_value(const http::ResponseHead& head, std::string_view name) {
    for (const auto& [field, value] : head.fields) {
        if (field == name) return value;
    }
    return {};
}

// The provider's own words for a refusal: `error.message` of a JSON body,
// else the whole text.
std::string refusal_message(const std::string& text) {
    auto json = try_parse_strict(text);
    if (json && json->is_object()) {
        auto error = json->find("error");
        if (error != json->end() && error->is_object()) {
            auto message = error->find("message");
            if (message != error->end() && message->is_string()) return message->get<std::string>();
        }
    }
    return text;
}

// Sends the request; answers the exchange once a success status arrived.
// Runs on the blocking pool.
std::shared_ptr<http::Exchange> open_stream(const std::string& url, const HeaderList& headers, const Json& body,
                                            bool carries_key) {
    http::HttpClient client;
    client.connect_timeout = kConnectTimeout;
    client.decompress = false;
    // A key meant for one provider's host must not follow a redirect elsewhere.
    if (carries_key) client.redirects = http::RedirectMode::None;
    auto exchange = std::make_shared<http::Exchange>(std::move(client));

    http::OutgoingRequest out;
    out.method = "POST";
    out.url = url;
    out.headers.emplace_back("Content-Type", "application/json");
    out.headers.insert(out.headers.end(), headers.begin(), headers.end());
    out.body = to_compact(body);
    const http::ResponseHead* head = nullptr;
    try {
        exchange->transfer =
            std::make_unique<http::Transfer>(exchange->client, std::move(out), http::Clock::now(), kNoLimit);
        head = &exchange->transfer->send(std::nullopt);
    } catch (const Error& e) {
        throw Error("Network error: " + e.text());
    }
    if (head->status >= 200 && head->status <= 299) return exchange;

    std::string raw;
    try {
        exchange->transfer->read_body(
            [&raw](std::string_view piece) {
                raw.append(piece);
                return true;
            },
            std::nullopt);
    } catch (const Error&) {
        raw.clear();  // an unreadable body counts as empty
    }
    std::string text = decode_text(raw, charset_parameter(header_value(*head, "content-type")));
    throw Error(fmt::format("{} \u2013 {}", head->status, refusal_message(text)));
}

}  // namespace

boost::asio::awaitable<Json> ai_stream_start(lib::App& app, std::string stream_id, std::string url,
                                             HeaderList headers, Json body) {
    if (stream_id.empty()) throw Error("stream_id is required");
    const bool carries_key = co_await http::resolve_ai_key_refs(app, url, headers);
    auto exchange = co_await app.runtime().blocking(
        "ai_stream_start", [&] { return open_stream(url, headers, body, carries_key); });

    auto names = std::make_shared<EventNames>(EventNames{"ai-stream-chunk-" + stream_id, "ai-stream-done-" + stream_id,
                                                         "ai-stream-error-" + stream_id});
    auto control = std::make_shared<StreamControl>(exchange->transfer.get());
    auto pump = [&app, names, id = stream_id, control, exchange] { run_sse_stream(app, *names, id, control, exchange); };
    {
        auto& running = running_streams();
        std::lock_guard<std::mutex> lock(running.mu);
        running.all.emplace(control.get(), control);
    }
    try {
        auto registry = ai_stream_registry().lock();
        // An older stream under this id runs on to its end, uncancellable.
        (*registry)[stream_id] = control;
        app.runtime().spawn_blocking(std::move(pump));
    } catch (const Error&) {
        // Unusable registry: the stream runs, but nothing can cancel it.
        app.runtime().spawn_blocking(std::move(pump));
    }
    co_return nullptr;
}

bool ai_stream_cancel(std::string_view id) {
    std::shared_ptr<StreamControl> control;
    try {
        auto registry = ai_stream_registry().lock();
        auto it = registry->find(id);
        if (it == registry->end()) return false;
        control = std::move(it->second);
        registry->erase(it);
    } catch (const Error&) {
        return false;
    }
    control->cancel();
    return true;
}

void cancel_all_ai_streams() {
    {
        auto registry = ai_stream_registry().lock_ignoring_poison();
        registry->clear();
    }
    std::vector<std::shared_ptr<StreamControl>> streams;
    {
        auto& running = running_streams();
        std::lock_guard<std::mutex> lock(running.mu);
        for (auto& [key, control] : running.all) streams.push_back(control);
    }
    for (auto& control : streams) control->cancel();
}

}  // namespace zolvet::sse_stream
