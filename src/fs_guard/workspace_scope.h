// Registering a workspace folder: the folder the user picked for a workspace
// is checked and then opened, with everything below it and its .gitignore,
// to the interface's file-system access for the rest of the run.
#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace zolvet::lib {
class App;
class CommandRegistry;
}  // namespace zolvet::lib

namespace zolvet::fs_guard {

// The run-time part of the interface's file-system scope: the entries
// registered while the program runs. Only grows; lives for the whole run.
// A managed state; any thread may call it.
class WorkspaceScopes {
public:
    struct Entry {
        std::filesystem::path path;
        bool recursive = false;  // the folder and everything below it
        bool is_file = false;    // one file, whether it exists or not
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // Adds `dir` (and everything below it when `recursive`).
    void allow_directory(const std::filesystem::path& dir, bool recursive);
    // Adds one file, whether it exists or not.
    void allow_file(const std::filesystem::path& file);

    std::vector<Entry> entries() const;

private:
    void add(Entry entry);

    mutable std::mutex mu_;  // guards entries_
    std::vector<Entry> entries_;
};

// The command body: checks `root_path` with check_workspace_folder and adds
// the canonical folder (recursively) and its .gitignore. Only the canonical
// form is added: the text as given could later be re-pointed by a link.
Json register_workspace_scope(lib::App& app, std::string_view root_path);

}  // namespace zolvet::fs_guard
