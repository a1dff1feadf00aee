// Uploads of data the interface sends in Base64 pieces (files dropped from
// the desktop): written straight into the remote file over SFTP, collected
// in a private staging file and then sent whole over FTP and FTPS.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ftp/sessions.h"
#include "ftp/transfers/registry.h"
#include "ftp/transfers/staging_writer.h"

namespace zolvet::lib {
class App;
class Invocation;
class CommandRegistry;
}  // namespace zolvet::lib

namespace zolvet::ftp {

inline constexpr std::size_t kMaxChunkBytes = 4'194'304;
inline constexpr std::chrono::seconds kChunkedIdleLimit{300};

struct RemoteFile {
    SessionHandle session;
    LIBSSH2_SFTP_HANDLE* handle = nullptr;
};
struct StagedFile {
    std::string path;
    StagingWriter writer;  // holds the open (and so locked) file
};
using UploadSink = std::variant<RemoteFile, StagedFile>;

struct ChunkedUpload {
    std::string conn_id;
    // The session the begin found under conn_id: the upload goes on, is
    // finished and is cleaned up only there, never on a later session of
    // the same id.
    std::weak_ptr<FtpSession> session;
    std::string remote_path;
    std::string name;
    UploadSink sink;
    TransferClock::time_point last_event_at{};
    TransferClock::time_point last_activity_at{};
    std::uint64_t total = 0;
    std::uint64_t received = 0;
    // Where an SFTP piece is decoded; a staged piece goes to its writer's.
    PieceBuffer piece;
};

// 1 to 128 bytes of ASCII letters, digits, "-" and "_".
bool valid_chunked_transfer_id(std::string_view id);

// The staging file's path in the system's temporary folder (TMPDIR, else
// /tmp, canonical when it can be), "zolvet-ftp-upload-<id>.<pid>.part":
// named for this process too, so that two instances sharing the folder
// never share a file. "invalid transfer id", "app_owned: ..." or "staging
// path escapes the temp directory" as an Error.
std::filesystem::path staging_path_for(std::string_view transfer_id,
                                       const std::vector<std::filesystem::path>& own_dirs);

// The folder of the staging files: TMPDIR, else /tmp, canonical when it can be.
std::filesystem::path staging_folder();

// Creates the staging file readable by its owner only. The temporary folder
// is shared with other users: a leftover of the same name is removed first
// and the new file is made exclusively, never through a link planted there.
// The file is locked (flock) for as long as the descriptor is open, and is
// never seen under its name without that lock.
int create_staging_file(const std::filesystem::path& path);

// Deletes the staging files in `folder` that no live upload holds: our own
// regular files named like ours whose lock is free (a run killed before its
// finish left them). Another running instance's open uploads keep theirs.
// Answers how many went. Run at start-up.
std::size_t remove_orphan_staging_files(const std::filesystem::path& folder);

// Counts the SFTP closes started by a give-up, so that exit can wait for
// them while the runtime that drives their sessions still runs: a close cut
// short leaves libssh2's handle allocated.
class CloseWaiter {
public:
    void started();
    void ended();
    // False when closes were still running at the deadline.
    bool wait_for(std::chrono::milliseconds limit);

private:
    std::mutex mu_;  // guards open_
    std::condition_variable cv_;
    std::size_t open_ = 0;
};

// Closes a given-up sink: a staging file is closed and deleted; an SFTP
// file is closed (on the runtime of `app`) and stays as far as written.
void close_transfer_handle(lib::App* app, UploadSink& sink, std::shared_ptr<CloseWaiter> waiter = nullptr);

// Gives up the open chunked uploads selected, without an event; answers how
// many were given up at once. A slot busy with a chunk at that moment is
// left to finish it, or with `busy_too` (and an `app` to run on) given up
// once the chunk lets go, `waiter` counting that give-up too.
std::size_t give_up_chunked_uploads(lib::App* app, const std::function<bool(const ChunkedUpload&)>& select,
                                    std::shared_ptr<CloseWaiter> waiter = nullptr, bool busy_too = false);
std::size_t sweep_stale_chunked_uploads(lib::App* app, TransferClock::time_point now);

void register_chunked_commands(lib::CommandRegistry& commands);

// The cancel of an open chunked upload: gives up its sink (deleting the
// partial remote file when its session is still open) and emits the final
// event. Runs after the cancel flag is set; nothing happens when no chunked
// upload is pending.
boost::asio::awaitable<void> cancel_chunked_upload(lib::App* app, TransferHandle state, std::string transfer_id);

}  // namespace zolvet::ftp
