// Moving extension records of a user's personal scope into the device scope
// ("device:" + user id), whose rows never leave this device. Runs on the
// connection handed out by the account database accessor, inside the
// caller's transaction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zolvet::sync {
class Connection;
}

namespace zolvet::sync {

struct DeviceMove {
    std::string id;
    std::int64_t version = 1;  // the row's stored version
};

enum class WithdrawFromCloud { No, Yes };

// Drops the records' pending personal-scope outbox entries, queues a delete
// of the cloud copy when asked, and moves each row that is still in the
// personal scope (version 1, no server seq). Returns every record id in
// input order. Throws Error with the database's text.
std::vector<std::string> rehome_records_to_device_scope(Connection& conn, std::string_view user_id,
                                                        const std::vector<DeviceMove>& records,
                                                        WithdrawFromCloud withdraw);

}  // namespace zolvet::sync
