// One request on libcurl: its own easy handle, run by the shared transfer
// loop. send() awaits the head of the final response, following redirects by
// hand as the client's policy says; read() then awaits the body piece by
// piece. No thread waits with the caller.
//
// Threads: create(), send(), read() and cancel() may be called from any
// thread (one caller at a time); curl's callbacks and every change of the
// handle run on the loop thread; the two meet under mu_.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/http/client.h"
#include "net/http/multipart.h"
#include "net/http/transfer_loop.h"

namespace zolvet::http {

class ContentDecoder;

using Clock = std::chrono::steady_clock;

struct OutgoingRequest {
    std::string method;  // upper case, one of the supported methods
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::optional<std::vector<FormField>> form;  // wins over body
    // Headers holding a key from the vault: dropped when a redirect leaves
    // the scheme, host or port.
    std::vector<std::string> secret_headers;
    // The body is itself a credential (a token request's form): a redirect
    // that would resend it to another origin ends the transfer before the hop.
    bool body_is_credential = false;
};

struct ResponseHead {
    long status = 0;
    // Every header field of the final response, in arrival order; names in lower case.
    std::vector<std::pair<std::string, std::string>> fields;
    std::string url;  // the URL that answered
    // The announced body length; nullopt when unknown or when the body is decoded.
    std::optional<std::uint64_t> content_length;
};

// What one read() brings: the pieces that arrived since the last read, in
// order, as the network delivered them; `end` once the body is complete.
struct BodyRead {
    std::vector<std::string> pieces;
    bool end = false;
    bool cancelled = false;  // cancel() was called: nothing more comes
};

// Texts of the client's errors: kind, " for url (<url>)" when one applies,
// ": " and the cause.
std::string client_error(std::string_view kind, std::string_view url, std::string_view cause);

class Transfer final : public LoopClient, public std::enable_shared_from_this<Transfer> {
    struct Private {};

public:
    // Throws Error ("builder error ...") for a request libcurl cannot form.
    // `total_timeout` bounds the whole call, counted from `start`.
    static std::shared_ptr<Transfer> create(TransferLoop& loop, HttpClient client, OutgoingRequest request,
                                            Clock::time_point start, std::chrono::milliseconds total_timeout);

    Transfer(Private, TransferLoop& loop, HttpClient client, OutgoingRequest request, Clock::time_point start,
             std::chrono::milliseconds total_timeout);
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() override;

    // Sends and follows redirects until the head of the final response.
    // Throws Error with the client's text; when `head_deadline` passes first,
    // with "operation timed out".
    boost::asio::awaitable<ResponseHead> send(std::optional<Clock::time_point> head_deadline);

    // The next pieces of the body. Throws Error with the client's text on a
    // read failure, "operation timed out" when `deadline` passes.
    boost::asio::awaitable<BodyRead> read(std::optional<Clock::time_point> deadline);

    // Ends the transfer (any thread; idempotent): a read waiting now or
    // later answers `cancelled`, and the connection is closed.
    void cancel();

    void on_finished(int result) override;

    // Runs `hook` in every wait right after its waiter is published and the
    // lock released, on the waiting thread. Set it before any transfer runs.
    static void set_wait_published_hook_for_test(std::function<void()> hook);

private:
    struct Curl;
    enum class Wake { Ready, TimedOut, Cancelled };
    enum class Phase { None, Head, Body };

    // Waits until the state has moved for `phase` (or the deadline, or cancel()).
    boost::asio::awaitable<Wake> wait(Phase phase, std::optional<Clock::time_point> deadline);
    bool ready_locked(Phase phase) const;
    void wake(Phase phase, Wake why, bool here);
    void arm_deadline(std::uint64_t generation, Clock::time_point deadline);

    // Loop thread.
    void start_hop();
    void on_head();
    std::string failure_cause() const;
    bool follow_redirect();
    // The decoder the final head's Content-Encoding calls for (none for an
    // unknown encoding or a client that does not decompress).
    void choose_decoder();
    // Turns held encoded input into pieces while the reader has room.
    void decode_held();
    void check_decoder_end_locked();
    // After the reader took pieces: decodes more, then lets curl go on.
    void continue_body();

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
    static int on_prerequest(void* self, char*, char*, int, int);

    TransferLoop& loop_;
    HttpClient client_;
    OutgoingRequest request_;
    Clock::time_point start_;
    std::chrono::milliseconds total_timeout_;
    std::unique_ptr<Curl> curl_;
    boost::asio::steady_timer deadline_timer_;  // loop thread

    // Loop thread (and the creating thread before the first hop).
    std::string url_;  // of the current hop
    std::string scheme_;
    std::size_t urls_requested_ = 0;
    long pending_status_ = 0;
    std::vector<std::pair<std::string, std::string>> pending_fields_;
    bool hop_head_ = false;  // the current hop's final head has arrived
    std::string alpn_refused_;
    std::unique_ptr<ContentDecoder> decoder_;

    mutable std::mutex mu_;  // guards everything below
    ResponseHead head_;       // written by the loop before head_ready_
    bool head_ready_ = false;
    std::optional<std::string> failure_;  // the send failed with this text
    bool finished_ = false;
    int result_ = 0;  // CURLcode of the finished hop
    std::vector<std::string> pieces_;
    std::size_t buffered_ = 0;
    bool paused_ = false;
    bool draining_ = false;  // the decoder holds input not yet decoded
    std::optional<std::string> decode_failure_;  // the body cannot be decoded: the cause
    bool cancelled_ = false;
    Phase waiting_ = Phase::None;
    std::uint64_t generation_ = 0;
    std::function<void(Wake, bool)> waiter_;  // answers the coroutine waiting in wait()
    bool waiter_homed_ = false;  // the waiter lives on the loop: resumed there inline
    bool wake_queued_ = false;
};

// Cancels the transfer when the call lets go of it, however it ends.
struct TransferGuard {
    std::shared_ptr<Transfer> transfer;
    ~TransferGuard() {
        if (transfer) transfer->cancel();
    }
};

}  // namespace zolvet::http
