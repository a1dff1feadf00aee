/*
 * Keeps waiting links in arrival order behind one lock, held for the whole of a push or a drain.
 * Duplicates are sought among queued links only, so one already taken can be queued again.
 */
#include "links/content/inbox.h"

namespace zolvet::content_link {

bool Inbox::push(Json link) {
    auto queue = queue_.lock_ignoring_poison();
    if (queue->size() >= kInboxCapacity) return false;
    for (const auto& queued : *queue) {
        if (json_equal(queued, link)) return false;
    }
    queue->push_back(std::move(link));
    return true;
}

std::vector<Json> Inbox::take_all() {
    auto queue = queue_.lock_ignoring_poison();
    std::vector<Json> taken;
    taken.swap(*queue);
    return taken;
}

}  // namespace zolvet::content_link
