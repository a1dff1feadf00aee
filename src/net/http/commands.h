// Binds the HTTP area's commands: send_http_request, read_file_chunk,
// delete_temp_file, register_upload_path, http_stream_cancel and the stored
// certificate files (save_certificate_file, delete_certificate_file).
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace zolvet::lib {
class App;
class CommandRegistry;
}  // namespace zolvet::lib

namespace zolvet::http {

void register_http_commands(lib::CommandRegistry& commands);

// The transfer loop that runs every HTTP transfer: a managed state, so it
// lives as long as the application and is stopped and joined with it, after
// the runtime has waited for the calls still running.
void register_http_states(lib::App& app);

// The transfer loop's executor, where a call whose work is one HTTP exchange
// starts: the loop then resumes it inline when its transfer moves, and its
// answer is written from the loop thread. None when the loop is not running.
boost::asio::any_io_executor transfer_loop_home(lib::App& app);

// At exit: stops the streams still running.
void on_http_exit(lib::App& app);

}  // namespace zolvet::http
