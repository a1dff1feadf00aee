// Leaves libgit2's content filters out of a checkout when nothing can ask
// for one. Looking that up per file (the attributes of
// each path, each resolved with realpath) costs more than writing a small
// file; git itself only does it when attributes exist.
#pragma once

#include <git2.h>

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

}  // namespace zolvet::git
