// Downloads and uploads over an open session, and their cancel: the
// commands answer once the transfer is registered and started; its progress
// and its end reach the interface as "ftp:transfer_progress" events.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "ftp/sessions.h"
#include "ftp/transfers/copy_loop.h"

namespace zolvet::lib {
class App;
class Invocation;
class CommandRegistry;
}  // namespace zolvet::lib

namespace zolvet::ftp {

// The check of a download's target against the folder the user chose: a
// failure message, or nothing when the target may be written.
std::optional<std::string> resolve_download_target(std::string_view local_path,
                                                   std::optional<std::string_view> local_dir);

// Sends a local file to `remote` holding the session's lock; the caller
// emits the final event.
boost::asio::awaitable<LoopOutcome> ftp_upload_file(SessionHandle session, TransferHandle state,
                                                    TransferProgress& progress, std::string local, std::string remote);
TransferProgress make_progress(lib::App& app, const std::string& transfer_id, const std::string& conn_id,
                               std::string_view kind, std::string_view path);

void register_transfer_commands(lib::CommandRegistry& commands);

// The clock and stall limit of the copy loops; tests shorten them.
LoopTiming& transfer_loop_timing();

}  // namespace zolvet::ftp
