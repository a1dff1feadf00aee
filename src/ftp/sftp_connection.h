// An SFTP session: the SSH session and the SFTP channel on it, and the
// requests the file manager makes over it. Paths are sent with every "\"
// as "/". Failures throw SftpError carrying the SSH layer's detail.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ftp/client/control.h"
#include "ftp/connection_config.h"
#include "ftp/entry.h"
#include "ssh/session/ssh_session.h"

typedef struct _LIBSSH2_SFTP_HANDLE LIBSSH2_SFTP_HANDLE;

namespace zolvet::lib {
class App;
}

namespace zolvet::ftp {

class SftpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct SftpAttributes {
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> mtime;
    std::optional<unsigned long> permissions;
    std::optional<unsigned long> gid;
};

struct SftpDirEntry {
    std::string name;  // as the server sent it
    SftpAttributes attrs;
};

// What one entry of a listing costs against the listing's bound.
inline std::size_t kept_bytes(const SftpDirEntry& entry) { return entry.name.size() + sizeof(SftpDirEntry); }

class SftpConnection {
public:
    // The SFTP connect: handshake, host-key check, authentication, channel.
    // Throws Error with the connect's texts; answers the connection and home.
    static boost::asio::awaitable<std::unique_ptr<SftpConnection>> open(lib::App& app,
                                                                          const FtpConnectionConfig& config,
                                                                          std::string& home);
    ~SftpConnection();

    ssh::SshSession& ssh() { return *ssh_; }

    // The server's absolute form of the path, as valid UTF-8 (for showing).
    boost::asio::awaitable<std::string> realpath(std::string path);
    // At most `limit` bytes are kept (kept_bytes of each entry): past them
    // it fails with kListingTooLarge.
    boost::asio::awaitable<std::vector<SftpDirEntry>> read_dir(std::string path, std::size_t limit);
    // stat (follow_links) or lstat.
    boost::asio::awaitable<SftpAttributes> stat(std::string path, bool follow_links);
    boost::asio::awaitable<void> mkdir(std::string path, long mode);
    boost::asio::awaitable<void> rmdir(std::string path);
    boost::asio::awaitable<void> unlink(std::string path);
    boost::asio::awaitable<void> rename(std::string from, std::string to);
    boost::asio::awaitable<void> set_permissions(std::string path, unsigned long permissions);

    // An open remote file of a transfer. Each read or write is one libssh2
    // call bounded by the session's time-out; they answer libssh2's return
    // code (bytes, 0 at the end, or a negative error) so that the transfer
    // loop can tell a time-out from a failure. error_text words a code.
    boost::asio::awaitable<LIBSSH2_SFTP_HANDLE*> open_file(std::string path, unsigned long flags, long mode);
    boost::asio::awaitable<long> read_file(LIBSSH2_SFTP_HANDLE* file, char* data, std::size_t size);
    boost::asio::awaitable<long> write_file(LIBSSH2_SFTP_HANDLE* file, const char* data, std::size_t size);
    boost::asio::awaitable<void> close_file(LIBSSH2_SFTP_HANDLE* file);
    std::string error_text(int rc);

    // The server's end of the SFTP channel has ended (its sftp-server
    // process is gone): no answer can come any more, and every request
    // fails at once. Any thread may ask.
    bool ended() const { return ended_.load(); }

    // A request that ran into the session's time-out marks the server as
    // silent; until one is answered again, requests (the clean-up after a
    // cancel or a failure among them) wait at most this long.
    static constexpr std::chrono::milliseconds kSilentTimeout{2'000};
    // Closing a handle is clean-up (after a cancel, a failure or the last
    // byte): a server that does not confirm it within this is not waited
    // for further.
    static constexpr std::chrono::milliseconds kCloseTimeout{5'000};

private:
    explicit SftpConnection(std::unique_ptr<ssh::SshSession> ssh) : ssh_(std::move(ssh)) {}
    [[noreturn]] void fail(int rc);
    // Every SFTP request goes through here: it keeps the two rules above.
    // `bound` shortens the session's time-out for this request.
    boost::asio::awaitable<int> request(const std::function<int()>& fn,
                                        std::optional<std::chrono::milliseconds> bound = std::nullopt);

    std::unique_ptr<ssh::SshSession> ssh_;
    LIBSSH2_SFTP* sftp_ = nullptr;
    std::atomic<bool> ended_{false};
    bool silent_ = false;
};

// The entry of one name a folder's listing gives, with the listing's
// attributes; none for a name that is not safe (see is_safe_entry_name).
std::optional<FtpEntry> sftp_listed_entry(std::string_view folder, const SftpDirEntry& item);
// The folder flag, size, time and permissions of `entry` from `attrs` (a
// followed link's target's replace the link's own).
void set_entry_attributes(FtpEntry& entry, const SftpAttributes& attrs);

// The folder's entries (unsorted, "." and ".." dropped, links followed for
// their target's attributes).
boost::asio::awaitable<std::vector<FtpEntry>> sftp_list_entries(SftpConnection& sftp, std::string path);
// Depth first; the first failure ends it with its Error text. The listings
// of the folders open on the way down share one listing's bound (`room`).
boost::asio::awaitable<void> sftp_remove_tree(SftpConnection& sftp, std::string folder,
                                              std::size_t room = kMaxListingBytes);

}  // namespace zolvet::ftp
