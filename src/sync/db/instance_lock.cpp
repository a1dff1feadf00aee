#include "sync/db/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/bounded_read.h"
#include "core/error.h"
#include "core/unique_fd.h"
#include "sync/db/private_files.h"

namespace zolvet::sync {
namespace fs = std::filesystem;
namespace {

std::mutex g_held_mu;
// The folders this process holds, and their lock files, for its whole life.
std::map<std::string, UniqueFd>& held_folders() {
    static auto* held = new std::map<std::string, UniqueFd>();  // never destroyed: held until the process ends
    return *held;
}

}  // namespace

void hold_data_folder(const fs::path& data_dir, std::chrono::milliseconds wait) {
    const std::string key = data_dir.lexically_normal().native();
    std::lock_guard<std::mutex> hold(g_held_mu);
    if (held_folders().count(key)) return;
    std::error_code ec;
    create_private_dirs(data_dir, ec);
    if (ec) throw Error(fmt::format("cannot lock the data folder {}: {}", data_dir.string(), ec.message()));
    const fs::path file = data_dir / std::string(kInstanceLockName);
    // Close-on-exec, so no program we start holds it; a link planted at the
    // name is not followed.
    UniqueFd fd;
    try {
        fd = open_regular_file_for_writing(file, O_RDWR | O_CREAT | O_NOFOLLOW, kPrivateFileMode);
    } catch (const std::system_error& e) {
        throw Error(fmt::format("cannot lock the data folder {}: {}", data_dir.string(), e.code().message()));
    }
    const auto give_up = std::chrono::steady_clock::now() + wait;
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            throw Error(fmt::format("cannot lock the data folder {}: {}", data_dir.string(),
                                    std::generic_category().message(errno)));
        }
        // The other process may be ending: its lock goes with it.
        if (std::chrono::steady_clock::now() >= give_up) {
            throw Error(fmt::format("the data folder {} is in use by another Zolvet process", data_dir.string()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    held_folders().emplace(key, std::move(fd));
}

}  // namespace zolvet::sync
