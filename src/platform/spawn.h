// Starts every child process of the program, and collects their ends.
//
// A child takes nothing of ours: its standard input is /dev/null (or the
// terminal it was started on, or the one channel it reads from us), its output goes to our standard error (or
// that terminal), every other descriptor is closed before the program runs,
// every signal has its default disposition and none is blocked, and it leads
// a session of its own, so a signal meant for our process group never reaches
// it. Nothing ties its life to the thread that started it: a terminal's
// program ends when its terminal closes (our exit, or our death, closes the
// master side and the kernel hangs the terminal up), any other child runs on
// by itself. Any thread may call these.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/unique_fd.h"

namespace zolvet::platform {

// A child that could not be started; what() is the reason alone ("cannot run
// /usr/bin/x: Permission denied"), the caller adds its own prefix. error() is
// the system's error number behind it (ENOENT for a program found nowhere).
class SpawnError : public std::runtime_error {
public:
    SpawnError(const std::string& what, int error) : std::runtime_error(what), error_(error) {}
    int error() const { return error_; }

private:
    int error_;
};

// Where a child's standard output and error go when it has no terminal.
enum class ChildOutput {
    OurStandardError,  // a launcher's words stay visible where ours go, never in a protocol stream
    Discard,           // /dev/null: a program that outlives us holds none of our streams
};

// What to start. `program` is a path, or a bare name found through the PATH
// of the child's environment; `args` follow it as argv[1...]; `env` is applied
// in order on top of a copy of our environment (a later setting of a name
// replaces it).
struct SpawnSpec {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> cwd;
    ChildOutput output = ChildOutput::OurStandardError;
    // Standard input when the child's job is to read from us (a pipe's or a
    // socket's end); -1: /dev/null.
    int input = -1;
    // A pseudo-terminal's slave side: the child gets it as its controlling
    // terminal and all three standard streams, and adopts its orphaned
    // descendants (they stay below it by parent links, where a tree kill
    // finds them). -1: no terminal.
    int terminal = -1;
};

// How a child ended: the exit code, or 128 + the signal that ended it.
struct ChildExit {
    int code;
    int signal;  // 0 when it exited by itself
};

// Ends one child through its own pidfd, so a kill can never hit another
// process that reuses the number after the child was reaped.
class ChildKiller {
public:
    ChildKiller() = default;  // kills nothing
    ChildKiller(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    // SIGKILL; errors are ignored (the child may be gone already).
    void kill() const;

private:
    pid_t pid_ = -1;
    UniqueFd pidfd_;
};

// A started child and its pidfd. Its owner collects its end, once: wait() and
// reap() on a thread of its own (a terminal's watcher), or reap_when_ended()
// on an event loop; until then the child's number stays its own.
class Child {
public:
    Child(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    Child(Child&&) = default;
    Child& operator=(Child&&) = default;

    pid_t pid() const { return pid_; }
    // A separate handle that can end the child from another thread.
    ChildKiller killer() const;
    // Blocks until the child has ended or `stop_fd` (any descriptor, -1 for
    // none) becomes readable: for a thread whose one job is this child. The
    // child is left unreaped, so its number (and its session's) cannot be
    // reused before reap(): a tree kill after the exit never reaches a
    // stranger. nullopt when the wait failed or was stopped.
    std::optional<ChildExit> wait(int stop_fd = -1);
    // Collects the ended child. Call once wait() has answered.
    void reap();

    // The child's pidfd, for an owner that watches it itself. Gives it up.
    UniqueFd take_pidfd() { return std::move(pidfd_); }

private:
    pid_t pid_;
    UniqueFd pidfd_;
};

// Starts `spec`. Throws SpawnError with the reason when the program cannot
// be found or started (a failure after the fork comes back through a pipe).
Child spawn(const SpawnSpec& spec);

// Starts `spec` as a program of its own: it is adopted by the system's init
// at once, so nothing of it stays with us, not even its end.
void spawn_detached(const SpawnSpec& spec);

// Collects the end of `child` without holding a thread: its pidfd is watched
// on `executor`'s event loop, and `done` runs there, once, with the exit
// (nullopt when it could not be read). When the loop stops first, `done` is
// dropped unrun.
void reap_when_ended(boost::asio::any_io_executor executor, Child child,
                     std::function<void(std::optional<ChildExit>)> done);

// The folders of a PATH value, in order.
std::vector<std::string> split_path_list(std::string_view path);

}  // namespace zolvet::platform
