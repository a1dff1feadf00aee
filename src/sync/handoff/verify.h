// The proof after a merge: the account file is intact, nothing it held
// before vanished, every local row is held or was adopted, and every copy
// equals its local row but for the re-key.
#pragma once

#include <filesystem>
#include <string_view>

#include "sync/handoff/snapshot.h"

namespace zolvet::handoff {

// The local id -> account id map the proof expects the merge to have
// applied: adoptions, then claims (a claim wins), then "::body" pairs also
// as their owners.
IdMap verification_id_map(const HandoffLedger& ledger);

// Throws Error("verify_merge: ...") at the first failed proof, or the
// database's text. Writes nothing.
void verify_merge(const std::filesystem::path& account_db, const std::filesystem::path& local_db,
                  const PreMergeSnapshot& snapshot, std::string_view account_id);

}  // namespace zolvet::handoff
