#include "lib/dispatcher.h"

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "core/log.h"
#include "lib/app.h"
#include "lib/ordered_calls.h"

namespace zolvet::lib {
namespace {

constexpr std::string_view kClosing = "the program is closing";

// Called inside a catch block: the answer to a body that threw, an Error's
// own text or "<name> task failed: <what>". Once the program is closing,
// the exit step cancelled the body's wait: whatever it failed with, the
// answer says so (in the subsystem's own words when it has them).
Json failure_answer(std::string_view name, const Runtime& runtime) {
    try {
        throw;
    } catch (const Error& e) {
        if (runtime.closing() && !e.text().ends_with(kClosing)) return task_failed(name, kClosing);
        return e.text();
    } catch (const std::exception& e) {
        return task_failed(name, runtime.closing() ? kClosing : std::string_view(e.what()));
    } catch (...) {
        return task_failed(name, runtime.closing() ? kClosing : "unknown error");
    }
}

}  // namespace

void run_handler(App& app, const PlainBody& body, Call& call) {
    bool ok = false;
    Json value;
    try {
        Invocation invocation(app, call);
        value = body(invocation);
        ok = true;
    } catch (...) {
        // A handler's outermost frame: the call must still be answered.
        value = failure_answer(call.name, app.runtime());
    }
    if (call.reply) call.reply(ok, std::move(value));
}

boost::asio::awaitable<void> run_coroutine(App& app, const CoroutineBody& body, Call call) {
    bool ok = false;
    Json value;
    try {
        Invocation invocation(app, call);
        value = co_await body(invocation);
        ok = true;
    } catch (...) {
        // A handler's outermost frame: the call must still be answered.
        value = failure_answer(call.name, app.runtime());
    }
    if (call.reply) call.reply(ok, std::move(value));
}

boost::asio::awaitable<void> run_coroutine(App& app, const RawCoroutineBody& body, Call call) {
    std::optional<RawJson> answer;
    Json failure;
    try {
        Invocation invocation(app, call);
        answer = co_await body(invocation);
    } catch (...) {
        // A handler's outermost frame: the call must still be answered.
        failure = failure_answer(call.name, app.runtime());
    }
    if (!answer) {
        if (call.reply) call.reply(false, std::move(failure));
    } else if (call.reply_json_text) {
        call.reply_json_text(std::move(answer->text));
    } else if (call.reply) {
        std::optional<Json> value = try_parse_strict(answer->text);
        if (value) call.reply(true, std::move(*value));
        else call.reply(false, task_failed(call.name, "answer is not valid JSON"));
    }
}

CoroutineBody on_blocking_pool(PlainBody body) {
    // The registry keeps this function object for the program's lifetime,
    // so the coroutine may refer to its captured body.
    return [body = std::move(body)](Invocation& in) -> boost::asio::awaitable<Json> {
        co_return co_await in.app().runtime().blocking(in.name(), [&] { return body(in); });
    };
}

Handler homed_on(CoroutineBody body, HomeFn home) {
    Handler handler;
    handler.coroutine = std::move(body);
    handler.home = std::move(home);
    return handler;
}

namespace {

// The lanes of one application, made on its first ordered call. An
// application lives as long as the program (tests make a few), so its lanes
// are never given back.
OrderedCalls& ordered_calls_of(App& app) {
    static std::mutex mu;
    static std::map<App*, std::unique_ptr<OrderedCalls>> lanes;
    std::lock_guard<std::mutex> lock(mu);
    auto& slot = lanes[&app];
    if (!slot) slot = std::make_unique<OrderedCalls>();
    return *slot;
}

// An ordered call waits for its turn on its lane (its place was taken when
// it was dispatched), then runs as it would have, holding the lane until it
// is answered. A call cancelled while it waits (the program closing) is
// answered like any other body that failed.
boost::asio::awaitable<void> run_in_turn(App& app, const Handler& handler, Call call, AsyncLock::Place place) {
    AsyncLock::Guard turn;
    try {
        turn = co_await place.wait();
    } catch (...) {
        Json value = failure_answer(call.name, app.runtime());
        if (call.reply) call.reply(false, std::move(value));
        co_return;
    }
    if (handler.coroutine) {
        co_await run_coroutine(app, handler.coroutine, std::move(call));
    } else if (handler.raw_coroutine) {
        co_await run_coroutine(app, handler.raw_coroutine, std::move(call));
    } else {
        run_handler(app, handler.plain, call);
    }
}

void run(App& app, const Handler& handler, Mode mode, Call call) {
    if (mode == Mode::Sync) {
        run_handler(app, handler.plain, call);
        return;
    }
    if (OrderedState state = ordered_state_of(call.name, call.args); state != OrderedState::None) {
        AsyncLock::Place place = ordered_calls_of(app).lane(state).reserve(app.runtime().worker_executor());
        if (handler.coroutine && handler.home) {
            if (auto home = handler.home(app)) {
                app.runtime().spawn_coroutine_on(std::move(home),
                                                 run_in_turn(app, handler, std::move(call), std::move(place)));
                return;
            }
        }
        app.runtime().spawn_coroutine(run_in_turn(app, handler, std::move(call), std::move(place)));
        return;
    }
    // The call moves into the task; nothing waits for it or cancels it.
    if (handler.coroutine && handler.home) {
        if (auto home = handler.home(app)) {
            app.runtime().spawn_coroutine_on(std::move(home), run_coroutine(app, handler.coroutine, std::move(call)));
            return;
        }
    }
    if (handler.coroutine) {
        app.runtime().spawn_coroutine(run_coroutine(app, handler.coroutine, std::move(call)));
        return;
    }
    if (handler.raw_coroutine) {
        app.runtime().spawn_coroutine(run_coroutine(app, handler.raw_coroutine, std::move(call)));
        return;
    }
    app.runtime().spawn([&app, &handler, call = std::move(call)]() mutable { run_handler(app, handler.plain, call); });
}

}  // namespace

const Json* Invocation::lookup(std::string_view key) const {
    if (call_.bytes_payload) {
        throw ArgumentError(fmt::format(
            "invalid args `{}` for command `{}`: command {} expected a value for key {} but the IPC call used a bytes payload",
            key, call_.name, call_.name, key));
    }
    if (!call_.args.is_object()) return nullptr;
    auto it = call_.args.find(key);
    return it == call_.args.end() ? nullptr : &*it;
}

void Invocation::missing(std::string_view key) const {
    throw ArgumentError(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                                    call_.name, call_.name, key));
}

void Invocation::wipe_source(std::string_view key) const {
    auto it = call_.args.find(key);
    if (it != call_.args.end()) wipe_json_string(*it);
}

void Invocation::undecodable(std::string_view key, std::string_view why) const {
    throw ArgumentError(fmt::format("invalid args `{}` for command `{}`: {}", key, call_.name, why));
}

const std::string& Invocation::window(std::string_view) const {
    if (call_.window_label.empty()) throw ArgumentError("current webview is not a WebviewWindow");
    return call_.window_label;
}

void CommandRegistry::bind(std::string_view name, Handler handler) {
    auto index = find_command(name);
    if (!index) throw std::logic_error(fmt::format("command {} is not in the command table", name));
    if (handlers_[*index]) throw std::logic_error(fmt::format("command {} is bound twice", name));
    if ((handler.coroutine || handler.raw_coroutine) && command_table()[*index].mode == Mode::Sync) {
        throw std::logic_error(fmt::format("command {} is synchronous and cannot wait", name));
    }
    handlers_[*index] = std::make_unique<Handler>(std::move(handler));
}

const Handler* CommandRegistry::handler(std::size_t index) const {
    return index < handlers_.size() ? handlers_[index].get() : nullptr;
}

bool CommandRegistry::is_bound(std::string_view name) const {
    auto index = find_command(name);
    return index && handlers_[*index];
}

void CommandRegistry::bind_for_test(std::string_view name, Mode mode, Handler handler) {
    if ((handler.coroutine || handler.raw_coroutine) && mode == Mode::Sync) {
        throw std::logic_error(fmt::format("command {} is synchronous and cannot wait", name));
    }
    test_entries_.push_back({std::string(name), mode, std::move(handler)});
}

const Handler* CommandRegistry::test_handler(std::string_view name, Mode* mode) const {
    for (const auto& e : test_entries_) {
        if (e.name == name) {
            *mode = e.mode;
            return &e.handler;
        }
    }
    return nullptr;
}

std::optional<Mode> bound_mode(App& app, std::string_view name) {
    if (auto index = find_command(name)) {
        if (!app.commands().handler(*index)) return std::nullopt;
        return command_table()[*index].mode;
    }
    Mode mode;
    if (app.commands().test_handler(name, &mode)) return mode;
    return std::nullopt;
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

bool dispatch_command(App& app, Call call) {
    CommandRegistry& commands = app.commands();
    if (auto index = find_command(call.name)) {
        if (const Handler* h = commands.handler(*index)) {
            app.open_calls().track(call);
            run(app, *h, command_table()[*index].mode, std::move(call));
            return true;
        }
        return false;
    }
    Mode mode;
    if (const Handler* h = commands.test_handler(call.name, &mode)) {
        app.open_calls().track(call);
        run(app, *h, mode, std::move(call));
        return true;
    }
    return false;
}

}  // namespace zolvet::lib
