#include "db/scripts/commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>

#include "core/remove_below.h"
#include "core/atomic_file.h"
#include "core/bounded_read.h"
#include "core/error.h"
#include "core/file_write_locks.h"
#include "core/unique_fd.h"
#include "core/utf8_check.h"
#include "fs_guard/fs_guard.h"
#include "lib/app.h"
#include "sync/db/paths.h"
#include "sync/db/private_files.h"

namespace zolvet::db_scripts {

using lib::App;
using lib::CommandRegistry;
using lib::Invocation;
using lib::on_blocking_pool;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kScriptLimit = 1'048'576;

fs::path script_folder(App& app, const std::optional<std::string>& scope) {
    fs::path folder = sync::current_account_dir(app) / "scripts" / "db";
    if (scope) folder /= fs_guard::checked_file_name(*scope);
    return folder;
}

// The scripts folders are ours: a link (or a file) where one belongs is
// refused, never followed, so a save or delete never acts elsewhere. Opened
// one name at a time below the account folder; ENOENT when missing and
// `missing` is Fail.
std::error_code check_script_folder(App& app, const std::optional<std::string>& scope, sync::MissingDirs missing) {
    fs::path relative = fs::path("scripts") / "db";
    if (scope) relative /= fs_guard::checked_file_name(*scope);
    std::error_code ec;
    sync::open_private_dirs_below(sync::current_account_dir(app), relative, missing, ec);
    return ec;
}

fs::path script_file_path(App& app, const std::string& name, const std::optional<std::string>& scope) {
    std::string file = fs_guard::checked_file_name(name) + ".sql";
    return script_folder(app, scope) / file;
}

fs::path meta_path(fs::path script) { return script.replace_extension(".json"); }

std::int64_t modified_ms(const fs::path& file) {
    std::error_code ec;
    auto time = fs::last_write_time(file, ec);
    if (ec) return 0;
    auto since_epoch = std::chrono::file_clock::to_sys(time).time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return ms < 0 ? 0 : ms;
}

// The whole file, or the error's text (a folder answers "Is a directory",
// a FIFO or device "not a regular file"). The folder is ours but a user
// may have put a script there through a link, which is read as the file.
std::optional<std::string> read_file(const fs::path& file, std::error_code& ec) {
    struct stat st {};
    try {
        UniqueFd fd = open_regular_file(file, FileLinks::Follow, &st);
        return read_bounded(fd.get(), kDataFileReadLimit);
    } catch (const std::system_error& e) {
        ec = e.code() == FileReadRefusal::not_regular && S_ISDIR(st.st_mode)
                 ? std::make_error_code(std::errc::is_a_directory)
                 : e.code();
        return std::nullopt;
    }
}

// Replaces the file whole through a private temporary file renamed over it:
// a link planted in its place is replaced, never written through, and a
// reader sees the old content or the new one.
void write_private(const fs::path& file, std::string_view text, std::string_view failure) {
    try {
        write_file_atomically(file, text, sync::kPrivateFileMode);
    } catch (const std::system_error& e) {
        throw Error(std::string(failure) + e.code().message());
    }
}

void remove_file_if_present(const fs::path& file, std::string_view label) {
    std::error_code ec;
    remove_file_of_ours(file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        throw Error("Failed to delete " + std::string(label) + ": " + ec.message());
    }
}

// The script's text; nullopt only for a missing file when `missing_ok`.
std::optional<std::string> read_script(const fs::path& file, bool missing_ok) {
    std::error_code ec;
    auto text = read_file(file, ec);
    if (!text) {
        if (missing_ok && ec == std::errc::no_such_file_or_directory) return std::nullopt;
        throw Error("Failed to read script: " + ec.message());
    }
    if (!is_valid_utf8(*text)) throw Error("Failed to read script: stream did not contain valid UTF-8");
    return text;
}

Json db_scripts_list(Invocation& in) {
    auto scope = in.opt<std::string>("scope");
    std::vector<Json> entries;
    std::set<std::string> scoped_names;
    auto listed_folder = [&](const std::optional<std::string>& folder_scope) {
        std::error_code ec = check_script_folder(in.app(), folder_scope, sync::MissingDirs::Fail);
        if (ec && ec != std::errc::no_such_file_or_directory) throw Error("Failed to list scripts: " + ec.message());
        return script_folder(in.app(), folder_scope);
    };
    if (scope) {
        for (auto& entry : list_db_scripts(listed_folder(scope))) {
            scoped_names.insert(entry["name"].get<std::string>());
            entries.push_back(std::move(entry));
        }
    }
    for (auto& entry : list_db_scripts(listed_folder(std::nullopt))) {
        if (!scoped_names.contains(entry["name"].get<std::string>())) entries.push_back(std::move(entry));
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
        return a["modifiedMs"].get<std::int64_t>() > b["modifiedMs"].get<std::int64_t>();
    });
    Json out = Json::array();
    for (auto& entry : entries) out.push_back(std::move(entry));
    return out;
}

// A folder that is missing reads as a missing script; any other refusal of
// the folder is the read's error.
std::optional<std::string> read_script_in(App& app, const std::string& name, const std::optional<std::string>& scope,
                                          bool missing_ok) {
    fs::path file = script_file_path(app, name, scope);
    if (std::error_code ec = check_script_folder(app, scope, sync::MissingDirs::Fail)) {
        if (missing_ok && ec == std::errc::no_such_file_or_directory) return std::nullopt;
        throw Error("Failed to read script: " + ec.message());
    }
    return read_script(file, missing_ok);
}

Json db_script_read(Invocation& in) {
    auto name = in.arg<std::string>("name");
    auto scope = in.opt<std::string>("scope");
    if (scope) {
        if (auto text = read_script_in(in.app(), name, scope, true)) return *text;
    }
    return *read_script_in(in.app(), name, std::nullopt, false);
}

Json db_script_write(Invocation& in) {
    auto name = in.arg<std::string>("name");
    auto content = in.arg<std::string>("content");
    auto meta = in.opt<Json>("meta");
    auto scope = in.opt<std::string>("scope");
    if (content.size() > kScriptLimit) throw Error("Script exceeds the 1 MiB limit");
    fs::path file = script_file_path(in.app(), name, scope);
    fs::path folder = file.parent_path();
    if (folder.empty()) throw Error("Invalid script path");
    std::error_code ec = check_script_folder(in.app(), scope, sync::MissingDirs::Create);
    if (ec) throw Error("Failed to create scripts directory: " + ec.message());
    // The text and its metadata are one save: another save of the same name
    // waits, so the last one to write wins both files.
    auto pair_lock = file_write_locks().lock_for(file);
    std::lock_guard<std::mutex> hold(*pair_lock);
    write_private(file, content, "Failed to write script: ");
    if (meta) {
        write_private(meta_path(file), meta->dump(2), "Failed to write script metadata: ");
    } else {
        remove_file_of_ours(meta_path(file), ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            throw Error("Failed to clear script metadata: " + ec.message());
        }
    }
    return nullptr;
}

Json db_script_delete(Invocation& in) {
    auto name = in.arg<std::string>("name");
    auto scope = in.opt<std::string>("scope");
    // Nothing to delete in a missing folder; a folder that is a link is never entered.
    auto folder_refused = [&](const std::optional<std::string>& folder_scope) {
        std::error_code ec = check_script_folder(in.app(), folder_scope, sync::MissingDirs::Fail);
        if (ec && ec != std::errc::no_such_file_or_directory) throw Error("Failed to delete script: " + ec.message());
        return bool(ec);
    };
    if (scope && !folder_refused(scope)) {
        fs::path scoped = script_file_path(in.app(), name, scope);
        auto pair_lock = file_write_locks().lock_for(scoped);
        std::lock_guard<std::mutex> hold(*pair_lock);
        remove_file_if_present(scoped, "script");
        remove_file_if_present(meta_path(scoped), "script metadata");
    }
    // A scoped delete also removes the shared script of the same name.
    fs::path shared = script_file_path(in.app(), name, std::nullopt);
    if (folder_refused(std::nullopt)) return nullptr;
    auto pair_lock = file_write_locks().lock_for(shared);
    std::lock_guard<std::mutex> hold(*pair_lock);
    remove_file_if_present(shared, "script");
    remove_file_if_present(meta_path(shared), "script metadata");
    return nullptr;
}

}  // namespace

Json list_db_scripts(const fs::path& folder) {
    Json out = Json::array();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec == std::errc::no_such_file_or_directory) return out;
    if (ec) throw Error("Failed to list scripts: " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& entry = it->path();
        std::string extension = entry.extension().native();
        std::string stem = entry.stem().native();
        if (extension != ".sql" || !is_valid_utf8(stem)) continue;
        Json meta = nullptr;
        std::error_code read_ec;
        if (auto text = read_file(folder / (stem + ".json"), read_ec)) {
            Json parsed = Json::parse(*text, nullptr, false);
            if (!parsed.is_discarded()) meta = std::move(parsed);
        }
        out.push_back({{"name", stem}, {"modifiedMs", modified_ms(entry)}, {"meta", std::move(meta)}});
    }
    if (ec) throw Error("Failed to list scripts: " + ec.message());
    return out;
}

void register_script_commands(CommandRegistry& commands) {
    commands.bind("db_scripts_list", on_blocking_pool(&db_scripts_list));
    commands.bind("db_script_read", on_blocking_pool(&db_script_read));
    commands.bind("db_script_write", on_blocking_pool(&db_script_write));
    commands.bind("db_script_delete", on_blocking_pool(&db_script_delete));
}

}  // namespace zolvet::db_scripts
