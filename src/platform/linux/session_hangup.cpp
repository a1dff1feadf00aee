#include "platform/session_hangup.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "core/log.h"
#include "platform/spawn.h"

namespace zolvet::platform {
namespace {

constexpr std::string_view kLog = "zolvet::platform::session_hangup";

// The watcher, run by /bin/sh: lines "+<id>" and "-<id>" list the sessions;
// at the end of its input it hangs up every process of those still listed.
// The fields after the command name in /proc/<pid>/stat start with the
// state; the fourth is the session.
constexpr const char* kWatcher = R"sh(sessions=" "
while read -r change; do
  case $change in
    +*) sessions="$sessions${change#+} " ;;
    -*) kept=" "; for s in $sessions; do [ "$s" = "${change#-}" ] || kept="$kept$s "; done; sessions=$kept ;;
  esac
done
[ "$sessions" = " " ] && exit 0
for d in /proc/[0-9]*; do
  read -r stat 2>/dev/null < "$d/stat" || continue
  set -- ${stat##*) }
  case $sessions in *" $4 "*) kill -HUP "${d#/proc/}" 2>/dev/null; kill -CONT "${d#/proc/}" 2>/dev/null ;; esac
done
)sh";

}  // namespace

void SessionHangup::add(pid_t leader) { send('+', leader); }

void SessionHangup::remove(pid_t leader) { send('-', leader); }

void SessionHangup::send(char change, pid_t leader) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) {
        started_ = true;
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            log::warn(kLog, "no hang-up watcher for terminals: {}", std::strerror(errno));
            return;
        }
        UniqueFd ours{ends[0]};
        UniqueFd theirs{ends[1]};  // blocking: the watcher waits in read for the next line
        // Ours never waits: a watcher that stopped reading must not hold a terminal's start.
        int flags = ::fcntl(ours.get(), F_GETFL);
        if (flags < 0 || ::fcntl(ours.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
            log::warn(kLog, "no hang-up watcher for terminals: {}", std::strerror(errno));
            return;
        }
        SpawnSpec spec;
        spec.program = "/bin/sh";
        spec.args = {"-c", kWatcher, "zolvet-hangup-watcher"};
        spec.output = ChildOutput::Discard;
        spec.input = theirs.get();
        try {
            spawn_detached(spec);
        } catch (const SpawnError& e) {
            log::warn(kLog, "no hang-up watcher for terminals: {}", e.what());
            return;
        }
        channel_ = std::move(ours);
    }
    if (!channel_) return;
    std::string line = fmt::format("{}{}\n", change, leader);
    // A few bytes into a socket's buffer: it never fills while the watcher
    // reads, and a watcher that is gone costs no signal (MSG_NOSIGNAL).
    if (::send(channel_.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        log::warn(kLog, "the hang-up watcher did not take {}", line.substr(0, line.size() - 1));
    }
}

}  // namespace zolvet::platform
