/*
 * Runs a non-blocking libssh2 session over an Asio socket. SshSession::connect opens the socket,
 * creates the session and stores the owner's address in libssh2's abstract pointer, through which
 * the allocator and receive callbacks find their SshSession again. Operations go through
 * SshSession::call, which repeats a libssh2 function until it stops reporting EAGAIN or the
 * timeout passes, waiting on the socket in between. call and receive share input_deadline_ and
 * input_refused_, so that a peer that keeps sending cannot hold a call beyond its time. Method
 * preferences have to be set before the handshake.
 */
#include "ssh/session/ssh_session.h"

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "core/c_text.h"
#include "core/error.h"
#include "core/wiping_allocator.h"
#include "ssh/session/tcp_connect.h"

namespace zolvet::ssh {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Completions hand back their error code as a value instead of throwing, so in the waits of
// SshSession::call the first to finish, failed or not, ends the wait.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

static_assert(LIBSSH2_VERSION_NUM >= 0x010b00, "libssh2 1.11 or later is needed (scripts/install-deps.sh)");

void init_libssh2_once() {
    static std::once_flag once;
    std::call_once(once, [] { libssh2_init(0); });
}

// libssh2's own buffers hold what passes through the session, the private
// key text it parses among them: every block is wiped before it is freed.
void wipe_block(void* ptr) {
    // The usable size can exceed what was asked for, and it spares the callbacks from storing a
    // length with the block.
    if (ptr) OPENSSL_cleanse(ptr, ::malloc_usable_size(ptr));
}
}  // namespace

// The blocks handed to libssh2 and not yet freed, kept so that the destructor can release what
// libssh2 leaves behind.
struct SshSession::LiveBlocks {
    std::mutex mu;
    std::unordered_set<void*> held;
};

SshSession::LiveBlocks* SshSession::blocks_of(void** abstract) {
    // Blocks of the session's own start come before it knows its owner.
    auto* owner = abstract ? static_cast<SshSession*>(*abstract) : nullptr;
    return owner ? owner->blocks_.get() : nullptr;
}

void* session_alloc(std::size_t count, void** abstract) {
    void* ptr = std::malloc(count);
    if (SshSession::LiveBlocks* blocks = SshSession::blocks_of(abstract); blocks && ptr) {
        std::lock_guard<std::mutex> lock(blocks->mu);
        blocks->held.insert(ptr);
    }
    return ptr;
}

// A block made before the session knew its owner is not in the set; erasing it does nothing, and
// it is wiped and freed like the others.
void session_free(void* ptr, void** abstract) {
    if (!ptr) return;
    if (SshSession::LiveBlocks* blocks = SshSession::blocks_of(abstract)) {
        std::lock_guard<std::mutex> lock(blocks->mu);
        blocks->held.erase(ptr);
    }
    wipe_block(ptr);
    std::free(ptr);
}

// Moves the data by hand because std::realloc may free the old block without wiping it. If the
// allocation fails, the old block stays valid and recorded, as realloc's contract asks. A count of
// 0 still allocates one byte, so null means failure alone.
void* session_realloc(void* ptr, std::size_t count, void** abstract) {
    if (!ptr) return session_alloc(count, abstract);
    void* moved = std::malloc(count ? count : 1);
    if (!moved) return nullptr;
    // Growing a block of usable size 24 to 100 copies 24 bytes; shrinking it to 10 copies 10.
    std::memcpy(moved, ptr, std::min(count, ::malloc_usable_size(ptr)));
    if (SshSession::LiveBlocks* blocks = SshSession::blocks_of(abstract)) {
        std::lock_guard<std::mutex> lock(blocks->mu);
        blocks->held.erase(ptr);
        blocks->held.insert(moved);
    }
    wipe_block(ptr);
    std::free(ptr);
    return moved;
}

// The table starts at code -2, so -9 picks index 7, "timed out", and -51 the last entry, index 49.
// Code -1 has no entry and gives "unknown error".
std::string_view session_error_message(int rc) {
    static constexpr std::array<std::string_view, 50> kMessages{
        "banner recv failure", "banner send failure", "invalid mac", "kex failure", "alloc failure",
        "socket send failure", "key exchange failure", "timed out", "hostkey init error", "hostkey sign error",
        "decrypt error", "socket disconnected", "protocol error", "password expired", "file error",
        "bad method name", "authentication failed", "public key unverified", "channel out of order",
        "channel failure", "request denied", "unknown channel error", "window exceeded", "packet exceeded",
        "closed channel", "eof sent", "scp protocol error", "zlib error", "socket timeout", "sftp protocol error",
        "request denied", "method not supported", "invalid", "invalid poll type", "public key protocol error",
        "operation would block", "buffer too small", "bad use error", "compression error", "out of bounds",
        "invalid agent protocol", "error receiving on socket", "bad encrypt", "bad socket", "known hosts error",
        "channel window full", "keyfile auth failed", "unable to get random bytes", "missing userauth banner",
        "algorithm unsupported"};
    if (rc <= -2 && rc >= -51) return kMessages[static_cast<std::size_t>(-rc - 2)];
    return "unknown error";
}

std::string_view sftp_status_message(unsigned long status) {
    static constexpr std::array<std::string_view, 21> kMessages{
        "end of file", "no such file", "permission denied", "failure", "bad message", "no connection",
        "connection lost", "operation unsupported", "invalid handle", "no such path", "file already exists",
        "file is write protected", "no media available", "no space on filesystem", "quota exceeded",
        "unknown principal", "lock conflict", "directory not empty", "not a directory", "invalid filename",
        "link loop"};
    if (status >= 1 && status <= 21) return kMessages[status - 1];
    return "unknown error";
}

// libssh2's own text is used only when its last error is the code being reported. A timeout made
// by SshSession::call is not recorded there, so it takes the table's text: "[Session(-9)] timed
// out". The text is copied because it still belongs to the session.
std::string session_error_text(LIBSSH2_SESSION* session, int rc) {
    std::string message;
    if (session) {
        char* text = nullptr;
        int length = 0;
        int last = libssh2_session_last_error(session, &text, &length, 0);
        if (last == rc) message = text ? std::string(text, static_cast<std::size_t>(length)) : "<failed to fetch the error message>";
    }
    if (message.empty()) message = session_error_message(rc);
    return fmt::format("[Session({})] {}", rc, message);
}

std::string sftp_error_text(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp, int rc) {
    // The SFTP status says something about this failure only when rc is the SFTP protocol error.
    // Status 2 then gives "[SFTP(2)] no such file".
    if (rc == LIBSSH2_ERROR_SFTP_PROTOCOL && sftp) {
        unsigned long status = libssh2_sftp_last_error(sftp);
        return fmt::format("[SFTP({})] {}", status, sftp_status_message(status));
    }
    return session_error_text(session, rc);
}

void SshSession::SessionFree::operator()(LIBSSH2_SESSION* s) const { libssh2_session_free(s); }

SshSession::SshSession(tcp::socket socket, LIBSSH2_SESSION* session)
    : blocks_(std::make_unique<LiveBlocks>()), socket_(std::move(socket)), session_(session) {}

// Prepares for libssh2_session_free, which in non-blocking mode may return EAGAIN with the session
// not yet freed. Blocking mode makes it finish, and the socket is shut down first so that it does
// not wait on the peer.
void SshSession::shut_down_for_free() noexcept {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    if (session_) libssh2_session_set_blocking(session_.get(), 1);
}

// The order matters: freeing the session takes its blocks out of the held set through
// session_free, so what remains is what libssh2 left. Sweeping the set first would free blocks the
// session still uses.
SshSession::~SshSession() {
    shut_down_for_free();
    // The session is freed before its socket closes (members go in reverse).
    session_.reset();
    // libssh2 1.11 keeps the integrity keys its key exchange derived for an
    // AES-GCM session (which needs none) and never frees them.
    for (void* ptr : blocks_->held) {
        wipe_block(ptr);
        std::free(ptr);
    }
    blocks_->held.clear();
}

// Returns a connected session whose SSH handshake has not been started. The abstract pointer holds
// the object's address, so the object must stay where it is on the heap for as long as the session
// lives.
asio::awaitable<std::unique_ptr<SshSession>> SshSession::connect(asio::any_io_executor io, std::string host,
                                                                   std::uint16_t port) {
    init_libssh2_once();
    tcp::socket socket(io);
    co_await connect_tcp_timeout(socket, host, port);
    // The owner does not exist yet, so abstract starts as null and the blocks allocated in this
    // call are not tracked.
    LIBSSH2_SESSION* raw = libssh2_session_init_ex(&session_alloc, &session_free, &session_realloc, nullptr);
    if (!raw) throw Error("ssh session init failed: [Session(-6)] alloc failure");
    std::unique_ptr<SshSession> session(new SshSession(std::move(socket), raw));
    *libssh2_session_abstract(raw) = session.get();
    libssh2_session_callback_set2(raw, LIBSSH2_CALLBACK_RECV,
                                  reinterpret_cast<libssh2_cb_generic*>(&SshSession::receive));
    libssh2_session_callback_set2(raw, LIBSSH2_CALLBACK_IGNORE,
                                  reinterpret_cast<libssh2_cb_generic*>(&SshSession::ignore_message));
    // From here libssh2 returns EAGAIN instead of blocking the executor's thread; SshSession::call
    // depends on that.
    libssh2_session_set_blocking(raw, 0);
    session->prefer_fast_ciphers();
    co_return session;
}

void SshSession::prefer_fast_ciphers() {
    // libssh2 offers ChaCha20-Poly1305 first, which it computes in C: bulk
    // transfers then run at a fraction of the peer's speed. AES-GCM runs on
    // the processor's AES instructions through OpenSSL; without them the
    // order stays libssh2's.
    if (!__builtin_cpu_supports("aes") || !__builtin_cpu_supports("pclmul")) return;
    for (int method : {LIBSSH2_METHOD_CRYPT_CS, LIBSSH2_METHOD_CRYPT_SC}) {
        prefer_methods(method, {"aes128-gcm@openssh.com", "aes256-gcm@openssh.com"});
    }
}

// Follows libssh2's convention of returning a negated errno. Past the deadline or after a refusal
// it reports -EAGAIN without reading, so libssh2 returns to SshSession::call, which decides
// whether time is up. Outside a call the deadline is at its maximum and does not limit reads.
long SshSession::receive(int fd, void* buffer, std::size_t length, int flags, void** abstract) {
    auto* self = abstract ? static_cast<SshSession*>(*abstract) : nullptr;
    if (self) {
        if (self->input_refused_) return -EAGAIN;
        if (std::chrono::steady_clock::now() >= self->input_deadline_) return -EAGAIN;
    }
    ssize_t n = ::recv(fd, buffer, length, flags);
    if (n < 0) {
        int err = errno;
        if (err == EWOULDBLOCK || err == ENOENT) return -EAGAIN;
        return -err;
    }
    if (self && !self->banner_done_ && n > 0) self->note_banner_bytes(static_cast<const char*>(buffer), static_cast<std::size_t>(n));
    return n;
}

void SshSession::ignore_message(LIBSSH2_SESSION*, const char*, int length, void** abstract) {
    auto* self = abstract ? static_cast<SshSession*>(*abstract) : nullptr;
    // The message's data is a string (4-byte length) holding the channel
    // data message it stands for: 4-byte channel number and the bytes.
    if (self && length > 8) self->ignored_echo_bytes_ += static_cast<std::uint64_t>(length - 8);
}

// A line may be split over several reads, so its first four characters are kept between calls.
// With "hi\nSSH-2.0-x\n" the first line is dropped at its newline and the second, starting with
// "SSH-", ends the banner.
void SshSession::note_banner_bytes(const char* data, std::size_t length) {
    for (std::size_t i = 0; i < length && !banner_done_; ++i) {
        char c = data[i];
        if (c == '\n') {
            banner_done_ = banner_line_start_ == "SSH-";
            banner_line_start_.clear();
        } else if (banner_line_start_.size() < 4) {
            banner_line_start_.push_back(c);
        }
    }
    banner_bytes_ += length;
    // A server that never ends its identification line would keep libssh2
    // reading byte after byte: the session stops taking its input, and the
    // handshake ends at its deadline.
    if (!banner_done_ && banner_bytes_ > kBannerLimit) input_refused_ = true;
}

// An "ssh-rsa" key can also sign with SHA-2, so those signature methods go first. Other supported
// methods stay on offer behind the preferred ones, so this orders the choice and does not restrict
// it.
void SshSession::prefer_host_key_type(std::string_view key_type) {
    if (key_type == "ssh-rsa") {
        prefer_methods(LIBSSH2_METHOD_HOSTKEY, {"rsa-sha2-512", "rsa-sha2-256"});
    } else {
        prefer_methods(LIBSSH2_METHOD_HOSTKEY, {key_type});
    }
}

// Moves the named methods that libssh2 supports to the front and keeps the rest in their order:
// with a, b, c supported and c, x asked for, the preference is "c,a,b". If none is supported,
// nothing changes.
void SshSession::prefer_methods(int method, std::initializer_list<std::string_view> first) {
    const char** algs = nullptr;
    int count = libssh2_session_supported_algs(session_.get(), method, &algs);
    if (count <= 0 || !algs) return;
    std::vector<std::string> known(algs, algs + count);
    // The array came from this session's allocator and must go back through it; the names were
    // copied beforehand.
    libssh2_free(session_.get(), static_cast<void*>(algs));
    std::string prefs;
    auto add = [&prefs](std::string_view name) {
        if (!prefs.empty()) prefs.push_back(',');
        prefs += name;
    };
    for (std::string_view name : first) {
        if (std::find(known.begin(), known.end(), name) != known.end()) add(name);
    }
    if (prefs.empty()) return;
    for (const std::string& name : known) {
        if (std::find(first.begin(), first.end(), name) == first.end()) add(name);
    }
    libssh2_session_method_pref(session_.get(), method, prefs.c_str());
}

// Holds the session's lock over all repeats, so no other call runs in the middle of an unfinished
// libssh2 operation. fn may run many times and must pass the same arguments each time; it and its
// buffers must live until the call ends. Returns fn's result or LIBSSH2_ERROR_TIMEOUT.
asio::awaitable<int> SshSession::call(const std::function<int()>& fn) {
    // Most calls find the lock free (a session's own lock already orders
    // its operations): taking it then needs no coroutine of its own.
    AsyncLock::Guard guard = lock_.try_lock();
    if (!guard.owns_lock()) guard = co_await lock_.lock();
    // Counted from when the lock is held, so time spent queueing for it does not use up the
    // timeout.
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    for (;;) {
        int rc = 0;
        {
            // libssh2 reads as long as bytes arrive: the deadline holds
            // inside its reads too (the receive callback).
            input_deadline_ = deadline;
            // Restores the unlimited deadline even when fn throws.
            struct Clear {
                std::chrono::steady_clock::time_point& d;
                ~Clear() { d = std::chrono::steady_clock::time_point::max(); }
            } clear{input_deadline_};
            rc = fn();
        }
        if (rc != LIBSSH2_ERROR_EAGAIN) co_return rc;
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) co_return LIBSSH2_ERROR_TIMEOUT;
        int directions = libssh2_session_block_directions(session_.get());
        asio::steady_timer timer(socket_.get_executor(), left);
        if (input_refused_) {
            // Nothing more is read from this server: only the deadline ends the call.
            co_await timer.async_wait(kTuple);
        } else if ((directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) && !(directions & LIBSSH2_SESSION_BLOCK_INBOUND)) {
            co_await (socket_.async_wait(tcp::socket::wait_write, kTuple) || timer.async_wait(kTuple));
        } else if (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) {
            co_await (socket_.async_wait(tcp::socket::wait_read, kTuple) ||
                      socket_.async_wait(tcp::socket::wait_write, kTuple) || timer.async_wait(kTuple));
        } else {
            // Also taken when libssh2 names no direction. Which wait finished does not matter: the
            // loop runs fn again, and the deadline is checked after that.
            co_await (socket_.async_wait(tcp::socket::wait_read, kTuple) || timer.async_wait(kTuple));
        }
    }
}

std::optional<SshSession::HostKey> SshSession::host_key() const {
    std::size_t length = 0;
    int type = 0;
    const char* key = libssh2_session_hostkey(session_.get(), &length, &type);
    if (!key || length == 0) return std::nullopt;
    HostKey out;
    out.blob.assign(reinterpret_cast<const unsigned char*>(key), reinterpret_cast<const unsigned char*>(key) + length);
    out.type = type;
    return out;
}

asio::awaitable<void> SshSession::disconnect() {
    std::chrono::milliseconds saved = timeout_;
    timeout_ = std::chrono::milliseconds(5'000);
    LIBSSH2_SESSION* raw = session_.get();
    // The result of the goodbye is ignored, since the peer may already be gone.
    std::function<int()> bye = [raw] {
        return libssh2_session_disconnect_ex(raw, SSH_DISCONNECT_BY_APPLICATION, "disconnect", "");
    };
    co_await call(bye);
    timeout_ = saved;
}

asio::awaitable<void> ssh_userauth_private_key(SshSession& session, std::string username, std::string_view private_key,
                                               std::optional<std::string_view> passphrase) {
    // Sized once, so no growth leaves a copy behind; wiped when released.
    SecretText key;
    key.reserve(private_key.size() + 1);
    key.assign(private_key.begin(), private_key.end());
    if (key.empty() || key.back() != '\n') key.push_back('\n');
    // libssh2 reads the passphrase to a NUL: "pw\0zz" would unlock a key locked with "pw".
    if (passphrase && holds_nul(*passphrase)) {
        throw Error(fmt::format("ssh key auth failed: {}", nul_refusal("passphrase")));
    }
    SecretText phrase;
    // An empty passphrase counts as none, and libssh2 then gets a null pointer. Otherwise "pw"
    // takes three bytes, the last being the NUL that ends it.
    if (passphrase && !passphrase->empty()) {
        phrase.reserve(passphrase->size() + 1);
        phrase.assign(passphrase->begin(), passphrase->end());
        phrase.push_back('\0');
    }
    LIBSSH2_SESSION* raw = session.raw();
    std::function<int()> auth = [&] {
        // No public key is passed, so libssh2 derives it from the private one. The captured locals
        // live in the coroutine's frame and stay unchanged over the repeats.
        return libssh2_userauth_publickey_frommemory(raw, username.data(), username.size(), nullptr, 0, key.data(),
                                                     key.size(), phrase.empty() ? nullptr : phrase.data());
    };
    int rc = co_await session.call(auth);
    if (rc != 0) throw Error(fmt::format("ssh key auth failed: {}", session_error_text(raw, rc)));
}

}  // namespace zolvet::ssh
