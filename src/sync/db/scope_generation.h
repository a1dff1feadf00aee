// Generations of the account database's scopes: how a list written in
// several holds of the database (a pulled page, a broadcast, a vault page
// staged) learns that a writer removed the scope's rows or its sync state
// between two of its holds. Such a list stores the cursor it reached only
// over rows the database still holds.
//
// Whoever removes a scope's rows, staged rows or sync_state row (a wipe, an
// import that replaces the rows, a bootstrap, a restore, forgetting the
// cloud copy, moving a vault between scopes) raises the scope's
// generation inside the same hold of the database slot. A list takes a
// ScopeMark in the hold that reads the cursor it starts from and checks it
// in every later hold (with_sync_conn_slices_to_cursor,
// on_local_db_slices_to_cursor): once it changed, the list stops and stores
// no cursor.
//
// The counters live in this process, not in the database: a raise that its
// transaction then rolls back only makes a list stop early, and a list
// never outlives the process. Scopes are told apart by id alone, so a raise
// in one account's database may stop a list of the same scope id in
// another's; that too is only an early stop. Any thread; call both with the
// database slot held.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace zolvet::sync {

// The scope's rows or sync state were removed, or are about to be in this
// hold.
void raise_scope_generation(std::string_view scope);
// The same for every vault scope at once: the staging table of pulled vault
// rows is shared by them.
void raise_vault_scope_generations();

// A scope's generation as one hold saw it.
class ScopeMark {
public:
    // A mark of no scope, which never counts as unchanged (for holders of a
    // value that take() fills later).
    ScopeMark() = default;
    static ScopeMark take(std::string_view scope);
    // False once a writer raised the scope's generation after take().
    bool unchanged() const;
    const std::string& scope() const { return scope_; }

private:
    ScopeMark(std::string scope, std::uint64_t generation)
        : scope_(std::move(scope)), generation_(generation), taken_(true) {}
    std::string scope_;
    std::uint64_t generation_ = 0;
    bool taken_ = false;
};

}  // namespace zolvet::sync
