/*
 * Counts, for the whole process, the marks held on each outbox record. Building a PushInFlightMark
 * raises the counts of its batch and destroying it lowers them, while push_in_flight asks whether
 * a record has an entry; all three take the same mutex.
 */
#include "sync/db/push_in_flight.h"

#include <map>
#include <mutex>
#include <tuple>

namespace zolvet::sync {
namespace {

using Key = std::tuple<std::string, std::string, std::string>;

std::mutex& registry_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Counted: two batches that overlap never clear each other's mark.
std::map<Key, int, std::less<>>& registry() {
    static std::map<Key, int, std::less<>> marks;
    return marks;
}

}  // namespace

PushInFlightMark::PushInFlightMark(std::vector<OutboxKey> keys) : keys_(std::move(keys)) {
    std::lock_guard lock(registry_mutex());
    for (const OutboxKey& k : keys_) ++registry()[Key{k.scope, k.entity_type, k.entity_id}];
}

PushInFlightMark::~PushInFlightMark() {
    std::lock_guard lock(registry_mutex());
    for (const OutboxKey& k : keys_) {
        auto it = registry().find(Key{k.scope, k.entity_type, k.entity_id});
        // The entry goes at zero because push_in_flight tests only for the key: two overlapping
        // marks leave 2, then 1, then nothing.
        if (it != registry().end() && --it->second <= 0) registry().erase(it);
    }
}

bool push_in_flight(std::string_view scope, std::string_view entity_type, std::string_view entity_id) {
    std::lock_guard lock(registry_mutex());
    return registry().contains(Key{std::string(scope), std::string(entity_type), std::string(entity_id)});
}

}  // namespace zolvet::sync
