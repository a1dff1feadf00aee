/*
 * Takes a downloaded package from a caller-supplied path to a running installer and, by a separate
 * call, ends the application. The path is resolved to its real location, required to lie in the
 * updates folder and to be a regular file, and its embedded version is checked; only then does
 * launch_installer get it. That last step tests no more than the extension, so the checks before
 * it must have been made. The desktop's opener is looked up in PATH and started detached. Refusals
 * are thrown as Error with a text for the caller.
 */
#include "updates/launch/update_launch.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/c_text.h"
#include "core/app_identity.h"
#include "core/error.h"
#include "core/log.h"
#include "core/runtime.h"
#include "fs_guard/path_compare.h"
#include "lib/app.h"
#include "platform/shell.h"
#include "platform/spawn.h"
#include "updates/artifact_version/artifact_version.h"
#include "updates/download.h"

namespace zolvet::updates {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "zolvet::updates::launch";
constexpr auto kExitDelay = std::chrono::milliseconds(700);

// Takes a positive errno value such as ENOENT; the generic category is the one whose codes are
// errno values.
std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Folds ASCII letters by hand, so the locale plays no part: "setup.DEB" passes, "setup.deb.part"
// has the extension ".part" and fails. A file named just ".deb" has no extension for
// std::filesystem and fails too.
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
        // An empty entry means the current folder, as in a shell: "/usr/bin::/bin" tries /usr/bin,
        // then ".", then /bin.
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        // The last entry has no colon after it. This must be tested before the prefix is removed:
        // npos + 1 wraps to 0, and the loop would try the same entry forever.
        if (colon == std::string_view::npos) return {};
        dirs.remove_prefix(colon + 1);
    }
}

// Starts the program in a session of its own, adopted by init at once, so
// the program keeps no handle on it and it never becomes our zombie. It
// holds none of our streams: an installer may run long after we are gone.
void spawn_detached(const std::string& program, const std::vector<std::string>& args) {
    platform::SpawnSpec spec;
    spec.program = program;
    spec.args = args;
    spec.output = platform::ChildOutput::Discard;
    try {
        platform::spawn_detached(spec);
    } catch (const platform::SpawnError& e) {
        throw Error("Failed to start installer: " + os_text(e.error()));
    }
}

}  // namespace

// Returning normally means that the opener was started, not that the package was installed.
void launch_installer(const fs::path& canonical) {
    if (!is_deb(canonical)) throw Error("Failed to start installer: only .deb packages are installed on Linux");
    std::string opener = find_in_path("xdg-open");
    if (opener.empty()) throw Error("Failed to start installer: " + os_text(ENOENT));
    spawn_detached(opener, {canonical.string()});
    log::info(kLog, "[update] started installer {} with [\"{}\"] through xdg-open", canonical.string(),
              canonical.string());
}

void open_update_installer(lib::App& app, std::string_view path, std::optional<std::string> expected_version) {
    const fs::path folder = updates_dir(app);
    if (path.empty() || path.front() != '/') throw Error("Installer path must be absolute");
    // The system reads a path only up to its first NUL, so a longer text would be checked as one
    // name and opened as another.
    if (holds_nul(path)) {
        throw Error("Invalid installer path: path must not contain a NUL character");
    }
    std::error_code ec;
    // Symbolic links and ".." are resolved before the containment test, so a link in the updates
    // folder is judged by the file it points to. The file must exist for this to succeed.
    fs::path installer = fs::canonical(fs::path(path), ec);
    if (ec) throw Error("Invalid installer path: " + ec.message());
    // Resolved as well, or a data folder reached through a link would make its own installers look
    // as if they lay outside. It fails when the folder does not exist yet, since updates_dir
    // creates nothing.
    fs::path canonical_folder = fs::canonical(folder, ec);
    if (ec) throw Error("Updates directory unavailable: " + ec.message());
    if (!fs_guard::path_is_within(installer, canonical_folder)) {
        throw Error("Installer must be inside the app updates directory");
    }
    if (!fs::is_regular_file(installer, ec)) throw Error("Installer file not found");
    std::optional<std::string_view> expected;
    // A view into the by-value parameter, which lives until this function returns.
    if (expected_version) expected = *expected_version;
    if (auto refusal = check_artifact_version(read_artifact_version(installer), kAppVersion, expected)) {
        throw Error(*refusal);
    }
    launch_installer(installer);
}

void quit_for_update(lib::App& app) {
    if (auto flag = app.state<lib::CloseToTray>()) flag->enabled.store(false);
    app.runtime().spawn_after(kExitDelay, [&app] {
        // The shell is looked up when the delay has passed, not when it is set; without one, no
        // exit is requested.
        if (platform::Shell* shell = app.shell()) shell->request_exit(0);
    });
}

}  // namespace zolvet::updates
