#include "updates/launch/update_launch.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/process_signals.h"
#include "core/app_identity.h"
#include "core/error.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/unique_fd.h"
#include "fs_guard/path_compare.h"
#include "lib/app.h"
#include "platform/shell.h"
#include "updates/artifact_version/artifact_version.h"
#include "updates/download.h"

extern char** environ;

namespace zolvet::updates {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "zolvet::updates::launch";
constexpr auto kExitDelay = std::chrono::milliseconds(700);

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

bool is_deb(const fs::path& path) {
    std::string ext = path.extension().string();
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext == ".deb";
}

// The program's path as PATH finds it; empty when it is nowhere.
std::string find_in_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        std::size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) return {};
        dirs.remove_prefix(colon + 1);
    }
}

// Starts `args` as the grandchild of a short-lived child in a session of its
// own, so the program keeps no handle on it and it never becomes our zombie.
// An exec failure comes back through a close-on-exec pipe.
void spawn_detached(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw Error("Failed to start installer: " + os_text(errno));
    UniqueFd read_end(report[0]);
    UniqueFd write_end(report[1]);
    pid_t child = ::fork();
    if (child < 0) throw Error("Failed to start installer: " + os_text(errno));
    if (child == 0) {
        // Only async-signal-safe calls from here on. The installer starts
        // with the defaults of every signal, not with what we ignore.
        restore_default_signals_in_child();
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild < 0) {
            int err = errno;
            (void)!::write(report[1], &err, sizeof err);
            ::_exit(1);
        }
        if (grandchild > 0) ::_exit(0);
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execve(program.c_str(), argv.data(), environ);
        int err = errno;
        (void)!::write(report[1], &err, sizeof err);
        ::_exit(127);
    }
    write_end = UniqueFd();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t got;
    do {
        got = ::read(read_end.get(), &err, sizeof err);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof err)) throw Error("Failed to start installer: " + os_text(err));
}

}  // namespace

void launch_installer(const fs::path& canonical) {
    if (!is_deb(canonical)) throw Error("Failed to start installer: only .deb packages are installed on Linux");
    std::string opener = find_in_path("xdg-open");
    if (opener.empty()) throw Error("Failed to start installer: " + os_text(ENOENT));
    spawn_detached(opener, {"xdg-open", canonical.string()});
    log::info(kLog, "[update] started installer {} with [\"{}\"] through xdg-open", canonical.string(),
              canonical.string());
}

void open_update_installer(lib::App& app, std::string_view path, std::optional<std::string> expected_version) {
    const fs::path folder = updates_dir(app);
    if (path.empty() || path.front() != '/') throw Error("Installer path must be absolute");
    if (path.find('\0') != std::string_view::npos) {
        throw Error("Invalid installer path: path must not contain a NUL character");
    }
    std::error_code ec;
    fs::path installer = fs::canonical(fs::path(path), ec);
    if (ec) throw Error("Invalid installer path: " + ec.message());
    fs::path canonical_folder = fs::canonical(folder, ec);
    if (ec) throw Error("Updates directory unavailable: " + ec.message());
    if (!fs_guard::path_is_within(installer, canonical_folder)) {
        throw Error("Installer must be inside the app updates directory");
    }
    if (!fs::is_regular_file(installer, ec)) throw Error("Installer file not found");
    std::optional<std::string_view> expected;
    if (expected_version) expected = *expected_version;
    if (auto refusal = check_artifact_version(read_artifact_version(installer), kAppVersion, expected)) {
        throw Error(*refusal);
    }
    launch_installer(installer);
}

void quit_for_update(lib::App& app) {
    if (auto flag = app.state<lib::CloseToTray>()) flag->enabled.store(false);
    app.runtime().spawn_after(kExitDelay, [&app] {
        if (platform::Shell* shell = app.shell()) shell->request_exit(0);
    });
}

}  // namespace zolvet::updates
