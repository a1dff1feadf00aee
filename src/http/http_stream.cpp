#include "http/http_stream.h"

#include <atomic>
#include <map>
#include <mutex>

#include "core/error.h"
#include "core/json.h"
#include "core/poison.h"
#include "core/utf8.h"
#include "http/transfer.h"
#include "http/utf8_text.h"
#include "lib/app.h"

namespace zolvet::http {
namespace {

// What the registry holds of one running stream. Events are emitted under
// mu_, and cancel() takes mu_ too, so once cancel() returns the stream emits
// nothing more.
class StreamControl {
public:
    explicit StreamControl(Transfer* transfer) : transfer_(transfer) {}

    void cancel() {
        std::lock_guard<std::mutex> lock(mu_);
        cancelled_.store(true);
        if (transfer_) transfer_->wake();
    }

    // False when the stream was cancelled (nothing emitted).
    bool emit(lib::App& app, const std::string& name, const Json& payload) {
        std::lock_guard<std::mutex> lock(mu_);
        if (cancelled_.load()) return false;
        app.emit(name, payload);
        return true;
    }

    // The pump lets go of its transfer before dropping it.
    void release_transfer() {
        std::lock_guard<std::mutex> lock(mu_);
        transfer_ = nullptr;
    }

    const std::atomic<bool>& cancelled() const { return cancelled_; }

private:
    std::mutex mu_;  // guards transfer_ and orders emission against cancel()
    std::atomic<bool> cancelled_{false};
    Transfer* transfer_;
};

using Registry = std::map<std::string, std::shared_ptr<StreamControl>, std::less<>>;

Poisonable<Registry>& http_stream_registry() {
    static Poisonable<Registry> registry("http stream registry poisoned");
    return registry;
}

// Removes the entry of `id` if it is still this stream's (a newer stream
// may have taken the id over).
void unregister_http_stream(const std::string& id, const std::shared_ptr<StreamControl>& control) {
    try {
        auto registry = http_stream_registry().lock();
        auto it = registry->find(id);
        if (it != registry->end() && it->second == control) registry->erase(it);
    } catch (const Error&) {
        // A poisoned registry keeps its entries; nothing else can be done here.
    }
}

struct EventNames {
    std::string chunk;
    std::string done;
    std::string error;
};

void run_http_stream(lib::App& app, const EventNames& names, const std::string& id,
                     const std::shared_ptr<StreamControl>& control, const std::shared_ptr<Exchange>& exchange) {
    std::string pending;  // bytes of a character not complete yet
    auto sink = [&](std::string_view piece) {
        pending.append(piece);
        std::string text;
        pending.erase(0, utf8_decode_available(pending, text));
        if (!text.empty()) return control->emit(app, names.chunk, text);
        return !control->cancelled().load();
    };
    // However the pump ends, cancel() must not reach the transfer afterwards.
    struct Release {
        StreamControl& control;
        ~Release() { control.release_transfer(); }
    } release{*control};
    // The entry goes before the last event, so an interface that saw "done"
    // or "error" finds the stream gone when it cancels.
    try {
        BodyEnd end = exchange->transfer->read_body(sink, std::nullopt, &control->cancelled());
        if (end == BodyEnd::Complete) {
            unregister_http_stream(id, control);
            if (!pending.empty()) control->emit(app, names.chunk, utf8_lossy(pending));
            control->emit(app, names.done, nullptr);
        }
    } catch (const Error& e) {
        unregister_http_stream(id, control);
        control->emit(app, names.error, e.text());
    }
}

}  // namespace

bool is_event_stream_content_type(std::string_view content_type) {
    content_type = content_type.substr(0, content_type.find(';'));
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!content_type.empty() && space(content_type.front())) content_type.remove_prefix(1);
    while (!content_type.empty() && space(content_type.back())) content_type.remove_suffix(1);
    constexpr std::string_view kEventStream = "text/event-stream";
    if (content_type.size() != kEventStream.size()) return false;
    for (std::size_t i = 0; i < kEventStream.size(); ++i) {
        char c = content_type[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kEventStream[i]) return false;
    }
    return true;
}

void start_http_stream(lib::App& app, const std::string& id, std::shared_ptr<Exchange> exchange) {
    auto names = std::make_shared<EventNames>(
        EventNames{"http-stream-chunk-" + id, "http-stream-done-" + id, "http-stream-error-" + id});
    auto control = std::make_shared<StreamControl>(exchange->transfer.get());
    std::shared_ptr<StreamControl> older;
    try {
        auto registry = http_stream_registry().lock();
        older = std::exchange((*registry)[id], control);
        // The newer stream takes the id over; the older one emits nothing
        // more, not even before the newer one's first event.
        if (older) older->cancel();
        app.runtime().spawn_blocking([&app, names, id, control, exchange = std::move(exchange)] {
            run_http_stream(app, *names, id, control, exchange);
        });
    } catch (const Error&) {
        // Unusable registry: the response is dropped with its connection.
    }
}

bool http_stream_cancel(std::string_view id) {
    std::shared_ptr<StreamControl> control;
    try {
        auto registry = http_stream_registry().lock();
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

void cancel_all_http_streams() {
    Registry streams;
    {
        auto registry = http_stream_registry().lock_ignoring_poison();
        streams.swap(*registry);
    }
    for (auto& [id, control] : streams) control->cancel();
}

}  // namespace zolvet::http
