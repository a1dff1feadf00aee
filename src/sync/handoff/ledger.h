// The hand-off ledger: what earlier hand-offs adopted (markers in either
// database) and which local workspaces the interface already brought over
// itself (claims in the signed-out database), so nothing is offered or
// copied twice.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/db/sqlite.h"

namespace zolvet::handoff {

using IdSet = std::set<std::string, std::less<>>;
using IdMap = std::map<std::string, std::string, std::less<>>;

struct HandoffLedger {
    // table -> (local id -> id in the account)
    std::map<std::string, IdMap, std::less<>> adopted;
    // local workspace id -> the id the interface adopted it as
    IdMap js_claimed;
    // workspace table -> ids of local rows inside a claimed workspace
    std::map<std::string, IdSet, std::less<>> claimed_rows;
};

// One database to read markers from: a connection and the schema prefix of
// its tables ("" for main, "local_src." for an attached one).
struct LedgerSource {
    sync::Connection* conn;
    std::string prefix;
};

// (key without the prefix, value) of the account's device_prefs rows whose
// key begins with `key_prefix`, in row order.
std::vector<std::pair<std::string, std::string>> read_prefixed_prefs(sync::Connection& conn, std::string_view schema,
                                                                     std::string_view account_id,
                                                                     std::string_view key_prefix);

// table -> (local id -> adopted id); the table ends at the first colon, so a
// local id may hold colons itself.
std::map<std::string, IdMap, std::less<>> load_adoption_ledger(sync::Connection& conn, std::string_view schema,
                                                               std::string_view account_id);

// Adoptions of both sources (the second's value wins for the same table and
// id), claims and claimed rows of the first only.
HandoffLedger load_handoff_ledger(const LedgerSource& first, const std::optional<LedgerSource>& second,
                                  std::string_view account_id);

bool is_settled(const HandoffLedger& ledger, std::string_view table, std::string_view id);
IdSet settled_ids(const HandoffLedger& ledger, std::string_view table);

// The id of a row as text; any other storage class fails, naming the column.
std::string text_column(const sync::Statement& st, int index);

}  // namespace zolvet::handoff
