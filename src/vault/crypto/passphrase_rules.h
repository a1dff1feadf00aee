// The rules a new master passphrase must pass, with the built-in blocklist.
// Any thread; the blocklist set is built once on first use (concurrent first
// callers wait) and read without a lock afterwards.
#pragma once

#include <optional>
#include <string_view>

#include "core/word_list.h"

namespace zolvet::vault_core {

// The first rule the candidate breaks, as one of the fixed texts
//   "over the byte cap", "under the character floor",
//   "leading or trailing whitespace", "too few distinct characters",
//   "on the blocklist", "contains the product name",
//   "equals the account email local part"
// or nullopt when it passes them all. A candidate is on the blocklist when
// its lower-case form is an entry, or an entry followed by a run of digits.
// `email_local_part` is the account
// e-mail's part before "@", trimmed, when the account has one.
std::optional<std::string_view> passphrase_rule_violation(std::string_view candidate,
                                                          std::optional<std::string_view> email_local_part);

// The built-in blocklist as a set of views into the program's read-only data.
const WordSet& passphrase_blocklist();

}  // namespace zolvet::vault_core
