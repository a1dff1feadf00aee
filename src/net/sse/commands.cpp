/*
 * Decodes the arguments of the two AI stream commands and passes them on to the stream code, which
 * sends, forwards and cancels. The exit hook stops the streams still running.
 */
#include "net/sse/commands.h"

#include <map>

#include "lib/app.h"
#include "net/sse/ai_stream.h"

namespace zolvet::sse_stream {
namespace {

boost::asio::awaitable<Json> ai_stream_start_command(lib::Invocation& in) {
    auto stream_id = in.arg<std::string>("streamId");
    auto url = in.arg<std::string>("url");
    // Read as a map, so the headers arrive sorted with each name once, as the map round trip in
    // `ai_stream_start` expects.
    auto headers = in.arg<std::map<std::string, std::string>>("headers");
    auto body = in.arg<Json>("body");
    co_return co_await ai_stream_start(in.app(), std::move(stream_id), std::move(url),
                                       HeaderList(headers.begin(), headers.end()), std::move(body));
}

Json ai_stream_cancel_command(lib::Invocation& in) {
    auto stream_id = in.arg<std::string>("streamId");
    return ai_stream_cancel(stream_id);
}

}  // namespace

void register_ai_stream_commands(lib::CommandRegistry& commands) {
    commands.bind("ai_stream_start", &ai_stream_start_command);
    commands.bind("ai_stream_cancel", &ai_stream_cancel_command);
}

void on_ai_stream_exit(lib::App&) { cancel_all_ai_streams(); }

}  // namespace zolvet::sse_stream
