/*
 * Opens a pseudo-terminal, starts a program on its slave side and moves bytes through the master.
 * open_pty makes the master non-blocking, so reads and writes try first and poll only when they
 * would wait. Each poll also watches an eventfd that close() makes readable, which lets one thread
 * end another's wait. System call failures that are not retried or taken as the end of the stream
 * become PtyError.
 */
#include "platform/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace zolvet::platform {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

[[noreturn]] void throw_errno(std::string_view what) {
    // Saved first, because building the message may change errno.
    int err = errno;
    throw PtyError(what.empty() ? errno_text(err) : fmt::format("{}: {}", what, errno_text(err)));
}

winsize to_winsize(PtySize size) {
    winsize ws{};
    ws.ws_row = size.rows;
    ws.ws_col = size.cols;
    return ws;
}

}  // namespace

PtyMaster::PtyMaster(UniqueFd master) : master_(std::move(master)) {
    closed_signal_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!closed_signal_) throw_errno("eventfd");
}

// Returns 0 both when the program's side has ended and after close(), so the buffer must not be
// empty or its result would look like the end.
std::size_t PtyMaster::read(std::span<char> buffer) {
    while (!closed()) {
        // Read first and wait only when nothing is there: a busy terminal
        // costs one system call per chunk.
        ssize_t n = ::read(master_.get(), buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        // EIO: every slave descriptor is closed, the stream has ended.
        if (errno == EIO) return 0;
        if (errno != EAGAIN) throw_errno("");
        pollfd fds[2] = {{closed_signal_.get(), POLLIN, 0}, {master_.get(), POLLIN, 0}};
        // The poll results need no check: the loop tests closed() and reads again, and a hang-up
        // then shows as EIO.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) throw_errno("");
    }
    return 0;
}

void PtyMaster::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        if (closed()) throw PtyError("the terminal was closed");
        ssize_t n = ::write(master_.get(), bytes.data(), bytes.size());
        if (n > 0) {
            // The terminal may take only part: if 4 of 10 bytes go in, the next round sends the
            // other 6.
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) throw_errno("");
        // The input queue is full (the program reads nothing): wait for room
        // or for the terminal's end, whichever comes first.
        pollfd fds[2] = {{closed_signal_.get(), POLLIN, 0}, {master_.get(), POLLOUT, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) throw_errno("");
        // After an interrupted poll both revents are still 0, so neither test fires and the write
        // is tried again.
        if (fds[0].revents & POLLIN) throw PtyError("the terminal was closed");
        if (fds[1].revents & (POLLHUP | POLLERR)) throw PtyError("the terminal's program has ended");
    }
}

void PtyMaster::resize(PtySize size) {
    if (closed()) throw PtyError("the terminal was closed");
    winsize ws = to_winsize(size);
    if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0) throw_errno("");
}

void PtyMaster::close() {
    // The flag is set before the wake-up, so a thread that poll releases finds closed() true.
    // Nothing reads the counter back, so it stays readable for every later poll too. The master
    // descriptor stays open here, as another thread may be using it.
    closed_.store(true);
    std::uint64_t one = 1;
    // The counter cannot overflow from a few writes; a failed write leaves it
    // readable anyway once any earlier close() succeeded.
    [[maybe_unused]] ssize_t ignored = ::write(closed_signal_.get(), &one, sizeof one);
}

bool PtyMaster::closed() const { return closed_.load(); }

PtyPair open_pty(PtySize size) {
    int master = -1;
    int slave = -1;
    winsize ws = to_winsize(size);
    if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) throw_errno("");
    // Both descriptors get an owner before the next call that can fail, so a throw closes them.
    UniqueFd master_fd{master};
    UniqueFd slave_fd{slave};
    if (::fcntl(master, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(slave, F_SETFD, FD_CLOEXEC) != 0) throw_errno("fcntl");
    int flags = ::fcntl(master, F_GETFL);
    // Only the master is made non-blocking; the program on the slave keeps ordinary blocking
    // input.
    if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) throw_errno("fcntl");
    return PtyPair{std::make_shared<PtyMaster>(std::move(master_fd)), std::move(slave_fd)};
}

// The slave comes as a plain number and is not closed here. SpawnError is turned into PtyError, so
// callers handle one error type for terminals.
Child spawn_on_pty(const PtyCommand& command, int slave) {
    SpawnSpec spec;
    spec.program = command.program;
    spec.args = command.args;
    spec.env = command.env;
    spec.cwd = command.cwd;
    spec.terminal = slave;
    try {
        return spawn(spec);
    } catch (const SpawnError& e) {
        throw PtyError(e.what());
    }
}

}  // namespace zolvet::platform
