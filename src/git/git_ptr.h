// Owners for libgit2 objects, each freed with its own function.
#pragma once

#include <git2.h>

#include <memory>

namespace zolvet::git {

// Free is part of the type, so the deleter holds no state and an owner cannot be paired with
// another type's free function. Declare the repository's owner before those of objects taken from
// it: locals are destroyed in reverse order, so the repository is then freed last.
template <class T, void (*Free)(T*)>
struct GitDeleter {
    // unique_ptr calls this only for a non-null pointer, so an owner left empty by a failed lookup
    // frees nothing.
    void operator()(T* p) const noexcept { Free(p); }
};

using RepoPtr = std::unique_ptr<git_repository, GitDeleter<git_repository, git_repository_free>>;
using RemotePtr = std::unique_ptr<git_remote, GitDeleter<git_remote, git_remote_free>>;
using ReferencePtr = std::unique_ptr<git_reference, GitDeleter<git_reference, git_reference_free>>;
using IndexPtr = std::unique_ptr<git_index, GitDeleter<git_index, git_index_free>>;
using TreePtr = std::unique_ptr<git_tree, GitDeleter<git_tree, git_tree_free>>;
using ConfigPtr = std::unique_ptr<git_config, GitDeleter<git_config, git_config_free>>;
using SignaturePtr = std::unique_ptr<git_signature, GitDeleter<git_signature, git_signature_free>>;
using StatusListPtr = std::unique_ptr<git_status_list, GitDeleter<git_status_list, git_status_list_free>>;
using ObjectPtr = std::unique_ptr<git_object, GitDeleter<git_object, git_object_free>>;
using ConflictIterDeleter = GitDeleter<git_index_conflict_iterator, git_index_conflict_iterator_free>;
using ConflictIterPtr = std::unique_ptr<git_index_conflict_iterator, ConflictIterDeleter>;

}  // namespace zolvet::git
