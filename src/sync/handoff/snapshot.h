// What the account database held, and what the ledger said, just before a
// merge: the verification proves against it that nothing vanished.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "sync/handoff/ledger.h"

namespace zolvet::handoff {

struct PreMergeSnapshot {
    // Every workspace table has an entry (possibly empty); tombstones count.
    std::map<std::string, IdSet, std::less<>> existing;
    IdSet existing_documents;
    std::map<std::string, IdMap, std::less<>> adopted;
    std::map<std::string, IdSet, std::less<>> claimed_rows;

    bool operator==(const PreMergeSnapshot&) const = default;
};

// Reads both files through its own connection on the account file (local
// attached as local_pre); writes nothing. Throws Error.
PreMergeSnapshot take_premerge_snapshot(const std::filesystem::path& account_db,
                                        const std::filesystem::path& local_db, std::string_view account_id);

}  // namespace zolvet::handoff
