// The local terminals: one child process on a pseudo-terminal per terminal
// id, its reader and exit-watcher threads, and the commands' operations on
// them. Registered as a managed state; lives for the whole run. Command
// tasks call create/write/resize/kill from runtime workers; the page-load
// hook calls start_cleanup_thread; the exit step calls close_all. Every
// thread this object starts is joined by close_all or the destructor.
// Input goes through a queue per terminal drained by that terminal's own
// writer thread, so a program that reads nothing holds no pool thread and
// no other command waits behind its input.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/emitter.h"
#include "core/json.h"
#include "core/poison.h"
#include "platform/process_tree_job.h"
#include "platform/pty.h"
#include "platform/session_hangup.h"
#include "terminal/mcp_tokens.h"

namespace zolvet::terminal {

inline constexpr std::uint16_t kDefaultCols = 80;
inline constexpr std::uint16_t kDefaultRows = 24;
inline constexpr std::uint16_t kMinCols = 20;
inline constexpr std::uint16_t kMinRows = 5;

// Defaults for absent values, then the minimums.
platform::PtySize terminal_size(std::optional<std::uint16_t> cols, std::optional<std::uint16_t> rows);

// What a terminal runs, as the shell or launch step built it; `mcp` is the
// launch's hand-over status ("attached", "server_off", ...), absent for shells.
struct BuiltCommand {
    platform::PtyCommand command;
    std::optional<std::string> mcp;
};

class TerminalState {
public:
    explicit TerminalState(Emitter& emitter);
    TerminalState(const TerminalState&) = delete;
    TerminalState& operator=(const TerminalState&) = delete;
    ~TerminalState();

    // Opens a terminal; `build` makes its command for the new id (and may
    // throw the launch's error text). Answers {"id", "mcp"?}.
    Json create(platform::PtySize size, bool kill_tree, const std::function<BuiltCommand(const std::string&)>& build);
    // Queues `data` behind the terminal's earlier input and returns; `done`
    // runs once on the terminal's writer thread, with nothing when every
    // byte was written or the error text ("Failed to write to terminal: ...")
    // when it failed or the terminal ended first. Throws at once for an
    // unknown id (and then never calls `done`).
    using WriteDone = std::function<void(std::optional<std::string> failure)>;
    void write(const std::string& id, std::string data, WriteDone done);
    void resize(const std::string& id, platform::PtySize size);
    // Nothing happens for an unknown id.
    void kill(const std::string& id);

    // Ends the terminals that track their process tree; the others go on.
    // Answers how many were stopped.
    std::size_t stop_run_process_trees();
    // Runs stop_run_process_trees on a thread of its own and returns at once.
    void start_cleanup_thread();
    // At exit: ends every terminal's whole process tree and joins every thread.
    void close_all();

    McpEndpointSlot& mcp() { return mcp_; }
    // The one strand terminal_write calls start on, so their input is queued
    // in the order the calls arrived. Set once at registration.
    void use_input_strand(boost::asio::any_io_executor strand) { input_strand_ = std::move(strand); }
    const boost::asio::any_io_executor& input_strand() const { return input_strand_; }
    void poison_for_test() { data_.poison_for_test(); }

private:
    struct PendingWrite {
        std::string bytes;
        WriteDone done;
    };
    struct Writer {
        std::shared_ptr<platform::PtyMaster> master;
        std::mutex mu;  // guards queue and closed
        std::condition_variable_any wake;
        std::deque<PendingWrite> queue;  // in the order the writes arrived
        bool closed = false;
        // Fails what is queued and every later write; wakes a waiting write.
        void close();
    };
    // One live terminal. Dropping it ends its job (when it has one) and closes
    // the pseudo-terminal, which ends the reader's stream.
    struct Session {
        std::unique_ptr<platform::ProcessTreeJob> job;
        std::shared_ptr<Writer> writer;
        platform::ChildKiller killer;
        pid_t pid;
        bool mcp_attached;
        std::shared_ptr<std::atomic<bool>> tree_killed;  // read by the watcher for the exit code
        ~Session();
        void end_tree();
    };
    struct Data {
        std::map<std::string, std::unique_ptr<Session>> sessions;
        std::uint64_t next_id = 1;
    };
    struct OutputEnded;
    struct Worker {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void spawn_worker(std::function<void(std::stop_token)> body);
    void reader_loop(std::stop_token stop, std::string id, std::shared_ptr<platform::PtyMaster> master,
                     std::shared_ptr<OutputEnded> ended, std::shared_ptr<std::atomic<bool>> exit_reported);
    static void writer_loop(std::stop_token stop, std::shared_ptr<Writer> writer);
    void watcher_loop(std::stop_token stop, std::string id, platform::Child child,
                      std::shared_ptr<OutputEnded> ended, std::shared_ptr<std::atomic<bool>> exit_reported,
                      std::shared_ptr<std::atomic<bool>> tree_killed, bool mcp_attached);
    void emit(std::string_view name, const Json& payload) noexcept;

    Emitter& emitter_;
    McpEndpointSlot mcp_;
    platform::SessionHangup hangup_;  // lists every live terminal's session
    Poisonable<Data> data_{"poisoned lock: another task failed inside"};
    std::mutex workers_mu_;  // guards workers_; may be taken inside data_'s lock, never the other way round
    std::list<Worker> workers_;
    boost::asio::any_io_executor input_strand_;
};

}  // namespace zolvet::terminal
