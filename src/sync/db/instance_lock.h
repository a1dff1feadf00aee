// One process per data folder. The stores under it keep their order with
// one process's locks (the known-hosts store, the file write locks, the
// account database's connection), so a second process on the same folder
// would lose what the first one saved. The first start takes an exclusive
// lock on a file in the folder and holds it for the rest of its life; the
// descriptor is close-on-exec and the lock belongs to it alone (flock), so
// no program we start inherits it, and it goes with the process however
// it ends. Called once from the setup step, on the main thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

namespace zolvet::sync {

inline constexpr std::string_view kInstanceLockName = ".instance.lock";

// How long a start waits for a process that holds the folder and is
// ending (a quit followed at once by a new start).
inline constexpr std::chrono::milliseconds kInstanceLockWait{5000};

// Takes the folder's lock for the rest of the process, creating the folder
// (0700) when missing; a folder this process holds already is fine. Throws
// Error("the data folder <path> is in use by another Zolvet process") when
// another process still holds it after `wait`, and Error("cannot lock the
// data folder <path>: <reason>") when the lock file cannot be had.
void hold_data_folder(const std::filesystem::path& data_dir, std::chrono::milliseconds wait = kInstanceLockWait);

}  // namespace zolvet::sync
