#include "net/sse/ai_stream.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/await_room.h"
#include "core/error.h"
#include "core/poison.h"
#include "lib/app.h"
#include "net/http/ai_key_ref.h"
#include "net/http/charset.h"
#include "net/http/stream_control.h"
#include "net/http/transfer.h"
#include "net/http/transfer_loop.h"
#include "net/http/whole_body.h"
#include "net/sse/data_lines.h"

namespace zolvet::sse_stream {
namespace {

using http::StreamControl;

constexpr std::chrono::seconds kConnectTimeout{30};
constexpr std::size_t kMaxRefusalBytes = 1 << 20;
// A stream has no overall limit; "none" is carried out as 30 days.
constexpr std::chrono::milliseconds kNoLimit = std::chrono::hours(24 * 30);

Poisonable<http::StreamRegistry>& ai_stream_registry() {
    static Poisonable<http::StreamRegistry> registry("ai stream registry poisoned");
    return registry;
}

// Every stream that runs, registered or not (an older stream under a reused
// id runs on unregistered): the exit step stops them all.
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

// One stream: a coroutine that waits for the next pieces of the body without
// holding a thread and forwards the content of every "data:" line.
boost::asio::awaitable<void> run_sse_stream(lib::App& app, std::shared_ptr<EventNames> names, std::string id,
                                            std::shared_ptr<StreamControl> control) {
    // However the stream ends, its transfer goes with it.
    struct Release {
        std::shared_ptr<StreamControl> control;
        ~Release() {
            if (auto transfer = control->transfer()) transfer->cancel();
            control->release_transfer();
            auto& running = running_streams();
            std::lock_guard<std::mutex> lock(running.mu);
            running.all.erase(control.get());
        }
    } release{control};
    // Queued rather than run inside the command: its answer goes out before
    // the stream's first event.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    std::shared_ptr<http::Transfer> transfer = control->transfer();
    if (!transfer) co_return;
    DataLineReader reader;
    bool cancelled = false;
    auto emit_data = [&](const std::string& data) {
        if (!cancelled && !control->emit(app, names->chunk, data)) cancelled = true;
    };
    // The entry goes before the last event, so an interface that saw "done"
    // or "error" finds the stream gone when it cancels.
    try {
        for (;;) {
            http::BodyRead got = co_await transfer->read(std::nullopt);
            if (got.cancelled) co_return;
            for (const auto& piece : got.pieces) reader.feed(piece, emit_data);
            if (cancelled) co_return;
            if (got.end) break;
            // The server sets the pace: while the interface's reader is
            // behind, the transfer stays paused.
            if (!app.emitter().has_room()) co_await await_room(app.emitter());
        }
        reader.finish(emit_data);
        http::unregister_stream(ai_stream_registry(), id, control);
        control->emit(app, names->done, nullptr);
    } catch (const Error& e) {
        http::unregister_stream(ai_stream_registry(), id, control);
        control->emit(app, names->error, e.text());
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

}  // namespace

boost::asio::awaitable<Json> ai_stream_start(lib::App& app, std::string stream_id, std::string url,
                                             HeaderList headers, Json body) {
    if (stream_id.empty()) throw Error("stream_id is required");
    // The headers come from a name-keyed map, so the round trip keeps them as they were.
    std::map<std::string, std::string> header_map(headers.begin(), headers.end());
    std::vector<std::string> keyed_headers = co_await http::resolve_ai_key_refs(app, url, header_map);
    const bool carries_key = !keyed_headers.empty();
    headers.assign(header_map.begin(), header_map.end());
    auto loop = app.state<http::TransferLoop>();
    if (!loop) throw Error("ai_stream_start task failed: the transfer loop is not running");

    http::HttpClient client;
    client.connect_timeout = kConnectTimeout;
    client.decompress = false;
    // A key meant for one provider's host must not follow a redirect elsewhere.
    if (carries_key) client.redirects = http::RedirectMode::None;
    http::OutgoingRequest out;
    out.method = "POST";
    out.url = std::move(url);
    out.headers.emplace_back("Content-Type", "application/json");
    out.headers.insert(out.headers.end(), headers.begin(), headers.end());
    out.body = to_compact(body);

    http::TransferGuard guard;
    http::ResponseHead head;
    try {
        guard.transfer =
            http::Transfer::create(*loop, std::move(client), std::move(out), http::Clock::now(), kNoLimit);
        head = co_await guard.transfer->send(std::nullopt);
    } catch (const Error& e) {
        throw Error("Network error: " + e.text());
    }

    if (head.status < 200 || head.status > 299) {
        std::string raw;
        try {
            // A refusal's text is shown cut short anyway: what passes the
            // bound is not kept.
            raw = std::move((co_await http::read_whole_body(*guard.transfer, kMaxRefusalBytes)).bytes);
        } catch (const Error&) {
            raw.clear();  // an unreadable body counts as empty
        }
        std::string text = http::decode_body_text(raw, header_value(head, "content-type"));
        throw Error(fmt::format("{} \u2013 {}", head.status, refusal_message(text)));
    }

    auto names = std::make_shared<EventNames>(EventNames{"ai-stream-chunk-" + stream_id, "ai-stream-done-" + stream_id,
                                                         "ai-stream-error-" + stream_id});
    auto control = std::make_shared<StreamControl>(std::move(guard.transfer));
    {
        auto& running = running_streams();
        std::lock_guard<std::mutex> lock(running.mu);
        running.all.emplace(control.get(), control);
    }
    try {
        auto registry = ai_stream_registry().lock();
        // An older stream under this id runs on to its end, uncancellable.
        (*registry)[stream_id] = control;
    } catch (const Error&) {
        // Unusable registry: the stream runs, but nothing can cancel it.
    }
    app.runtime().spawn_coroutine(run_sse_stream(app, names, stream_id, control));
    co_return nullptr;
}

bool ai_stream_cancel(std::string_view id) {
    return http::cancel_stream(ai_stream_registry(), id);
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
