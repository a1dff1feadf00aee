/*
 * Connects the application's command names to the HTTP functions. Each wrapper reads its arguments
 * by name from the invocation, calls one function and hands back its answer; the argument names
 * are part of the interface to the caller. Work on files goes to the blocking pool, either through
 * the binding or through the runtime's blocking call, while sending starts on the transfer loop.
 * register_http_states must have run before that loop can be found.
 */
#include "net/http/commands.h"

#include "lib/app.h"
#include "net/http/certificates.h"
#include "net/http/http_stream.h"
#include "net/http/records.h"
#include "net/http/response_spool.h"
#include "net/http/sender.h"
#include "net/http/transfer_loop.h"
#include "net/http/upload_allowlist.h"
#include "lib/path_arg.h"

namespace zolvet::http {
namespace {

boost::asio::awaitable<Json> send_http_request_command(lib::Invocation& in) {
    auto request = in.arg<HttpRequest>("request");
    co_return co_await send_http_request(in.app(), std::move(request));
}

Json read_file_chunk_command(lib::Invocation& in) {
    std::string path = in.arg<lib::LocalPath>("path");
    auto offset = in.arg<std::uint64_t>("offset");
    auto length = in.arg<std::uint64_t>("length");
    return read_file_chunk(in.app(), path, offset, length);
}

Json delete_temp_file_command(lib::Invocation& in) {
    std::string path = in.arg<lib::LocalPath>("path");
    delete_temp_file(in.app(), path);
    return nullptr;
}

Json register_upload_path_command(lib::Invocation& in) {
    std::string path = in.arg<lib::LocalPath>("path");
    return register_upload_path(path);
}

Json http_stream_cancel_command(lib::Invocation& in) {
    auto stream_id = in.arg<std::string>("streamId");
    return http_stream_cancel(stream_id);
}

boost::asio::awaitable<Json> save_certificate_file_command(lib::Invocation& in) {
    std::string source_path = in.arg<lib::LocalPath>("sourcePath");
    auto certificate_id = in.arg<std::string>("certId");
    auto file_type = in.arg<std::string>("fileType");
    lib::App& app = in.app();
    // Captures locals by reference. They live in the coroutine frame, which stays alive while the
    // co_await below is suspended, so the work must not be started without awaiting it.
    auto work = [&] { return Json(save_certificate_file(app, source_path, certificate_id, file_type)); };
    co_return co_await app.runtime().blocking("save_certificate_file", work);
}

boost::asio::awaitable<Json> delete_certificate_file_command(lib::Invocation& in) {
    auto certificate_id = in.arg<std::string>("certId");
    lib::App& app = in.app();
    auto work = [&] { delete_certificate_file(app, certificate_id); };
    co_await app.runtime().blocking("delete_certificate_file", work);
    co_return nullptr;
}

}  // namespace

void register_http_commands(lib::CommandRegistry& commands) {
    commands.bind("send_http_request", lib::homed_on(&send_http_request_command, &transfer_loop_home));
    commands.bind("read_file_chunk", lib::on_blocking_pool(&read_file_chunk_command));
    commands.bind("delete_temp_file", lib::on_blocking_pool(&delete_temp_file_command));
    commands.bind("register_upload_path", &register_upload_path_command);
    commands.bind("http_stream_cancel", &http_stream_cancel_command);
    commands.bind("save_certificate_file", &save_certificate_file_command);
    commands.bind("delete_certificate_file", &delete_certificate_file_command);
}

boost::asio::any_io_executor transfer_loop_home(lib::App& app) {
    auto loop = app.state<TransferLoop>();
    // An empty executor tells the caller that there is no loop to start on.
    if (!loop) return {};
    return loop->io().get_executor();
}

void register_http_states(lib::App& app) {
    auto loop = std::make_shared<TransferLoop>();
    app.states().manage(loop);
    // At exit every transfer ends, so no call waits on a silent peer.
    app.runtime().on_closing([weak = std::weak_ptr<TransferLoop>(loop)] {
        // The callback holds a weak pointer so that it does not prolong the loop's life; if the
        // loop is already gone, there is nothing to finish.
        if (auto loop = weak.lock()) loop->finish_all();
    });
}

void on_http_exit(lib::App&) { cancel_all_http_streams(); }

}  // namespace zolvet::http
