// The one event loop that runs every HTTP transfer: a curl multi handle
// driven by an Asio io_context on a thread of its own, through curl's socket
// and timer callbacks. Each transfer keeps its own easy handle (nothing is
// shared between them but the loop); the loop only moves bytes and tells a
// transfer when its state changes, so a call waiting on it holds no thread.
//
// Threads: post(), stop() and finish_all() may be called from any thread; everything else,
// and every curl call on a handle the loop runs, happens on the loop thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <map>
#include <memory>
#include <thread>

typedef void CURL;
typedef void CURLM;

namespace zolvet::http {

// What the loop tells a transfer that it runs (on the loop thread).
class LoopClient {
public:
    virtual ~LoopClient() = default;
    // curl finished the transfer with this CURLcode; the handle is already
    // out of the multi handle.
    virtual void on_finished(int result) = 0;
};

class TransferLoop {
public:
    TransferLoop();
    TransferLoop(const TransferLoop&) = delete;
    TransferLoop& operator=(const TransferLoop&) = delete;
    ~TransferLoop();

    // Runs `work` on the loop thread.
    void post(std::function<void()> work);

    // Loop thread: starts running `easy`; `client` is told when it ends and
    // is kept alive until then (or until remove()).
    void add(CURL* easy, std::shared_ptr<LoopClient> client);
    // Loop thread: stops running `easy` (nothing is reported); no-op when
    // it is not running.
    void remove(CURL* easy);
    // Loop thread: lets a paused transfer go on.
    void resume(CURL* easy);

    // Ends every transfer still running and joins the thread. Idempotent.
    void stop();

    // The program is closing (any thread): every transfer running now or
    // added later ends at once as aborted, its waiter told so; the loop
    // itself goes on until stop().
    void finish_all();

    // For timers that belong to the loop thread.
    boost::asio::io_context& io() { return io_; }

    // Transfers running now (loop thread).
    std::size_t running() const { return clients_.size(); }

private:
    struct Socket;

    static int on_socket(CURL* easy, int fd, int what, void* self, void* socket_data);
    static int on_timer(CURLM* multi, long timeout_ms, void* self);
    void watch(const std::shared_ptr<Socket>& socket);
    // Runs curl for a socket the reactor reported (or found still) ready.
    void serve(const std::shared_ptr<Socket>& socket, int select, bool ready);
    void act(int fd, int events);
    void collect_finished();

    boost::asio::io_context io_;
    CURLM* multi_ = nullptr;
    boost::asio::steady_timer timer_;
    std::map<int, std::shared_ptr<Socket>> sockets_;
    std::map<CURL*, std::shared_ptr<LoopClient>> clients_;
    bool finishing_ = false;  // loop thread: finish_all() ran
    std::thread thread_;
};

}  // namespace zolvet::http
