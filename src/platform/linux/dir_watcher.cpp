// inotify holds one watch per folder; a coroutine reads its descriptor on
// the io_context, so no thread waits for changes.
#include "platform/dir_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/await_room.h"

namespace zolvet::platform {
namespace asio = boost::asio;
namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR;

std::string join(const std::string& base, std::string_view name) {
    if (base.empty()) return std::string(name);
    std::string out = base;
    out.push_back('/');
    out.append(name);
    return out;
}

// Everything the reading task and the owner share.
struct Shared {
    using Strand = asio::strand<asio::io_context::executor_type>;
    Shared(asio::io_context& io, int fd, std::string root, DirWatcher::Report report, Emitter* reader)
        : strand(asio::make_strand(io)),
          stream(strand, fd),
          wake(strand, asio::steady_timer::time_point::max()),
          root(std::move(root)),
          report(std::move(report)),
          reader(reader) {}

    Strand strand;
    asio::posix::stream_descriptor stream;
    asio::steady_timer wake;  // cancelled at the stop: ends a wait for room
    std::string root;
    DirWatcher::Report report;
    Emitter* reader;  // may be null: never waits
    std::unordered_map<int, std::string> folders;  // watch -> relative path
    std::atomic<bool> stopping{false};
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;

    int fd() { return stream.native_handle(); }
    std::string absolute(const std::string& relative) const { return relative.empty() ? root : join(root, relative); }

    void emit(const std::string& relative) {
        if (!stopping.load(std::memory_order_acquire)) report(relative);
    }

    // Adds a watch on the folder and every folder below it. With `scan`,
    // reports what is already inside (it was made before the watch). Answers
    // the errno of a folder that could not be watched, 0 when all could.
    int add_tree(const std::string& relative, bool scan, std::string* failed) {
        std::vector<std::string> pending{relative};
        while (!pending.empty()) {
            std::string rel = std::move(pending.back());
            pending.pop_back();
            std::string path = absolute(rel);
            // The folder the user picked may itself be a link; below it no
            // link is followed.
            const bool top = rel.empty();
            int wd = ::inotify_add_watch(fd(), path.c_str(), top ? kMask & ~IN_DONT_FOLLOW : kMask);
            if (wd < 0) {
                int err = errno;
                // A folder that vanished or was replaced meanwhile is simply gone.
                if (!rel.empty() && (err == ENOENT || err == ENOTDIR)) continue;
                if (failed) *failed = path;
                return err;
            }
            folders[wd] = rel;
            int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | (top ? 0 : O_NOFOLLOW) | O_CLOEXEC);
            if (dfd < 0) continue;
            DIR* dir = ::fdopendir(dfd);
            if (!dir) {
                ::close(dfd);
                continue;
            }
            while (dirent* e = ::readdir(dir)) {
                std::string_view name(e->d_name);
                if (name == "." || name == "..") continue;
                bool is_dir = e->d_type == DT_DIR;
                if (e->d_type == DT_UNKNOWN) {
                    struct stat st {};
                    is_dir = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
                }
                if (!scan && !is_dir) continue;  // files need no watch of their own
                std::string child = join(rel, name);
                if (scan) emit(child);
                if (is_dir) pending.push_back(std::move(child));
            }
            ::closedir(dir);
        }
        return 0;
    }

    void forget_tree(const std::string& relative, bool remove_watches) {
        for (auto it = folders.begin(); it != folders.end();) {
            const std::string& rel = it->second;
            bool under = rel == relative || (rel.size() > relative.size() && rel.compare(0, relative.size(), relative) == 0 &&
                                             rel[relative.size()] == '/');
            if (under) {
                if (remove_watches) ::inotify_rm_watch(fd(), it->first);
                it = folders.erase(it);
            } else {
                ++it;
            }
        }
    }

    void rename_tree(const std::string& from, const std::string& to) {
        for (auto& [wd, rel] : folders) {
            if (rel == from) {
                rel = to;
            } else if (rel.size() > from.size() && rel.compare(0, from.size(), from) == 0 && rel[from.size()] == '/') {
                rel = to + rel.substr(from.size());
            }
        }
    }

    void handle(const char* data, std::size_t size) {
        std::map<std::uint32_t, std::string> moved_out;  // cookie -> folder that left
        for (std::size_t off = 0; off + sizeof(inotify_event) <= size;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(data + off);
            off += sizeof(inotify_event) + ev->len;
            if (ev->mask & IN_Q_OVERFLOW) {
                // Events were lost: watch whatever folders appeared and tell
                // the interface to look at the whole tree again.
                add_tree("", false, nullptr);
                emit("");
                continue;
            }
            auto it = folders.find(ev->wd);
            if (it == folders.end()) continue;
            if (ev->mask & IN_IGNORED) {
                folders.erase(it);
                continue;
            }
            std::string base = it->second;
            std::string rel = ev->len > 0 ? join(base, std::string_view(ev->name)) : base;
            if (ev->len > 0 && (ev->mask & IN_ISDIR)) {
                if (ev->mask & IN_MOVED_FROM) moved_out[ev->cookie] = rel;
                if (ev->mask & IN_MOVED_TO) {
                    auto from = moved_out.find(ev->cookie);
                    if (from != moved_out.end()) {
                        rename_tree(from->second, rel);
                        moved_out.erase(from);
                        emit(rel);
                        continue;
                    }
                }
                if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
                    emit(rel);
                    add_tree(rel, true, nullptr);
                    continue;
                }
            }
            emit(rel);
        }
        // Folders moved out of the tree: their watches would report under a
        // name that no longer exists.
        for (const auto& [cookie, rel] : moved_out) forget_tree(rel, true);
    }

    void mark_closed() {
        std::lock_guard<std::mutex> lock(mu);
        closed = true;
        cv.notify_all();
    }
};

asio::awaitable<void> read_changes(std::shared_ptr<Shared> shared) {
    using namespace asio::experimental::awaitable_operators;
    // Room for a few hundred changes: what one read takes in is reported
    // whole, also past the reader's room.
    std::vector<char> buffer(8 * 1024);
    for (;;) {
        // Changes stay with the kernel while the reader has no room.
        if (shared->reader && !shared->reader->has_room()) {
            co_await (await_room(*shared->reader) || shared->wake.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (shared->stopping.load(std::memory_order_acquire)) break;
        }
        auto [ec, n] = co_await shared->stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (ec || shared->stopping.load(std::memory_order_acquire)) break;
        shared->handle(buffer.data(), n);
    }
    boost::system::error_code ignored;
    shared->stream.close(ignored);
    shared->mark_closed();
}

class InotifyWatcher final : public DirWatcher {
public:
    explicit InotifyWatcher(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    ~InotifyWatcher() override {
        shared_->stopping.store(true, std::memory_order_release);
        asio::post(shared_->strand, [s = shared_] {
            boost::system::error_code ignored;
            s->stream.cancel(ignored);
            s->wake.cancel();
        });
        std::unique_lock<std::mutex> lock(shared_->mu);
        // The io_context runs until the program ends; the bound only matters
        // when it has already stopped, and then nothing reads any more.
        shared_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return shared_->closed; });
    }

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace

std::unique_ptr<DirWatcher> DirWatcher::start(asio::io_context& io, const std::string& root, Report report,
                                              Emitter* reader) {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) throw DirWatchError(DirWatchError::Kind::create, std::strerror(errno));
    auto shared = std::make_shared<Shared>(io, fd, root, std::move(report), reader);
    std::string failed;
    if (int err = shared->add_tree("", false, &failed)) {
        // Closing the descriptor removes every watch added so far.
        boost::system::error_code ignored;
        shared->stream.close(ignored);
        throw DirWatchError(DirWatchError::Kind::watch, failed + ": " + std::strerror(err));
    }
    asio::co_spawn(shared->strand, read_changes(shared), asio::detached);
    return std::make_unique<InotifyWatcher>(shared);
}

}  // namespace zolvet::platform
