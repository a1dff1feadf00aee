// One request on libcurl (an easy handle driven by its own multi handle):
// send() runs it until the head of the final response has arrived, following
// redirects by hand as the client's policy says; read_body() then delivers
// the body piece by piece. Not thread-safe, except wake().
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/client.h"
#include "http/multipart.h"

namespace zolvet::http {

using Clock = std::chrono::steady_clock;

struct OutgoingRequest {
    std::string method;  // upper case, one of the supported methods
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::optional<std::vector<FormField>> form;  // wins over body
};

struct ResponseHead {
    long status = 0;
    // Every header field of the final response, in arrival order; names in lower case.
    std::vector<std::pair<std::string, std::string>> fields;
    std::string url;  // the URL that answered
    // The announced body length; nullopt when unknown or when the body is decoded.
    std::optional<std::uint64_t> content_length;
};

enum class BodyEnd { Complete, Stopped, Cancelled };

// Texts of the client's errors: kind, " for url (<url>)" when one applies,
// ": " and the cause.
std::string client_error(std::string_view kind, std::string_view url, std::string_view cause);

class Transfer {
public:
    // Throws Error ("builder error ...") for a request libcurl cannot form.
    // `total_timeout` bounds the whole call, counted from `start`.
    Transfer(const HttpClient& client, OutgoingRequest request, Clock::time_point start,
             std::chrono::milliseconds total_timeout);
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer();

    // Sends and follows redirects until the head of the final response.
    // Throws Error with the client's text; when `head_deadline` passes first,
    // with "operation timed out".
    const ResponseHead& send(std::optional<Clock::time_point> head_deadline);

    // Hands every piece of the body to `sink` in order. A sink answering
    // false ends the read (Stopped). Throws Error with the client's text on
    // a read failure, "operation timed out" when `deadline` passes.
    BodyEnd read_body(const std::function<bool(std::string_view)>& sink, std::optional<Clock::time_point> deadline,
                      const std::atomic<bool>* cancelled = nullptr);

    // Interrupts a wait of read_body (any thread).
    void wake();

    const ResponseHead& head() const { return head_; }

private:
    struct Curl;
    enum class Wait { Ready, Finished, TimedOut, Cancelled };

    void start_hop();
    void stop_hop();
    Wait drive(const std::function<bool()>& ready, std::optional<Clock::time_point> deadline,
               const std::atomic<bool>* cancelled);
    std::string failure_cause() const;
    bool follow_redirect();

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
    static int on_prerequest(void* self, char*, char*, int, int);

    const HttpClient& client_;
    OutgoingRequest request_;
    Clock::time_point start_;
    std::chrono::milliseconds total_timeout_;
    std::unique_ptr<Curl> curl_;

    std::string url_;  // of the current hop
    std::string scheme_;
    std::size_t urls_requested_ = 0;
    bool in_flight_ = false;

    // State of the current hop, written by libcurl's callbacks.
    ResponseHead head_;
    long pending_status_ = 0;
    std::vector<std::pair<std::string, std::string>> pending_fields_;
    bool head_complete_ = false;
    bool finished_ = false;
    int result_ = 0;  // CURLcode of the finished hop
    std::string alpn_refused_;
    std::vector<std::string> early_body_;  // body bytes that came with the head
    const std::function<bool(std::string_view)>* sink_ = nullptr;
    bool sink_stopped_ = false;
};

// A client with its one transfer: the transfer refers to the client, so the
// two live and move together (into a stream pump, for a streamed response).
struct Exchange {
    explicit Exchange(HttpClient c) : client(std::move(c)) {}
    HttpClient client;
    std::unique_ptr<Transfer> transfer;
};

}  // namespace zolvet::http
