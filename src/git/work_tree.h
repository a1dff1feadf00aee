// The one place where libgit2 walks, stages or writes a work tree. Each call
// here takes the options that keep libgit2's per-file work to what git itself
// does: content filters (line endings, ident) are looked up per file, each
// lookup reading the attributes of every folder above the file through
// realpath, which costs more than the file; git only does that when
// attributes or a conversion setting exist. So every call first judges once
// whether any filter could apply, and leaves the per-file lookup out when
// none can. Callers never call libgit2's checkout, reset, merge, staging or
// status functions themselves.
#pragma once

#include <git2.h>

#include <cstddef>

#include "git/git_ptr.h"

namespace zolvet::git {

// Sets opts.disable_filters when a checkout of `tree` into the repository's
// work tree (new or existing) cannot meet a filter: no attributes file
// anywhere (in the tree, in the work tree's folders the tree has, in the
// index, $GIT_DIR/info, the user's or the system's) and no line-ending
// conversion in the configuration. libgit2's
// own two filters (line endings, ident) are the only ones: this program
// registers none. Otherwise the options are left as they are.
void skip_filters_nothing_asks_for(git_repository* repo, const git_tree* tree, git_checkout_options& opts);
// The same for a checkout of `commit`'s tree (a reset, a fast-forward, a
// branch switch).
void skip_filters_nothing_asks_for(git_repository* repo, const git_commit* commit, git_checkout_options& opts);

// The checkouts, each answering libgit2's return code. HEAD's tree, a
// commit's tree, a hard reset to a commit, and a merge of `heads` into HEAD
// (judged against both sides' trees).
int checkout_head(git_repository* repo, git_checkout_options& opts);
int checkout_commit(git_repository* repo, const git_commit* commit, git_checkout_options& opts);
int reset_hard(git_repository* repo, git_commit* target, git_checkout_options& opts);
int merge_into_work_tree(git_repository* repo, const git_annotated_commit** heads, std::size_t count,
                         const git_merge_options& merge_opts, git_checkout_options& opts);

// One path of the work tree staged as git add does (a conflict it resolves
// moves to the resolved list).
int stage_path(git_index* index, const char* path);

// Every change of the work tree staged as `git add -A` does: new and changed
// files added, deleted ones removed, ignored untracked ones left out,
// submodules and nested repositories added as links to their commits. Where
// no filter can apply, each file's blob is written from its bytes as read
// (one open, fstat and read each) with the mode libgit2 would give it
// (core.filemode, core.symlinks and the index's entry kept as libgit2 keeps
// them); the index and its tree come out the same. Throws the libgit2 error.
void stage_all(git_repository* repo, git_index* index);

// The status of the folder as git status takes it: the index's stat data of
// files found unchanged is refreshed and written (never any content), so the
// next call does not read them again; when the index cannot be written
// (another program holds its lock) the status is taken without the refresh.
StatusListPtr status_with_refresh(git_repository* repo, git_status_options& options);

// Whether git status would list anything (untracked files included,
// ignored ones not), found by walking only until the first change: a folder
// of many new files costs one of them, not a status entry each.
bool has_local_changes(git_repository* repo);

}  // namespace zolvet::git
