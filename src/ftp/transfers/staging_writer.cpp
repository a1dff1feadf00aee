#include "ftp/transfers/staging_writer.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "core/runtime.h"

namespace zolvet::ftp {

namespace asio = boost::asio;

struct StagingWriter::State {
    UniqueFd fd;
    PieceBuffer buffers[2];
    // The block of the last piece started; changed only by start(), which
    // the slot lock orders with next_buffer().
    std::size_t last = 1;
    std::mutex mu;  // guards busy and failure
    std::condition_variable idle;
    bool busy = false;
    std::optional<std::string> failure;

    void append(std::size_t which, std::size_t size) {
        std::optional<std::string> failed;
        try {
            const auto* data = reinterpret_cast<const char*>(buffers[which].bytes.get());
            std::size_t done = 0;
            while (done < size) {
                ssize_t n = ::write(fd.get(), data + done, size - done);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    failed = "buffering chunk failed: " + std::system_category().message(errno);
                    break;
                }
                if (n == 0) {
                    failed = "buffering chunk failed: wrote 0 bytes";
                    break;
                }
                done += static_cast<std::size_t>(n);
            }
        } catch (const std::exception& e) {
            failed = std::string("buffering chunk failed: ") + e.what();
        }
        std::lock_guard lock(mu);
        busy = false;
        if (failed && !failure) failure = std::move(failed);
        idle.notify_all();
    }

    void wait_idle() {
        std::unique_lock lock(mu);
        idle.wait(lock, [this] { return !busy; });
    }
};

StagingWriter::StagingWriter(UniqueFd fd) : state_(std::make_shared<State>()) { state_->fd = std::move(fd); }

PieceBuffer& StagingWriter::next_buffer() { return state_->buffers[1 - state_->last]; }

asio::awaitable<std::optional<std::string>> StagingWriter::settle(Runtime& runtime) {
    std::shared_ptr<State> state = state_;
    bool busy = false;
    {
        std::lock_guard lock(state->mu);
        busy = state->busy;
    }
    // Most pieces find the last write done: no hop to the pool for them.
    // The local `state` keeps the state alive across the wait; the work holds
    // a plain pointer, since GCC 12 may destroy a temporary of a co_await
    // expression twice (twice dropping a shared_ptr copy).
    if (busy) co_await runtime.blocking("upload chunk", [raw = state.get()] { raw->wait_idle(); });
    std::optional<std::string> failure;
    {
        std::lock_guard lock(state->mu);
        failure = state->failure;
    }
    co_return failure;
}

void StagingWriter::start(Runtime& runtime, std::size_t size) {
    const std::size_t which = 1 - state_->last;
    {
        std::lock_guard lock(state_->mu);
        state_->busy = true;
    }
    try {
        runtime.spawn_blocking([state = state_, which, size] { state->append(which, size); });
    } catch (...) {
        std::lock_guard lock(state_->mu);
        state_->busy = false;
        throw;
    }
    state_->last = which;
}

void StagingWriter::close() { state_.reset(); }

}  // namespace zolvet::ftp
