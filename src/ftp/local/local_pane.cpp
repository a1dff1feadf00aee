/*
 * Carries out the local side of the file view: listing folders, creating one, opening a file and
 * revealing a path, each as a coroutine command that reports failure by throwing. Listing and
 * creating run through the runtime's blocking call, with their arguments copied into the work.
 * Opening first asks the path guard and then looks for signs of a program; a file caught by either
 * is shown in the file manager instead of launched. Showing races the file manager's answer
 * against a timer and falls back to opening the containing folder.
 */
#include "ftp/local/local_pane.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "core/c_text.h"
#include "core/bounded_read.h"
#include "core/error.h"
#include "core/utf8.h"
#include "fs_guard/fs_guard.h"
#include "lib/app.h"
#include "lib/dispatcher.h"
#include "lib/path_arg.h"
#include "platform/file_manager.h"
#include "platform/open_folder.h"

namespace zolvet::ftp {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

// How long the file manager gets to show a file before its folder is opened.
constexpr std::chrono::milliseconds kFileManagerWait{5000};

// Strips a fixed set of ASCII blanks, whatever the locale; text made only of blanks becomes empty,
// which the callers treat as not given.
std::string trim(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// Compares whole components, so /home/ab is not inside /home/a although the strings share a
// prefix. A folder counts as inside itself. The test looks at the text only, so both paths must be
// canonical already, or a link or ".." would mislead it.
bool inside(const fs::path& child, const fs::path& folder) {
    auto c = child.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++c) {
        // A trailing slash yields an empty last component: "/home/a/" ends in "a" and "". It is
        // skipped, or /home/a/b would fail to match.
        if (f->empty() && std::next(f) == folder.end()) break;
        if (c == child.end() || *c != *f) return false;
    }
    return true;
}

// Times before 1970 become "no time", and fractions of a second are dropped.
std::optional<std::int64_t> secs_of(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

// Hands `target` to the desktop's opener, which then runs on by itself:
// nothing of it stays with the program and no thread waits for it.
std::optional<std::string> launch_default_program(const fs::path& target) {
    try {
        platform::open_with_default_program(target);
    } catch (const Error& e) {
        return e.text();
    }
    return std::nullopt;
}

asio::awaitable<Json> ftp_local_list(lib::Invocation& in) {
    std::optional<std::string> requested = in.opt<lib::LocalPath>("path");
    std::string folder;
    // A missing or blank path means the home folder.
    if (!requested || trim(*requested).empty()) {
        std::optional<fs::path> home = fs_guard::home_folder();
        if (!home) throw Error("home dir unavailable: the home folder is not known");
        folder = home->string();
    } else {
        folder = trim(*requested);
    }
    // Named: GCC 12 destroys a temporary handed to a coroutine twice.
    auto work = [folder] { return local_listing(folder); };
    co_return co_await in.app().runtime().blocking("local list", work);
}

asio::awaitable<Json> ftp_local_mkdir(lib::Invocation& in) {
    std::string path = in.arg<lib::LocalPath>("path");
    std::string root = in.arg<lib::LocalPath>("root");
    auto work = [path, root] { return make_local_folder(path, root); };
    // Refusals come back as text from the worker and are turned into an exception here.
    std::optional<std::string> refusal = co_await in.app().runtime().blocking("local mkdir", work);
    if (refusal) throw Error(*refusal);
    co_return nullptr;
}

asio::awaitable<Json> ftp_local_open(lib::Invocation& in) {
    std::string path = in.arg<lib::LocalPath>("path");
    // The checks and the launch below use this resolved path; the text the user gave serves only
    // for messages.
    fs::path canonical = fs_guard::resolve_local_user_path(path, fs_guard::own_data_dirs(in.app()));
    std::error_code ec;
    if (!fs::is_regular_file(canonical, ec)) throw Error(path + " is not a file");
    if (fs_guard::local_open_guard(canonical.string()) || looks_runnable(canonical)) {
        if (std::optional<std::string> failure = co_await show_in_explorer(canonical)) throw Error(*failure);
        co_return nullptr;
    }
    if (std::optional<std::string> failure = launch_default_program(canonical)) {
        throw Error(fmt::format("could not open {}: {}", path, *failure));
    }
    co_return nullptr;
}

asio::awaitable<Json> ftp_local_reveal(lib::Invocation& in) {
    std::string path = in.arg<lib::LocalPath>("path");
    std::error_code ec;
    // Fails for a path that does not exist, so what follows deals with a real target with its
    // links resolved. A folder is then opened itself, while anything else is shown within its
    // parent.
    fs::path canonical = fs::canonical(fs::path(path), ec);
    if (ec) throw Error(fmt::format("cannot resolve {}: {}", path, ec.message()));
    if (fs::is_directory(canonical, ec)) {
        if (std::optional<std::string> failure = launch_default_program(canonical)) {
            throw Error(fmt::format("could not open {}: {}", path, *failure));
        }
        co_return nullptr;
    }
    if (std::optional<std::string> failure = co_await show_in_explorer(canonical)) throw Error(*failure);
    co_return nullptr;
}

}  // namespace

std::optional<std::int64_t> local_mtime_secs(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return secs_of(st);
}

Json local_listing(const std::string& requested) {
    std::error_code ec;
    fs::path folder = fs::canonical(fs::path(requested), ec);
    // A path that cannot be resolved is tried as given, so that the iterator below produces the
    // error for it.
    if (ec) folder = fs::path(requested);
    fs::directory_iterator it(folder, ec);
    if (ec) throw Error(fmt::format("cannot list {}: {}", folder.string(), ec.message()));
    std::vector<FtpEntry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A read error part-way ends the listing, and the entries gathered so far are still
        // returned.
        if (ec) break;
        const fs::path& full = it->path();
        struct stat st {};
        // An entry deleted since the folder was read is left out instead of failing the whole
        // listing.
        if (::lstat(full.c_str(), &st) != 0) continue;
        FtpEntry entry;
        entry.is_symlink = S_ISLNK(st.st_mode);
        if (entry.is_symlink) {
            struct stat target {};
            // A link is listed with its target's type, size and time, so a link to a folder counts
            // as a folder. A dangling link keeps its own values. The link flag is taken beforehand
            // because this overwrites the data.
            if (::stat(full.c_str(), &target) == 0) st = target;
        }
        entry.name = utf8_lossy(full.filename().string());
        entry.path = utf8_lossy(full.string());
        entry.is_dir = S_ISDIR(st.st_mode);
        entry.size = static_cast<std::uint64_t>(st.st_size);
        entry.mtime = secs_of(st);
        entries.push_back(std::move(entry));
    }
    sort_entries(entries);
    Json out = Json::object();
    out["path"] = utf8_lossy(folder.string());
    Json list = Json::array();
    for (const FtpEntry& e : entries) list.push_back(entry_json(e));
    out["entries"] = std::move(list);
    return out;
}

// Returns the reason for a refusal, or nothing on success. The place is checked before anything is
// created and again afterwards; a folder that already exists is a success.
std::optional<std::string> make_local_folder(std::string_view path_text, std::string_view root_text) {
    std::string path(path_text);
    fs::path target{path};
    for (const fs::path& part : target) {
        // Tested per component, so a name such as "a..b" is allowed.
        if (part == "..") return std::string("folder path must not contain \"..\"");
    }
    if (trim(root_text).empty()) return std::string("a folder download needs the selected local folder");
    std::error_code ec;
    fs::path root = fs::canonical(fs::path(std::string(root_text)), ec);
    if (ec) return fmt::format("cannot resolve the local folder {}: {}", root_text, ec.message());
    fs::path existing = target;
    // Climbs to the nearest ancestor that exists. For /d/x/y where only /d exists it tries /d/x/y,
    // then /d/x, and stops at /d. An empty parent, or one equal to the path itself, ends the
    // climb, which would otherwise never finish.
    for (;;) {
        struct stat st {};
        if (::stat(existing.c_str(), &st) == 0) break;
        fs::path parent = existing.parent_path();
        if (parent.empty() || parent == existing) return path + " has no existing parent";
        existing = parent;
    }
    // Resolving links is what makes the test meaningful: if /d/link points to /etc, then
    // /d/link/new resolves to /etc here and is refused before anything is made.
    fs::path canonical_existing = fs::canonical(existing, ec);
    if (ec) return fmt::format("cannot resolve {}: {}", existing.string(), ec.message());
    if (!inside(canonical_existing, root)) return path + " is outside the selected local folder";
    fs::create_directories(target, ec);
    if (ec) return fmt::format("cannot create {}: {}", path, ec.message());
    // Checked again on the finished folder, because a component may have been replaced by a link
    // between the first test and the creation.
    fs::path made = fs::canonical(target, ec);
    if (ec) return fmt::format("cannot resolve {}: {}", path, ec.message());
    if (!inside(made, root)) return path + " resolved outside the selected local folder";
    return std::nullopt;
}

// True if any execute bit is set or the content starts like a script ("#!") or an ELF binary, so a
// script without its execute bit still counts. A file that cannot be opened gives false unless its
// mode bits already decided.
bool looks_runnable(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))) return true;
    // Only its first bytes, and never from a FIFO swapped in meanwhile.
    char head[4] = {};
    // Signed, so a failed read (-1) passes neither length test below; a one-byte file passes
    // neither as well.
    ssize_t n = 0;
    try {
        UniqueFd fd = open_regular_file(file, FileLinks::Follow);
        n = ::read(fd.get(), head, sizeof head);
    } catch (const std::system_error&) {
        return false;
    }
    if (n >= 2 && head[0] == '#' && head[1] == '!') return true;
    return n == 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
}

// Returns nothing once the file is shown or its folder handed to the opener, else the reason why
// that opener failed.
asio::awaitable<std::optional<std::string>> show_in_explorer(const fs::path& path) {
    using Outcome = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;
    const auto executor = co_await asio::this_coro::executor;
    // Shared with the callback, which may still fire after this coroutine has stopped waiting. The
    // one-slot buffer keeps an answer that arrives before the receive begins.
    auto outcome = std::make_shared<Outcome>(executor, 1);
    platform::CancelShowItems cancel = platform::show_items_in_file_manager(
        path, [outcome](bool shown) { outcome->try_send(boost::system::error_code{}, shown); });
    // The bus's answer is waited for here, without a thread, and only so
    // long: a bus that never answers costs its own thread until cancelled.
    asio::steady_timer bound(executor, kFileManagerWait);
    constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
    // The first to finish cancels the other: index 0 is the answer, index 1 the timer. Errors come
    // as values, so a cancelled wait also counts as finished and is recognised below.
    auto first = co_await (outcome->async_receive(kTuple) || bound.async_wait(kTuple));
    cancel();
    boost::system::error_code error;
    bool shown = false;
    if (first.index() == 0) {
        std::tie(error, shown) = std::get<0>(first);
    } else {
        // An expired timer carries no error and leaves "shown" false, which leads to the folder
        // fallback just as a negative answer does.
        std::tie(error) = std::get<1>(first);
    }
    // The exit cancelled the wait: nothing is opened on the way out.
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
    if (shown) co_return std::nullopt;
    // No file manager on the bus: open the folder that holds the file.
    if (std::optional<std::string> failure = launch_default_program(path.parent_path())) {
        co_return "could not open the file location: " + *failure;
    }
    co_return std::nullopt;
}

// The handlers are local to this source, so these bindings are how other code reaches them.
void register_local_pane_commands(lib::CommandRegistry& commands) {
    commands.bind("ftp_local_list", &ftp_local_list);
    commands.bind("ftp_local_mkdir", &ftp_local_mkdir);
    commands.bind("ftp_local_open", &ftp_local_open);
    commands.bind("ftp_local_reveal", &ftp_local_reveal);
}

}  // namespace zolvet::ftp
