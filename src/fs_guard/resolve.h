// Canonicalisation helpers shared by the guards.
#pragma once

#include <filesystem>
#include <optional>

namespace zolvet::fs_guard {

// Resolves `p` through its nearest existing ancestor: the canonical form of
// the first ancestor that canonicalises, with the names set aside on the way
// appended again in order. None when no ancestor resolves, or when a
// set-aside name exists on disk all the same (a dangling link), since the
// answer would then not say where that name leads.
std::optional<std::filesystem::path> resolve_through_existing_ancestor(const std::filesystem::path& p);

}  // namespace zolvet::fs_guard
