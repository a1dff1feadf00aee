// The command dispatcher: matches a call's name against the command table
// and hands the call to the bound handler, synchronously on the calling
// thread or as a task on the runtime, as the table says.
//
// A command body is either a plain function (it runs to its end without
// waiting) or a coroutine returning boost::asio::awaitable<Json> that awaits
// blocking work (Runtime::blocking) and network operations without holding a
// thread while it waits.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "core/error.h"
#include "core/json.h"
#include "lib/args.h"
#include "lib/command_table.h"

namespace zolvet::lib {

class App;

// The answer channel of one call: called exactly once.
using ReplyFn = std::function<void(bool ok, Json value)>;
// A success already written as JSON text, handed over as is.
using ReplyJsonTextFn = std::function<void(std::string json_text)>;

// A body's success answer already written as JSON text (a large query
// result), so it is never built as a Json tree.
struct RawJson {
    std::string text;
};

struct Call {
    std::string name;
    Json args = Json::object();
    // The shell admits a raw byte body in place of the object.
    bool bytes_payload = false;
    // Label of the calling window; empty when the caller is not a webview window.
    std::string window_label = "main";
    ReplyFn reply;
    // Optional: answers a RawJson success. When unset, the text is read back
    // into a Json for `reply`.
    ReplyJsonTextFn reply_json_text;
};

// What a handler sees: the call, the application, and typed access to the
// arguments in the order the command declares them.
class Invocation {
public:
    Invocation(App& app, Call& call) : app_(app), call_(call) {}

    App& app() { return app_; }
    const Call& call() const { return call_; }
    std::string_view name() const { return call_.name; }

    // A required named argument. Missing, null or mistyped values fail with
    // the exact "invalid args ..." texts.
    template <class T>
    T arg(std::string_view key) const {
        const Json* v = lookup(key);
        if (!v) missing(key);
        T value = decode<T>(key, *v);
        if constexpr (kWipesSource<T>) wipe_source(key);
        return value;
    }

    // An optional named argument: absent when the key is missing or null.
    template <class T>
    std::optional<T> opt(std::string_view key) const {
        const Json* v = lookup(key);
        if (!v || v->is_null()) return std::nullopt;
        T value = decode<T>(key, *v);
        if constexpr (kWipesSource<T>) wipe_source(key);
        return value;
    }

    // A managed state by type; `param` names it in the error text.
    template <class T>
    std::shared_ptr<T> state(std::string_view param) const;

    // The calling window's label; fails when the caller is not a webview window.
    const std::string& window(std::string_view param = "window") const;

private:
    const Json* lookup(std::string_view key) const;
    [[noreturn]] void missing(std::string_view key) const;
    [[noreturn]] void undecodable(std::string_view key, std::string_view why) const;
    // Once a secret argument is decoded, its text in the call is wiped.
    void wipe_source(std::string_view key) const;
    template <class T>
    T decode(std::string_view key, const Json& v) const {
        try {
            return ArgDecoder<T>::decode(v);
        } catch (const DecodeFailure& e) {
            undecodable(key, e.what());
        }
    }

    App& app_;
    Call& call_;
};

// A failure of decoding: answered as is, and the body never ran.
class ArgumentError : public Error {
public:
    using Error::Error;
};

using PlainBody = std::function<Json(Invocation&)>;
using CoroutineBody = std::function<boost::asio::awaitable<Json>(Invocation&)>;
using RawCoroutineBody = std::function<boost::asio::awaitable<RawJson>(Invocation&)>;

// The executor a coroutine body starts on, when not a strand of the workers.
using HomeFn = std::function<boost::asio::any_io_executor(App&)>;

// A bound command body: exactly one of the three is set.
struct Handler {
    PlainBody plain;
    CoroutineBody coroutine;
    RawCoroutineBody raw_coroutine;
    // Optional, for a coroutine body: where it starts (see homed_on()).
    HomeFn home;

    Handler() = default;
    // From any callable taking Invocation&: one returning an awaitable is a
    // coroutine body, any other a plain one.
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Handler>>>
    Handler(F&& body) {  // NOLINT: implicit on purpose, so bind() takes any body
        if constexpr (std::is_same_v<std::invoke_result_t<F&, Invocation&>, boost::asio::awaitable<Json>>) {
            coroutine = std::forward<F>(body);
        } else if constexpr (std::is_same_v<std::invoke_result_t<F&, Invocation&>, boost::asio::awaitable<RawJson>>) {
            raw_coroutine = std::forward<F>(body);
        } else {
            plain = std::forward<F>(body);
        }
    }
};

class CommandRegistry {
public:
    // Binds a body to a name of the command table. Throws std::logic_error
    // for a name outside the table, one bound twice, or a coroutine body for
    // a synchronous command: a build fault that must stop start-up.
    void bind(std::string_view name, Handler handler);

    // The handler bound to table entry `index`, or nullptr.
    const Handler* handler(std::size_t index) const;
    bool is_bound(std::string_view name) const;

    // For tests: a table that holds other names than the program's.
    void bind_for_test(std::string_view name, Mode mode, Handler handler);
    const Handler* test_handler(std::string_view name, Mode* mode) const;

private:
    std::array<std::unique_ptr<Handler>, kCommandCount> handlers_;
    struct TestEntry {
        std::string name;
        Mode mode;
        Handler handler;
    };
    std::vector<TestEntry> test_entries_;
};

// A plain body that blocks from start to end (database or file work) as a
// coroutine body: it runs whole on the runtime's blocking pool, so no worker
// waits with it; a foreign exception answers "<name> task failed: <what>".
CoroutineBody on_blocking_pool(PlainBody body);

// A coroutine body that starts on the executor `home` gives (the one that
// runs its I/O, such as the transfer loop), so that the call and its I/O
// share a thread. The executor must run one handler at a time; a home that
// is not there (no executor) falls back to a strand of the workers.
Handler homed_on(CoroutineBody body, HomeFn home);

// Runs one plain body on the calling thread and answers the call exactly
// once: the body's value, an Error's text, or "<name> task failed: <what>".
void run_handler(App& app, const PlainBody& body, Call& call);

// The same for a coroutine body: the returned coroutine owns the call and
// answers it exactly once when the body ends.
boost::asio::awaitable<void> run_coroutine(App& app, const CoroutineBody& body, Call call);
boost::asio::awaitable<void> run_coroutine(App& app, const RawCoroutineBody& body, Call call);

// Hands the call to its handler and answers true; answers false for a name
// no handler serves (the caller then answers "Command <name> not found").
// Runs on the thread that delivers calls, one at a time.
bool dispatch_command(App& app, Call call);

// The mode of the command bound to `name`; nullopt when none is bound.
std::optional<Mode> bound_mode(App& app, std::string_view name);

// The text the shell answers for an unknown name.
std::string command_not_found(std::string_view name);

}  // namespace zolvet::lib
