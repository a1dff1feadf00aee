// Pseudo-terminals: a master side shared by one reader and one writer, and a
// child process spawned on the slave side as the leader of its own session.
// Any thread may call these; PtyMaster is shared between the terminal's
// reader thread, its command tasks and its session record.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/unique_fd.h"
#include "platform/spawn.h"

namespace zolvet::platform {

// A failure of the layer; what() is the reason alone ("No such file or
// directory"), the caller adds its own prefix.
class PtyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PtySize {
    std::uint16_t rows = 24;
    std::uint16_t cols = 80;
};

// What to start: `program` is a path, or a bare name found through the PATH
// of the child's environment; `env` is applied in order on top of a copy of
// this process's environment (a later setting of a name replaces it).
struct PtyCommand {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> cwd;
};

// The master side. close() wakes a blocked read() or write() and makes them
// fail from then on; the descriptor itself is closed when the last owner lets
// go, so no thread ever polls a descriptor number that was reused.
class PtyMaster {
public:
    explicit PtyMaster(UniqueFd master);
    PtyMaster(const PtyMaster&) = delete;
    PtyMaster& operator=(const PtyMaster&) = delete;

    // Reads what is there, waiting for it; 0 at the end of the stream (every
    // slave descriptor closed, or close() was called). Throws PtyError.
    std::size_t read(std::span<char> buffer);
    // Writes every byte, waiting for room; throws PtyError when the terminal
    // is closed meanwhile or the write fails.
    void write_all(std::string_view bytes);
    void resize(PtySize size);
    // Idempotent.
    void close();
    bool closed() const;

    int fd_for_test() const { return master_.get(); }

private:
    UniqueFd master_;
    UniqueFd closed_signal_;  // an eventfd, readable once close() ran: wakes a waiting poll
    std::atomic<bool> closed_{false};
};

struct PtyPair {
    std::shared_ptr<PtyMaster> master;
    UniqueFd slave;
};

// Opens a pair of the given size. Throws PtyError.
PtyPair open_pty(PtySize size);

// Spawns `command` with `slave` as its controlling terminal and standard
// streams, through the program's one spawner (platform/spawn.h): the child
// leads its own session, so closing the master side (our exit, or our death)
// hangs it up. Throws PtyError with the reason when the program cannot be
// found or started.
Child spawn_on_pty(const PtyCommand& command, int slave);

}  // namespace zolvet::platform
