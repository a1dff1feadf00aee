// The content-link inbox: links to documents and boards that arrived before
// (or while) the interface listens, waiting for deep_link_take_pending.
// Any thread may queue; the interface drains it from the main thread.
#pragma once

#include <cstddef>
#include <vector>

#include "core/json.h"
#include "core/poison.h"
#include "links/content/content_link.h"

namespace zolvet::content_link {

inline constexpr std::size_t kInboxCapacity = 32;

class Inbox {
public:
    Inbox() : queue_("inbox lock poisoned") {}

    // Appends `link` unless an equal one is already queued or the queue is
    // full; answers whether it was appended.
    bool push(Json link);
    // The same for a recognised link, in its JSON form.
    bool push(const ContentLink& link) { return push(to_json(link)); }

    // Takes the whole queue in order and leaves it empty. A poisoned lock
    // does not stop the drain: the queue is taken all the same.
    std::vector<Json> take_all();

private:
    Poisonable<std::vector<Json>> queue_;
};

}  // namespace zolvet::content_link
