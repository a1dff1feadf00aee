// Hands files and folders to the desktop's default program for them, through
// `xdg-open <path>` started as an argument vector (never through a shell) by
// the program's one spawner: the launcher reads /dev/null, writes to our
// standard error and holds nothing else of ours.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>

namespace zolvet::platform {

// How long open_folder waits for the launcher before it takes the folder for
// handed over: a launcher that stays (a file manager that never forks) holds
// no caller longer than this.
inline constexpr std::chrono::milliseconds kLauncherWait{2000};

// Opens `folder` in the file manager and waits until the launcher has
// finished, at most `wait`; its end is collected on `reaper`'s event loop
// either way. Throws zolvet::Error with the reason when the launcher cannot
// be started or ends with a failure status within that time.
void open_folder(const std::filesystem::path& folder, boost::asio::any_io_executor reaper,
                 std::chrono::milliseconds wait = kLauncherWait);

// Opens `path` with its default program and returns at once: the program
// runs on by itself, adopted by the system's init, and nothing of it stays
// with us. Throws zolvet::Error with the system's reason ("No such file or
// directory") when the launcher cannot be started.
void open_with_default_program(const std::filesystem::path& path);

}  // namespace zolvet::platform
