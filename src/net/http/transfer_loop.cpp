#include "net/http/transfer_loop.h"

#include <curl/curl.h>
#include <poll.h>
#include <pthread.h>

#include <boost/asio/post.hpp>

#include <mutex>
#include <vector>

#include "core/log.h"

namespace zolvet::http {
namespace asio = boost::asio;

namespace {

void ensure_curl_ready() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// True when `fd` is ready now for what `select` names. The reactor reports
// edges only; curl may leave bytes behind (it reads in bounded steps), so a
// socket that is still ready is served again instead of waiting for an edge
// that will not come.
bool ready_now(int fd, int select) {
    pollfd p{fd, static_cast<short>(select == CURL_CSELECT_IN ? POLLIN : POLLOUT), 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (p.events | POLLERR | POLLHUP));
}

}  // namespace

// A socket curl asked us to watch. The descriptor is never closed here: the
// socket is curl's, which closes it after telling us to stop watching.
struct TransferLoop::Socket {
    Socket(asio::io_context& io, int fd) : fd(fd), descriptor(io, fd) {}
    ~Socket() {
        if (descriptor.is_open()) descriptor.release();
    }

    int fd;
    asio::posix::stream_descriptor descriptor;
    int what = 0;  // CURL_POLL_*
    bool reading = false;
    bool writing = false;
    bool removed = false;
};

TransferLoop::TransferLoop() : timer_(io_) {
    ensure_curl_ready();
    multi_ = curl_multi_init();
    if (!multi_) throw std::bad_alloc();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &TransferLoop::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &TransferLoop::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "zolvet-transfer");  // for profiles and thread lists
        auto work = asio::make_work_guard(io_);
        io_.run();
    });
}

TransferLoop::~TransferLoop() {
    stop();
    curl_multi_cleanup(multi_);
}

void TransferLoop::post(std::function<void()> work) { asio::post(io_, std::move(work)); }

void TransferLoop::stop() {
    if (!thread_.joinable()) return;
    post([this] {
        // Whoever still waits on a transfer learns that it ended.
        auto clients = std::move(clients_);
        clients_.clear();
        for (auto& [easy, client] : clients) {
            curl_multi_remove_handle(multi_, easy);
            client->on_finished(CURLE_ABORTED_BY_CALLBACK);
        }
        for (auto& [fd, socket] : sockets_) {
            socket->removed = true;
            socket->descriptor.release();
        }
        sockets_.clear();
        timer_.cancel();
        io_.stop();
    });
    thread_.join();
}

void TransferLoop::finish_all() {
    post([this] {
        finishing_ = true;
        auto clients = std::move(clients_);
        clients_.clear();
        for (auto& [easy, client] : clients) {
            curl_multi_remove_handle(multi_, easy);
            client->on_finished(CURLE_ABORTED_BY_CALLBACK);
        }
    });
}

void TransferLoop::add(CURL* easy, std::shared_ptr<LoopClient> client) {
    if (finishing_) {
        client->on_finished(CURLE_ABORTED_BY_CALLBACK);
        return;
    }
    clients_[easy] = client;
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
        clients_.erase(easy);
        client->on_finished(CURLE_OUT_OF_MEMORY);
    }
}

void TransferLoop::remove(CURL* easy) {
    auto it = clients_.find(easy);
    if (it == clients_.end()) return;
    // Keep the client alive until curl has let go of its handle.
    auto client = std::move(it->second);
    clients_.erase(it);
    curl_multi_remove_handle(multi_, easy);
}

void TransferLoop::resume(CURL* easy) {
    if (!clients_.contains(easy)) return;
    curl_easy_pause(easy, CURLPAUSE_CONT);
    collect_finished();
}

int TransferLoop::on_socket(CURL*, int fd, int what, void* self, void*) {
    auto* loop = static_cast<TransferLoop*>(self);
    auto it = loop->sockets_.find(fd);
    if (what == CURL_POLL_REMOVE) {
        if (it != loop->sockets_.end()) {
            // Released now, while the socket is still open: curl closes it
            // next, and its number may come back at once for a new socket,
            // whose registration a late release would remove.
            it->second->removed = true;
            it->second->descriptor.release();
            loop->sockets_.erase(it);
        }
        return 0;
    }
    if (it == loop->sockets_.end()) {
        try {
            it = loop->sockets_.emplace(fd, std::make_shared<Socket>(loop->io_, fd)).first;
        } catch (const std::exception& e) {
            log::error("zolvet::http", "cannot watch socket {}: {}", fd, e.what());
            return -1;
        }
    }
    it->second->what = what;
    loop->watch(it->second);
    return 0;
}

void TransferLoop::watch(const std::shared_ptr<Socket>& socket) {
    if (socket->removed) return;
    auto arm = [this, &socket](int select, bool& armed, asio::posix::descriptor_base::wait_type type) {
        armed = true;
        socket->descriptor.async_wait(type, [this, socket, select](const boost::system::error_code& ec) {
            serve(socket, select, !ec);
        });
    };
    if ((socket->what & CURL_POLL_IN) && !socket->reading) {
        arm(CURL_CSELECT_IN, socket->reading, asio::posix::descriptor_base::wait_read);
    }
    if ((socket->what & CURL_POLL_OUT) && !socket->writing) {
        arm(CURL_CSELECT_OUT, socket->writing, asio::posix::descriptor_base::wait_write);
    }
}

void TransferLoop::serve(const std::shared_ptr<Socket>& socket, int select, bool ready) {
    const bool in = select == CURL_CSELECT_IN;
    // The direction stays armed while curl works, so a watch() from inside
    // curl's socket callback does not start a second wait for it.
    if (ready && !socket->removed) act(socket->fd, select);
    (in ? socket->reading : socket->writing) = false;
    if (socket->removed) return;
    if ((socket->what & (in ? CURL_POLL_IN : CURL_POLL_OUT)) && ready && ready_now(socket->fd, select)) {
        // Still ready: served again after whatever else is queued, see ready_now().
        (in ? socket->reading : socket->writing) = true;
        asio::post(io_, [this, socket, select] { serve(socket, select, true); });
        return;
    }
    watch(socket);
}

void TransferLoop::act(int fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    collect_finished();
}

int TransferLoop::on_timer(CURLM*, long timeout_ms, void* self) {
    auto* loop = static_cast<TransferLoop*>(self);
    if (timeout_ms < 0) {
        loop->timer_.cancel();
        return 0;
    }
    loop->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    loop->timer_.async_wait([loop](const boost::system::error_code& ec) {
        if (!ec) loop->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
}

void TransferLoop::collect_finished() {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        const int result = msg->data.result;
        curl_multi_remove_handle(multi_, easy);
        auto it = clients_.find(easy);
        if (it == clients_.end()) continue;
        auto client = std::move(it->second);
        clients_.erase(it);
        client->on_finished(result);
    }
}

}  // namespace zolvet::http
