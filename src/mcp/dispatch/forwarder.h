// Tool calls that the web interface carries out: each becomes the event
// "mcp:request" and waits (holding no thread) at most 8 seconds for the
// interface's answer, which the command mcp_respond delivers. One forwarder
// per server run; the table of waiting calls and its request ids live as
// long as the program (stop empties the table), so an id is never given
// twice in a process and a late answer to a call of an earlier run, maybe
// of another account, can never reach a call of this one.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"
#include "core/poison.h"
#include "mcp/one_shot.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::mcp {

inline constexpr std::string_view kPendingLockPoisoned = "mcp pending lock poisoned";
inline constexpr std::chrono::milliseconds kForwardTimeout{8000};

struct ToolResultValue {
    Json value;
};
struct ToolFailureObject {
    Json error;  // the failure object: `error` code, `message`, any further keys
};
// What a tool call came back with; monostate: no answer (not ready).
using ToolAnswer = std::variant<std::monostate, ToolResultValue, ToolFailureObject>;

// The account whose database is open now; nullopt for the signed-out data
// or without an account database.
std::optional<std::string> account_open_now(lib::App& app) noexcept;

// Request id -> the waiting call's slot, with the account open when the
// call was forwarded.
class PendingCalls {
public:
    using Slot = std::shared_ptr<OneShot<ToolAnswer>>;
    struct Waiting {
        Slot slot;
        std::optional<std::string> account;
    };
    PendingCalls() : calls_(std::string(kPendingLockPoisoned)), next_id_("mcp forwarder lock poisoned", 1) {}

    // Throws "mcp pending lock poisoned".
    Poisonable<std::map<std::uint64_t, Waiting>>::Guard lock() { return calls_.lock(); }
    // Files the slot under a fresh id, one the process never gave before,
    // and answers it. Throws either lock's text.
    std::uint64_t add(Slot slot, std::optional<std::string> account);
    void poison_counter_for_test() { next_id_.poison_for_test(); }
    // Drops every waiting call, which then ends with no answer; a poisoned
    // table is left alone.
    void drop_all();
    std::size_t size_for_test();
    void poison_for_test() { calls_.poison_for_test(); }

private:
    Poisonable<std::map<std::uint64_t, Waiting>> calls_;
    Poisonable<std::uint64_t> next_id_;  // held from taking an id until its call is in the table
};

// The answer of mcp_respond: ok delivers `result` (null when absent), not ok
// delivers `error`, or {"error": "tool_failed"} when absent. An id nobody
// waits for (too late, or twice) is dropped. So is the answer to a call
// forwarded while another account was open than `open_account`, the one
// open now: the interface answers from what it shows, by then the other
// account's data, and that call ends at once with no answer. Throws "mcp
// pending lock poisoned".
void deliver_tool_answer(PendingCalls& pending, std::uint64_t request_id, bool ok, std::optional<Json> result,
                         std::optional<Json> error, const std::optional<std::string>& open_account);

class ToolCallForwarder {
public:
    ToolCallForwarder(lib::App& app, std::shared_ptr<PendingCalls> pending,
                      std::chrono::milliseconds timeout = kForwardTimeout);

    // Emits {"reqId", "tool", "args", "caller"} and waits for the answer.
    // Must run on a strand.
    boost::asio::awaitable<ToolAnswer> forward_tool_call_to_ui(std::string tool, Json args,
                                                               std::optional<std::string> caller);

private:
    lib::App* app_;
    std::shared_ptr<PendingCalls> pending_;
    std::chrono::milliseconds timeout_;
};

}  // namespace zolvet::mcp
