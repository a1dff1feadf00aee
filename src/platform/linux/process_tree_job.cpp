#include "platform/process_tree_job.h"

#include <dirent.h>
#include <signal.h>
#include "platform/linux/pidfd.h"
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>

#include "core/unique_fd.h"

namespace zolvet::platform {
namespace {

struct ProcInfo {
    pid_t pid;
    pid_t parent;
    pid_t session;
    char state;
    unsigned long long start_time;  // clock ticks since boot: tells a reused number apart
};

// Fields of /proc/<pid>/stat; the command name in parentheses may itself hold
// blanks and parentheses, so parsing starts after the last ')'.
std::optional<ProcInfo> read_proc(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::ifstream in(path);
    std::string text;
    if (!in || !std::getline(in, text)) return std::nullopt;
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    ProcInfo info{};
    info.pid = pid;
    long long parent = 0, group = 0, session = 0;
    fields >> info.state >> parent >> group >> session;
    // Fields 7 to 21 lie between the session and the start time (field 22).
    std::string skip;
    for (int i = 7; i <= 21 && fields; ++i) fields >> skip;
    fields >> info.start_time;
    if (!fields) return std::nullopt;
    info.parent = static_cast<pid_t>(parent);
    info.session = static_cast<pid_t>(session);
    return info;
}

std::vector<ProcInfo> scan_processes() {
    std::vector<ProcInfo> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        if (auto info = read_proc(static_cast<pid_t>(pid))) out.push_back(*info);
    }
    ::closedir(dir);
    return out;
}

std::vector<ProcInfo> tree_members(pid_t root) {
    std::vector<ProcInfo> all = scan_processes();
    std::unordered_map<pid_t, std::vector<const ProcInfo*>> children;
    for (const auto& p : all) children[p.parent].push_back(&p);
    std::set<pid_t> members{root};
    std::vector<pid_t> pending{root};
    for (const auto& p : all) {
        if (p.session == root && members.insert(p.pid).second) pending.push_back(p.pid);
    }
    while (!pending.empty()) {
        pid_t pid = pending.back();
        pending.pop_back();
        for (const ProcInfo* child : children[pid]) {
            if (members.insert(child->pid).second) pending.push_back(child->pid);
        }
    }
    std::vector<ProcInfo> out;
    for (const auto& p : all) {
        // A zombie is dead already; only its parent's wait removes it.
        if (members.count(p.pid) && p.state != 'Z' && p.pid != ::getpid()) out.push_back(p);
    }
    return out;
}

// Kills through a pidfd checked against the scanned start time, so a number
// that was reused since the scan is left alone.
void kill_checked(const ProcInfo& p) {
    UniqueFd pidfd{linux_pidfd::open(p.pid)};
    if (!pidfd) return;
    auto now = read_proc(p.pid);
    if (!now || now->start_time != p.start_time) return;
    linux_pidfd::send_signal(pidfd.get(), SIGKILL);
}

}  // namespace

std::vector<pid_t> collect_process_tree(pid_t root) {
    std::vector<pid_t> out;
    for (const auto& p : tree_members(root)) out.push_back(p.pid);
    return out;
}

void kill_process_tree_once(pid_t root) {
    for (const auto& p : tree_members(root)) kill_checked(p);
}

void ProcessTreeJob::end() {
    if (ended_.exchange(true)) return;
    // Collect first, then kill: once a parent dies its children are handed to
    // init and the parent links that lead to them are gone. Repeat because a
    // member may fork between the scan and its kill; a killed process can
    // stay visible for a moment while it exits.
    for (int round = 0; round < 200; ++round) {
        std::vector<ProcInfo> members = tree_members(root_);
        if (members.empty()) return;
        for (const auto& p : members) kill_checked(p);
        std::this_thread::sleep_for(std::chrono::milliseconds(round < 10 ? 1 : 10));
    }
}

}  // namespace zolvet::platform
