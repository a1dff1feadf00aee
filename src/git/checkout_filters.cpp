#include "git/checkout_filters.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "git/git_ptr.h"

namespace zolvet::git {
namespace {

namespace fs = std::filesystem;

bool file_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

int stop_at_attributes_file(const char*, const git_tree_entry* entry, void* payload) {
    if (std::string_view(git_tree_entry_name(entry)) != ".gitattributes") return 0;
    *static_cast<bool*>(payload) = true;
    return -1;
}

bool tree_has_attributes_file(const git_tree* tree) {
    bool found = false;
    int rc = git_tree_walk(tree, GIT_TREEWALK_PRE, &stop_at_attributes_file, &found);
    // A walk that failed for another reason proves nothing: count it as found.
    return found || rc < 0;
}

struct FolderWalk {
    fs::path workdir;
    bool found = false;
};

// A checkout writes only into the tree's folders, and a file's attributes
// come from its own folder and those above it: one look per folder of the
// tree in the work tree (an untracked attributes file there counts too), not
// one per file.
int stop_at_attributes_in_work_tree(const char* root, const git_tree_entry* entry, void* payload) {
    if (git_tree_entry_type(entry) != GIT_OBJECT_TREE) return 0;
    auto* walk = static_cast<FolderWalk*>(payload);
    if (!file_exists(walk->workdir / root / git_tree_entry_name(entry) / ".gitattributes")) return 0;
    walk->found = true;
    return -1;
}

bool work_tree_folders_have_attributes(const fs::path& workdir, const git_tree* tree) {
    if (file_exists(workdir / ".gitattributes")) return true;
    FolderWalk walk{workdir};
    int rc = git_tree_walk(tree, GIT_TREEWALK_PRE, &stop_at_attributes_in_work_tree, &walk);
    return walk.found || rc < 0;
}

// An attributes file staged in the index (tracked, or added) is read too.
bool index_has_attributes_file(git_repository* repo) {
    git_index* raw = nullptr;
    if (git_repository_index(&raw, repo) < 0) return true;
    IndexPtr index(raw);
    const std::size_t count = git_index_entrycount(index.get());
    for (std::size_t i = 0; i < count; ++i) {
        const git_index_entry* entry = git_index_get_byindex(index.get(), i);
        if (!entry || !entry->path) continue;
        std::string_view path(entry->path);
        if (path == ".gitattributes" || path.ends_with("/.gitattributes")) return true;
    }
    return false;
}

// Any file named `name` in one of the directories libgit2 searches at
// `level` (a list separated by ':').
bool search_path_has(int level, std::string_view name) {
    git_buf buf = GIT_BUF_INIT;
    if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level, &buf) < 0) return true;
    std::string list(buf.ptr ? buf.ptr : "");
    git_buf_dispose(&buf);
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(GIT_PATH_LIST_SEPARATOR, start);
        if (end == std::string::npos) end = list.size();
        if (end > start && file_exists(fs::path(list.substr(start, end - start)) / name)) return true;
        start = end + 1;
    }
    return false;
}

bool config_asks_for_a_filter(git_repository* repo) {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repo) < 0) return true;
    ConfigPtr config(raw);
    int autocrlf = 0;
    int rc = git_config_get_bool(&autocrlf, config.get(), "core.autocrlf");
    // "input" is no boolean, and converts only into the repository; any
    // other value that is not plainly off may convert on the way out.
    if (rc == 0 && autocrlf) return true;
    if (rc < 0 && rc != GIT_ENOTFOUND) {
        git_buf value = GIT_BUF_INIT;
        bool input = git_config_get_string_buf(&value, config.get(), "core.autocrlf") == 0 && value.ptr &&
                     std::string_view(value.ptr) == "input";
        git_buf_dispose(&value);
        if (!input) return true;
    }
    git_buf eol = GIT_BUF_INIT;
    rc = git_config_get_string_buf(&eol, config.get(), "core.eol");
    bool crlf = rc == 0 && eol.ptr && std::string_view(eol.ptr) == "crlf";
    git_buf_dispose(&eol);
    if (crlf) return true;
    git_buf attributes_file = GIT_BUF_INIT;
    rc = git_config_get_path(&attributes_file, config.get(), "core.attributesFile");
    bool listed = rc == 0 && attributes_file.ptr && file_exists(attributes_file.ptr);
    git_buf_dispose(&attributes_file);
    return listed;
}

}  // namespace

void skip_filters_nothing_asks_for(git_repository* repo, const git_tree* tree, git_checkout_options& opts) {
    const char* workdir = git_repository_workdir(repo);
    if (!workdir || !tree) return;
    if (tree_has_attributes_file(tree)) return;
    if (work_tree_folders_have_attributes(fs::path(workdir), tree)) return;
    if (index_has_attributes_file(repo)) return;
    if (file_exists(fs::path(git_repository_path(repo)) / "info" / "attributes")) return;
    if (search_path_has(GIT_CONFIG_LEVEL_XDG, "attributes") || search_path_has(GIT_CONFIG_LEVEL_SYSTEM, "gitattributes")) {
        return;
    }
    if (config_asks_for_a_filter(repo)) return;
    opts.disable_filters = 1;
}

void skip_filters_nothing_asks_for(git_repository* repo, const git_commit* commit, git_checkout_options& opts) {
    git_tree* raw = nullptr;
    if (!commit || git_commit_tree(&raw, commit) < 0) return;
    TreePtr tree(raw);
    skip_filters_nothing_asks_for(repo, tree.get(), opts);
}

}  // namespace zolvet::git
