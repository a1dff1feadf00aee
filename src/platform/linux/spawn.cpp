#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/c_text.h"
#include "core/process_signals.h"
#include "platform/linux/pidfd.h"

extern char** environ;

namespace zolvet::platform {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

[[noreturn]] void throw_errno(std::string_view what) {
    int err = errno;
    throw SpawnError(fmt::format("{}: {}", what, errno_text(err)), err);
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The child's environment as "NAME=value" texts: ours, then the caller's
// `env` settings in order.
std::vector<std::string> merged_environment(const SpawnSpec& spec) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    for (const auto& [name, value] : spec.env) {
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
    throw SpawnError(fmt::format("{}: program not found in PATH", program), ENOENT);
}

// A descriptor the child may dup from: never one of 0, 1 or 2, which the
// child overwrites first.
UniqueFd above_standard_streams(UniqueFd fd) {
    if (fd.get() > 2) return fd;
    return UniqueFd{::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3)};
}

// What the child reports through the close-on-exec pipe when it cannot start.
enum class Stage : int { Chdir = 1, Exec, Terminal, Streams, Fork };
struct ChildFailure {
    Stage stage;
    int error;
};

// Everything prepared before the fork: after it, the child of a threaded
// process may only make async-signal-safe calls.
struct Prepared {
    std::vector<std::string> env;
    std::string path;
    std::vector<char*> argv;
    std::vector<char*> envp;
    const char* cwd = nullptr;
    UniqueFd dev_null;
    UniqueFd terminal;
    UniqueFd input;
    UniqueFd report_read;
    UniqueFd report_write;
};

Prepared prepare(const SpawnSpec& spec) {
    Prepared p;
    p.env = merged_environment(spec);
    p.path = resolve_in_path(spec.program, p.env);
    // A program is handed C strings: a NUL would cut an argument where the
    // caller never meant it to end.
    p.argv.push_back(const_cast<char*>(c_text(spec.program, "the program")));
    for (const auto& a : spec.args) p.argv.push_back(const_cast<char*>(c_text(a, "a program's argument")));
    p.argv.push_back(nullptr);
    for (auto& e : p.env) p.envp.push_back(const_cast<char*>(c_text(e, "a program's environment")));
    p.envp.push_back(nullptr);
    p.cwd = spec.cwd ? c_text(*spec.cwd, "a program's folder") : nullptr;
    p.dev_null = above_standard_streams(UniqueFd{::open("/dev/null", O_RDWR | O_CLOEXEC)});
    if (!p.dev_null) throw_errno("/dev/null");
    if (spec.terminal >= 0) {
        p.terminal = above_standard_streams(UniqueFd{::fcntl(spec.terminal, F_DUPFD_CLOEXEC, 3)});
        if (!p.terminal) throw_errno("terminal");
    }
    if (spec.input >= 0) {
        p.input = above_standard_streams(UniqueFd{::fcntl(spec.input, F_DUPFD_CLOEXEC, 3)});
        if (!p.input) throw_errno("input");
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw_errno("pipe");
    p.report_read = above_standard_streams(UniqueFd{pipe_fds[0]});
    p.report_write = above_standard_streams(UniqueFd{pipe_fds[1]});
    if (!p.report_read || !p.report_write) throw_errno("pipe");
    return p;
}

[[noreturn]] void child_fails(const Prepared& p, Stage stage) {
    ChildFailure failure{stage, errno};
    [[maybe_unused]] ssize_t ignored = ::write(p.report_write.get(), &failure, sizeof failure);
    ::_exit(127);
}

// The parent may block or ignore signals (the host blocks SIGTERM to read it
// from a signalfd and ignores SIGPIPE and SIGXFSZ); a program must start with the defaults.
void reset_signals() { restore_default_signals_in_child(); }

// Marks every descriptor from 3 up close-on-exec: the report pipe stays open
// until execve, nothing else of ours reaches the program.
bool close_from_three() {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return true;
    // A kernel without close_range: every possible descriptor, one by one.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    rlim_t top = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (1u << 20) ? (1u << 20) : limit.rlim_cur;
    for (rlim_t fd = 3; fd < top; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return true;
}

// The child's side, after the fork, up to execve. Async-signal-safe only.
[[noreturn]] void become_program(const Prepared& p, const SpawnSpec& spec) {
    if (p.terminal) {
        if (::ioctl(p.terminal.get(), TIOCSCTTY, 0) != 0) child_fails(p, Stage::Terminal);
        for (int target = 0; target < 3; ++target) {
            if (::dup2(p.terminal.get(), target) < 0) child_fails(p, Stage::Terminal);
        }
        // Orphans of the terminal's program (setsid -f, a daemon's double
        // fork) stay below it by parent links, where the tree kill finds them.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    } else {
        if (::dup2(p.input ? p.input.get() : p.dev_null.get(), 0) < 0) child_fails(p, Stage::Streams);
        // Our standard error may be closed: then nothing is kept of the output.
        bool to_stderr = spec.output == ChildOutput::OurStandardError && ::fcntl(2, F_GETFD) >= 0;
        if (to_stderr) {
            if (::dup2(2, 1) < 0) child_fails(p, Stage::Streams);
        } else {
            if (::dup2(p.dev_null.get(), 1) < 0 || ::dup2(p.dev_null.get(), 2) < 0) child_fails(p, Stage::Streams);
        }
    }
    if (!close_from_three()) child_fails(p, Stage::Streams);
    if (p.cwd && ::chdir(p.cwd) != 0) child_fails(p, Stage::Chdir);
    ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
    child_fails(p, Stage::Exec);
}

// Reads the child's report: nothing when the program runs (the pipe closed
// at execve), else why it could not start.
std::optional<ChildFailure> read_report(Prepared& p) {
    p.report_write.reset();
    ChildFailure failure{};
    ssize_t got;
    do {
        got = ::read(p.report_read.get(), &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof failure)) return failure;
    return std::nullopt;
}

void collect(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::string failure_text(const ChildFailure& failure, const Prepared& p) {
    switch (failure.stage) {
        case Stage::Chdir: return fmt::format("cannot enter {}: {}", p.cwd ? p.cwd : "", errno_text(failure.error));
        case Stage::Exec: return fmt::format("cannot run {}: {}", p.path, errno_text(failure.error));
        case Stage::Terminal: return fmt::format("cannot attach the terminal: {}", errno_text(failure.error));
        case Stage::Streams: return fmt::format("cannot set up the streams: {}", errno_text(failure.error));
        case Stage::Fork: return fmt::format("fork: {}", errno_text(failure.error));
    }
    return errno_text(failure.error);
}

std::optional<ChildExit> exit_of(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return ChildExit{info.si_status, 0};
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return ChildExit{128 + info.si_status, info.si_status};
    return std::nullopt;
}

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

void ChildKiller::kill() const {
    if (pidfd_) {
        linux_pidfd::send_signal(pidfd_.get(), SIGKILL);
    } else if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
    }
}

ChildKiller Child::killer() const {
    UniqueFd copy;
    if (pidfd_) copy.reset(::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0));
    return ChildKiller(pid_, std::move(copy));
}

std::optional<ChildExit> Child::wait(int stop_fd) {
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
    return exit_of(info);
}

void Child::reap() { collect(pid_); }

Child spawn(const SpawnSpec& spec) {
    Prepared p = prepare(spec);
    pid_t pid = ::fork();
    if (pid < 0) throw_errno("fork");
    if (pid == 0) {
        reset_signals();
        if (::setsid() < 0) child_fails(p, spec.terminal >= 0 ? Stage::Terminal : Stage::Streams);
        become_program(p, spec);
    }
    // The child cannot be reaped before we collect it, so the pidfd names it.
    UniqueFd pidfd{linux_pidfd::open(pid)};
    int pidfd_error = errno;
    if (std::optional<ChildFailure> failure = read_report(p)) {
        collect(pid);
        throw SpawnError(failure_text(*failure, p), failure->error);
    }
    if (!pidfd) {
        ::kill(pid, SIGKILL);
        collect(pid);
        throw SpawnError(fmt::format("pidfd: {}", errno_text(pidfd_error)), pidfd_error);
    }
    return Child(pid, std::move(pidfd));
}

void spawn_detached(const SpawnSpec& spec) {
    Prepared p = prepare(spec);
    pid_t middle = ::fork();
    if (middle < 0) throw_errno("fork");
    if (middle == 0) {
        // A short-lived middle child that leads a session of its own and
        // leaves the program to init: a grandchild in that session but not
        // its leader never gains a controlling terminal by opening one.
        reset_signals();
        ::setsid();
        pid_t program = ::fork();
        if (program < 0) child_fails(p, Stage::Fork);
        if (program > 0) ::_exit(0);
        become_program(p, spec);
    }
    std::optional<ChildFailure> failure = read_report(p);
    collect(middle);
    if (failure) throw SpawnError(failure_text(*failure, p), failure->error);
}

void reap_when_ended(boost::asio::any_io_executor executor, Child child,
                     std::function<void(std::optional<ChildExit>)> done) {
    const pid_t pid = child.pid();
    auto watch = std::make_shared<boost::asio::posix::stream_descriptor>(executor, child.take_pidfd().release());
    watch->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                      [watch, pid, done = std::move(done)](const boost::system::error_code& ec) {
                          if (ec) return;  // the loop is going away; the program ends with it
                          siginfo_t info{};
                          int rc;
                          do {
                              rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
                          } while (rc < 0 && errno == EINTR);
                          done(rc == 0 ? exit_of(info) : std::nullopt);
                      });
}

}  // namespace zolvet::platform
