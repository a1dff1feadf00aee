/*
 * Runs one gRPC call to its end and answers its single response as JSON. After prepare_call, the
 * call's callbacks put the first message in a shared slot, and the final status goes through a
 * channel to the waiting coroutine. That wait races a timer, and only a call that ended in time,
 * with an OK status and a message, gets as far as decoding.
 */
#include "net/grpc/unary.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <memory>

#include "core/error.h"
#include "net/grpc/address.h"
#include "net/grpc/call.h"
#include "net/grpc/channel.h"
#include "net/grpc/messages.h"
#include "net/grpc/prepare.h"
#include "net/grpc/reflection.h"
#include "net/grpc/status.h"

namespace zolvet::grpc_client {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// The end time is taken in the done callback, so a late resumption of the coroutine does not
// lengthen the reported duration.
struct Outcome {
    grpc::Status status;
    std::optional<std::string> first;
    std::map<std::string, std::string> trailers;
    std::chrono::steady_clock::time_point ended;
};

using OutcomeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome)>;

// The texts this command has always answered for a missing service or method.
constexpr LookupTexts kUnaryLookupTexts{" not found in the service definition", " not found in service '"};

std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

asio::awaitable<Json> call_grpc_unary(Runtime& runtime, GrpcCallArgs args, std::vector<std::filesystem::path> own_dirs) {
    auto started = std::chrono::steady_clock::now();
    PreparedCall p = co_await prepare_call(runtime, std::move(args), std::move(own_dirs), kUnaryLookupTexts);

    auto executor = co_await asio::this_coro::executor;
    // Room for one outcome lets try_send succeed even before the coroutine starts to receive. The
    // callbacks share ownership of channel and slot because they may still run after a timeout has
    // ended this coroutine.
    auto outcome = std::make_shared<OutcomeChannel>(executor, 1);
    auto first = std::make_shared<std::optional<std::string>>();
    auto call = GrpcCall::start(
        runtime.worker_executor(), p.channel, p.path, p.metadata, p.request,
        [first](std::string bytes) {
            if (!*first) *first = std::move(bytes);  // later messages are read and dropped
        },
        [outcome, first](const grpc::Status& status, grpc::ClientContext& context) {
            Outcome o{status, std::move(*first), collect_trailers(context, status), std::chrono::steady_clock::now()};
            outcome->try_send(boost::system::error_code{}, std::move(o));
        });

    // The limit starts after the preparation, while duration_ms counts from before it and can
    // therefore exceed 60000.
    asio::steady_timer limit(executor, kCallLimit);
    auto result = co_await (outcome->async_receive(asio::use_awaitable) || limit.async_wait(asio::use_awaitable));
    // Index 1 is the timer, the second operand of the race.
    if (result.index() == 1) {
        call->cancel();
        throw Error(timed_out(kCallLabel, kCallLimit));
    }
    Outcome o = std::get<0>(std::move(result));
    auto duration_ms = whole_ms(o.ended - started);
    // The status is tested first, so a call that sent a message and then failed reports its
    // failure.
    if (!o.status.ok()) throw Error(status_failure(o.status));
    if (!o.first) throw Error("gRPC INTERNAL (13): Missing response message.");

    Json trailers = Json::object();
    for (auto& [name, value] : o.trailers) trailers[name] = value;
    std::int32_t grpc_status = 0;
    if (auto it = o.trailers.find("grpc-status"); it != o.trailers.end()) {
        try {
            std::size_t used = 0;
            long long parsed = std::stoll(it->second, &used, 10);
            // The whole text must be a number in range: "5" gives 5, but "5x" stops after one
            // character and stays 0.
            if (used == it->second.size() && parsed >= INT32_MIN && parsed <= INT32_MAX)
                grpc_status = static_cast<std::int32_t>(parsed);
        } catch (const std::exception&) {
            // Not a number: reported as 0.
        }
    }
    std::string message_json = decode_response_json(*p.output, *o.first);
    Json out = Json::object();
    out["message_json"] = std::move(message_json);
    out["trailers"] = std::move(trailers);
    out["grpc_status"] = grpc_status;
    out["duration_ms"] = duration_ms;
    co_return out;
}

}  // namespace zolvet::grpc_client
