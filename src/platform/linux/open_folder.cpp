#include "platform/open_folder.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "core/process_signals.h"
#include "core/error.h"

extern char** environ;

namespace zolvet::platform {

void open_folder(const std::filesystem::path& folder) {
    // An argument vector, never a shell line: the path reaches the launcher
    // as one argument whatever characters it holds.
    std::string program = "xdg-open";
    std::string path = folder.string();
    char* argv[] = {program.data(), path.data(), nullptr};
    // The launcher reads nothing and writes only to standard error: our own
    // standard streams may carry a protocol (the headless host's lines).
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    // The launcher starts with the defaults of every signal, not with what we ignore.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    set_default_signals_for_spawn(attr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw Error(fmt::format("{}: {}", program, std::strerror(rc)));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw Error(fmt::format("{}: {}", program, std::strerror(errno)));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    if (WIFEXITED(status)) throw Error(fmt::format("{} exited with status {}", program, WEXITSTATUS(status)));
    throw Error(fmt::format("{} was ended by signal {}", program, WTERMSIG(status)));
}

}  // namespace zolvet::platform
