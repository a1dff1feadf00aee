#include "net/http/http_stream.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <mutex>

#include "core/await_room.h"
#include "core/error.h"
#include "core/json.h"
#include "core/poison.h"
#include "core/utf8.h"
#include "lib/app.h"
#include "net/http/stream_control.h"
#include "net/http/transfer.h"
#include "net/http/utf8_text.h"

namespace zolvet::http {
namespace {

Poisonable<StreamRegistry>& http_stream_registry() {
    static Poisonable<StreamRegistry> registry("http stream registry poisoned");
    return registry;
}

struct EventNames {
    std::string chunk;
    std::string done;
    std::string error;
};

// One stream: a coroutine that waits for the next pieces of the body without
// holding a thread, and forwards them as text.
boost::asio::awaitable<void> run_http_stream(lib::App& app, std::shared_ptr<EventNames> names, std::string id,
                                             std::shared_ptr<StreamControl> control) {
    // However the stream ends, its transfer goes with it.
    struct Release {
        StreamControl& control;
        ~Release() {
            if (auto transfer = control.transfer()) transfer->cancel();
            control.release_transfer();
        }
    } release{*control};
    // Queued rather than run inside the sender: the call's answer goes out
    // first, as the interface expects the head before the stream's events.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    std::shared_ptr<Transfer> transfer = control->transfer();
    if (!transfer) co_return;
    std::string pending;  // bytes of a character not complete yet
    // The entry goes before the last event, so an interface that saw "done"
    // or "error" finds the stream gone when it cancels.
    try {
        for (;;) {
            BodyRead got = co_await transfer->read(std::nullopt);
            if (got.cancelled) co_return;
            for (const auto& piece : got.pieces) {
                pending.append(piece);
                std::string text;
                pending.erase(0, utf8_decode_available(pending, text));
                if (!text.empty() && !control->emit(app, names->chunk, text)) co_return;
            }
            if (got.end) break;
            // The server sets the pace: while the interface's reader is
            // behind, the transfer stays paused.
            if (!app.emitter().has_room()) co_await await_room(app.emitter());
        }
        unregister_stream(http_stream_registry(), id, control);
        if (!pending.empty()) control->emit(app, names->chunk, utf8_lossy(pending));
        control->emit(app, names->done, nullptr);
    } catch (const Error& e) {
        unregister_stream(http_stream_registry(), id, control);
        control->emit(app, names->error, e.text());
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

void start_http_stream(lib::App& app, const std::string& id, std::shared_ptr<Transfer> transfer) {
    auto names = std::make_shared<EventNames>(
        EventNames{"http-stream-chunk-" + id, "http-stream-done-" + id, "http-stream-error-" + id});
    auto control = std::make_shared<StreamControl>(transfer);
    std::shared_ptr<StreamControl> older;
    try {
        auto registry = http_stream_registry().lock();
        older = std::exchange((*registry)[id], control);
        // The newer stream takes the id over; the older one emits nothing
        // more, not even before the newer one's first event.
        if (older) older->cancel();
    } catch (const Error&) {
        // Unusable registry: the response is dropped with its connection.
        transfer->cancel();
        return;
    }
    // Started after the lock is released: on a worker thread the coroutine
    // may run at once, up to its first wait, and it takes the lock itself
    // when the body is already complete.
    app.runtime().spawn_coroutine(run_http_stream(app, names, id, control));
}

bool http_stream_cancel(std::string_view id) {
    return cancel_stream(http_stream_registry(), id);
}

void cancel_all_http_streams() {
    StreamRegistry streams;
    {
        auto registry = http_stream_registry().lock_ignoring_poison();
        streams.swap(*registry);
    }
    for (auto& [id, control] : streams) control->cancel();
}

}  // namespace zolvet::http
