/*
 * Detects whether a scope was raised between two looks at it, through one mutex-guarded set of
 * counters shared by the whole process. A raise stores a fresh number for one scope or for the
 * vault scopes together; ScopeMark::take copies the number in force and unchanged compares it
 * again later.
 */
#include "sync/db/scope_generation.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace zolvet::sync {
namespace {

constexpr std::string_view kVaultScopePrefix = "vault:";

struct Generations {
    std::mutex mu;  // guards everything below
    std::uint64_t next = 0;  // every raise takes a new value, so no two generations of a scope repeat
    std::uint64_t vault = 0;  // the last raise of every vault scope
    std::map<std::string, std::uint64_t, std::less<>> by_scope;
};

Generations& generations() {
    static Generations g;
    return g;
}

// The caller holds g.mu. A scope never raised reads 0, which no raise hands out because next is
// incremented before use.
std::uint64_t generation_of(Generations& g, std::string_view scope) {
    std::uint64_t own = 0;
    if (auto it = g.by_scope.find(scope); it != g.by_scope.end()) own = it->second;
    // Both numbers come from next, so the larger is the latest raise: "vault:a" raised at 1, then
    // all vaults at 2, reads 2.
    if (scope.substr(0, kVaultScopePrefix.size()) == kVaultScopePrefix) return std::max(own, g.vault);
    return own;
}

}  // namespace

void raise_scope_generation(std::string_view scope) {
    Generations& g = generations();
    std::lock_guard lock(g.mu);
    std::uint64_t value = ++g.next;
    if (auto it = g.by_scope.find(scope); it != g.by_scope.end()) {
        it->second = value;
    } else {
        g.by_scope.emplace(std::string(scope), value);
    }
}

void raise_vault_scope_generations() {
    Generations& g = generations();
    std::lock_guard lock(g.mu);
    g.vault = ++g.next;
}

ScopeMark ScopeMark::take(std::string_view scope) {
    Generations& g = generations();
    std::lock_guard lock(g.mu);
    return ScopeMark(std::string(scope), generation_of(g, scope));
}

bool ScopeMark::unchanged() const {
    if (!taken_) return false;
    Generations& g = generations();
    std::lock_guard lock(g.mu);
    return generation_of(g, scope_) == generation_;
}

}  // namespace zolvet::sync
