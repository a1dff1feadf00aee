// The calls handed to a body and not answered yet. Every call is answered
// exactly once: the first answer goes out and ends the entry, and the exit
// answers whatever is still open "<command> task failed: the program is
// closing" before the process ends (a body stuck in a library or a peer
// never answers in time), so an answer that comes later is dropped.
// A handle: copies share one table. Any thread.
#pragma once

#include <cstddef>
#include <memory>

#include "lib/dispatcher.h"

namespace zolvet::lib {

class OpenCalls {
public:
    OpenCalls();

    // Routes the call's answer channels through the table.
    void track(Call& call);
    // Answers every open call as closing; answers how many there were.
    std::size_t answer_all_closing();
    std::size_t open_count() const;

private:
    struct Table;
    std::shared_ptr<Table> table_;
};

}  // namespace zolvet::lib
