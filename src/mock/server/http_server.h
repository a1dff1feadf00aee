// The mock server's small HTTP/1.1 server on 127.0.0.1. Its own io_context
// and network threads accept connections, read requests (bodies are read
// and discarded, so keep-alive framing holds) and write answers; one
// handler thread takes the parsed requests one at a time with receive() and
// answers each with respond(). Releasing the server closes the listener and
// every connection and joins its network threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zolvet::mock_server {

struct HttpHeader {
    std::string name;
    std::string value;
};

namespace detail {
class Connection;
}

// One request as received, waiting for its answer.
struct IncomingRequest {
    std::string method;  // the standard name, or the method as received upper-cased
    std::string target;  // the request target as received
    std::vector<HttpHeader> headers;
    std::shared_ptr<detail::Connection> connection;
    bool head = false;
    bool keep_alive = true;
    unsigned version = 11;
};

struct HttpResponse {
    unsigned status = 200;
    std::vector<HttpHeader> headers;  // written in this order
    std::string body;

    // Adds a header unless the server refuses it: a name that is not an HTTP
    // token, a value holding CR, LF, another control character (tab allowed)
    // or a byte >= 0x80, or one of the framing headers the server writes
    // itself (Content-Length, Transfer-Encoding, Connection). Answers whether
    // the header was added.
    bool add_header(std::string_view name, std::string_view value);
};

// Whether the server would write this header (see HttpResponse::add_header).
bool is_valid_header(std::string_view name, std::string_view value);

// A one-shot stop message for a serving loop. send() may come from any
// thread; a receive() that waits with this signal wakes at once.
class StopSignal {
public:
    void send();
    bool received() const;
    // The hook that wakes the receiver; empty to detach.
    void set_waker(std::function<void()> waker);

private:
    // Read without the lock: a receiver checks it while holding its own queue lock.
    std::atomic<bool> sent_{false};
    std::mutex mu_;  // guards waker_
    std::function<void()> waker_;
};

class HttpServer {
public:
    // Listens on 127.0.0.1:`port` (0: the system chooses). On failure answers
    // nullptr and puts the system's reason into `reason`.
    static std::unique_ptr<HttpServer> listen(std::uint16_t port, std::string& reason);

    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const;

    enum class Outcome { Request, Nothing, Failure };
    // Handler thread: waits at most `wait` for the next request. Answers
    // Nothing at once once `stop` has been received, Failure once the
    // listener has failed for good.
    Outcome receive(std::chrono::milliseconds wait, const StopSignal& stop, IncomingRequest& out);
    // Handler thread: sends the answer on the request's connection; a
    // connection that has gone away is simply dropped.
    void respond(IncomingRequest& request, const HttpResponse& response);
    // Wakes a waiting receive().
    void wake();

    // Makes the listener report a failure, as a broken socket would.
    void fail_for_test();

    struct Impl;

private:
    explicit HttpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The bytes of an answer: status line, headers, Content-Length and
// Connection as the framing needs, and the body unless the request was HEAD
// or the status carries none.
std::string serialize_response(const HttpResponse& response, bool head, bool keep_alive, unsigned version);

}  // namespace zolvet::mock_server
