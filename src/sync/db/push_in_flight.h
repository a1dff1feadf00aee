// The outbox records a push has sent and whose acknowledgements are not
// applied yet, for the whole process. The push marks a batch in the same
// hold of the account database that reads it, and the mark ends once the
// batch's outcome is written, so a change that must not race an upload
// (keeping an item off the cloud) can ask, under the database slot, whether
// the record's upload is on its way.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zolvet::sync {

struct OutboxKey {
    std::string scope;
    std::string entity_type;
    std::string entity_id;
};

// Held while the batch is out; its end removes the batch's marks.
class PushInFlightMark {
public:
    explicit PushInFlightMark(std::vector<OutboxKey> keys);
    ~PushInFlightMark();
    PushInFlightMark(const PushInFlightMark&) = delete;
    PushInFlightMark& operator=(const PushInFlightMark&) = delete;

private:
    std::vector<OutboxKey> keys_;
};

// Whether a push has sent the record and its outcome is not written yet.
bool push_in_flight(std::string_view scope, std::string_view entity_type, std::string_view entity_id);

}  // namespace zolvet::sync
