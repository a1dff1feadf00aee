// Asks the desktop's file manager to show a file selected, over the session
// bus (org.freedesktop.FileManager1.ShowItems). The bus is reached on a
// thread of its own through a private connection, so a bus that accepts and
// never answers holds that thread alone, never a caller's; the caller bounds
// its own wait and cancels the rest.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

namespace zolvet::platform {

// Ends a request's wait for the bus: its `done` follows with false. Any
// thread, any number of times.
using CancelShowItems = std::function<void()>;

// Starts the request; `done` runs once, on the request's thread, with true
// when the file manager took it and false when there is no bus or file
// manager, it refused, or the request was cancelled.
CancelShowItems show_items_in_file_manager(const std::filesystem::path& path, std::function<void(bool shown)> done);

}  // namespace zolvet::platform
