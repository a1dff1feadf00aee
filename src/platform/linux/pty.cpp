#include "core/process_signals.h"
#include "platform/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include "platform/linux/pidfd.h"
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

extern char** environ;

namespace zolvet::platform {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

[[noreturn]] void throw_errno(std::string_view what) {
    int err = errno;
    throw PtyError(what.empty() ? errno_text(err) : fmt::format("{}: {}", what, errno_text(err)));
}

winsize to_winsize(PtySize size) {
    winsize ws{};
    ws.ws_row = size.rows;
    ws.ws_col = size.cols;
    return ws;
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The child's environment as "NAME=value" texts: ours, then the command's
// settings in order.
std::vector<std::string> merged_environment(const PtyCommand& command) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    for (const auto& [name, value] : command.env) {
        std::string prefix = name + "=";
        bool replaced = false;
        for (auto& entry : env) {
            if (entry.compare(0, prefix.size(), prefix) == 0) {
                entry = prefix + value;
                replaced = true;
                break;
            }
        }
        if (!replaced) env.push_back(prefix + value);
    }
    return env;
}

std::string resolve_in_path(const std::string& program, const std::vector<std::string>& env) {
    if (program.find('/') != std::string::npos) return program;
    std::string_view path = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& entry : env) {
        if (entry.compare(0, 5, "PATH=") == 0) {
            path = std::string_view(entry).substr(5);
            break;
        }
    }
    for (const auto& dir : split_path_list(path)) {
        std::string candidate = dir + "/" + program;
        if (is_executable_file(candidate)) return candidate;
    }
    throw PtyError(fmt::format("{}: program not found in PATH", program));
}

// What the child reports through the close-on-exec pipe when it cannot start.
struct ChildFailure {
    int stage;  // 1: chdir, 2: execve, 3: terminal set-up
    int error;
};

}  // namespace

std::vector<std::string> split_path_list(std::string_view path) {
    std::vector<std::string> out;
    while (true) {
        auto colon = path.find(':');
        std::string_view dir = path.substr(0, colon);
        if (!dir.empty()) out.emplace_back(dir);
        if (colon == std::string_view::npos) break;
        path.remove_prefix(colon + 1);
    }
    return out;
}

PtyMaster::PtyMaster(UniqueFd master) : master_(std::move(master)) {
    closed_signal_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!closed_signal_) throw_errno("eventfd");
}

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
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) throw_errno("");
    }
    return 0;
}

void PtyMaster::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        if (closed()) throw PtyError("the terminal was closed");
        ssize_t n = ::write(master_.get(), bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) throw_errno("");
        // The input queue is full (the program reads nothing): wait for room
        // or for the terminal's end, whichever comes first.
        pollfd fds[2] = {{closed_signal_.get(), POLLIN, 0}, {master_.get(), POLLOUT, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) throw_errno("");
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
    UniqueFd master_fd{master};
    UniqueFd slave_fd{slave};
    if (::fcntl(master, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(slave, F_SETFD, FD_CLOEXEC) != 0) throw_errno("fcntl");
    int flags = ::fcntl(master, F_GETFL);
    if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) throw_errno("fcntl");
    return PtyPair{std::make_shared<PtyMaster>(std::move(master_fd)), std::move(slave_fd)};
}

void PtyKiller::kill() const {
    if (pidfd_) {
        linux_pidfd::send_signal(pidfd_.get(), SIGKILL);
    } else if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
    }
}

PtyKiller PtyChild::killer() const {
    UniqueFd copy;
    if (pidfd_) copy.reset(::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0));
    return PtyKiller(pid_, std::move(copy));
}

std::optional<PtyChild::Exit> PtyChild::wait(int stop_fd) {
    if (pidfd_) {
        while (true) {
            pollfd fds[2] = {{pidfd_.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
            int n = ::poll(fds, stop_fd >= 0 ? 2 : 1, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::nullopt;
            if (fds[0].revents) break;
            if (stop_fd >= 0 && fds[1].revents) return std::nullopt;
        }
    }
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc != 0 || info.si_pid != pid_) return std::nullopt;
    if (info.si_code == CLD_EXITED) return Exit{info.si_status, 0};
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return Exit{128 + info.si_status, info.si_status};
    return std::nullopt;
}

void PtyChild::reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

PtyChild spawn_on_pty(const PtyCommand& command, int slave) {
    // Everything the child needs is prepared here: after fork() it may only
    // make async-signal-safe calls.
    std::vector<std::string> env = merged_environment(command);
    std::string path = resolve_in_path(command.program, env);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* cwd = command.cwd ? command.cwd->c_str() : nullptr;

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw_errno("pipe");
    UniqueFd report_read{pipe_fds[0]};
    UniqueFd report_write{pipe_fds[1]};
    const pid_t parent = ::getpid();

    pid_t pid = ::fork();
    if (pid < 0) throw_errno("fork");
    if (pid == 0) {
        auto fail = [&](int stage) {
            ChildFailure failure{stage, errno};
            [[maybe_unused]] ssize_t ignored = ::write(report_write.get(), &failure, sizeof failure);
            ::_exit(127);
        };
        // The parent may block or ignore signals (the host blocks SIGTERM to
        // read it from a signalfd); a shell must start with the defaults.
        restore_default_signals_in_child();
        if (::setsid() < 0) fail(3);
        if (::ioctl(slave, TIOCSCTTY, 0) != 0) fail(3);
        for (int target = 0; target < 3; ++target) {
            if (::dup2(slave, target) < 0) fail(3);
        }
        // The child goes with us if we die without ending it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The program adopts its orphaned descendants (the setting survives
        // execve): a process that leaves the session and loses its parent
        // (setsid -f, a daemon's double fork) stays below the root by parent
        // links, where the tree kill finds it.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        if (::getppid() != parent) ::_exit(127);
        // Nothing of ours leaks into the program; the report pipe is
        // close-on-exec already and stays open until execve.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        if (cwd && ::chdir(cwd) != 0) fail(1);
        ::execve(path.c_str(), argv.data(), envp.data());
        fail(2);
    }
    report_write.reset();
    // The child cannot be reaped before we wait for it, so the pidfd names it.
    UniqueFd pidfd{linux_pidfd::open(pid)};
    ChildFailure failure{};
    ssize_t got;
    do {
        got = ::read(report_read.get(), &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        std::string stage = failure.stage == 1   ? fmt::format("cannot enter {}", cwd ? cwd : "")
                            : failure.stage == 2 ? fmt::format("cannot run {}", path)
                                                 : std::string("cannot attach the terminal");
        throw PtyError(fmt::format("{}: {}", stage, errno_text(failure.error)));
    }
    return PtyChild(pid, std::move(pidfd));
}

}  // namespace zolvet::platform
