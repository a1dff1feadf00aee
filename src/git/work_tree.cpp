#include "git/work_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <vector>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include <git2/sys/odb_backend.h>
#include <git2/sys/repository.h>

#include "core/bounded_read.h"
#include "core/c_text.h"
#include "core/error.h"
#include "core/unique_fd.h"
#include "git/error_text.h"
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
bool is_attributes_path(std::string_view path) {
    return path == ".gitattributes" || path.ends_with("/.gitattributes");
}

bool index_has_attributes_file(git_index* index) {
    const std::size_t count = git_index_entrycount(index);
    for (std::size_t i = 0; i < count; ++i) {
        const git_index_entry* entry = git_index_get_byindex(index, i);
        if (entry && entry->path && is_attributes_path(entry->path)) return true;
    }
    return false;
}

bool index_has_attributes_file(git_repository* repo) {
    git_index* raw = nullptr;
    if (git_repository_index(&raw, repo) < 0) return true;
    IndexPtr index(raw);
    return index_has_attributes_file(index.get());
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

// Which way the bytes go: a checkout converts on the way out of the
// repository, staging on the way in ("input" converts only then).
enum class Direction { to_work_tree, to_repository };

bool config_asks_for_a_filter(git_repository* repo, Direction direction) {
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
        if (!input || direction == Direction::to_repository) return true;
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
    if (config_asks_for_a_filter(repo, Direction::to_work_tree)) return;
    opts.disable_filters = 1;
}

void skip_filters_nothing_asks_for(git_repository* repo, const git_commit* commit, git_checkout_options& opts) {
    git_tree* raw = nullptr;
    if (!commit || git_commit_tree(&raw, commit) < 0) return;
    TreePtr tree(raw);
    skip_filters_nothing_asks_for(repo, tree.get(), opts);
}


namespace {

using CommitPtr = std::unique_ptr<git_commit, GitDeleter<git_commit, git_commit_free>>;

TreePtr head_tree(git_repository* repo) {
    git_object* raw = nullptr;
    if (git_revparse_single(&raw, repo, "HEAD^{tree}") < 0) return nullptr;
    return TreePtr(reinterpret_cast<git_tree*>(raw));
}

}  // namespace

int checkout_head(git_repository* repo, git_checkout_options& opts) {
    if (TreePtr tree = head_tree(repo)) skip_filters_nothing_asks_for(repo, tree.get(), opts);
    return git_checkout_head(repo, &opts);
}

int checkout_commit(git_repository* repo, const git_commit* commit, git_checkout_options& opts) {
    skip_filters_nothing_asks_for(repo, commit, opts);
    return git_checkout_tree(repo, reinterpret_cast<const git_object*>(commit), &opts);
}

int reset_hard(git_repository* repo, git_commit* target, git_checkout_options& opts) {
    skip_filters_nothing_asks_for(repo, target, opts);
    return git_reset(repo, reinterpret_cast<git_object*>(target), GIT_RESET_HARD, &opts);
}

int merge_into_work_tree(git_repository* repo, const git_annotated_commit** heads, std::size_t count,
                         const git_merge_options& merge_opts, git_checkout_options& opts) {
    // The merge writes files of either side: filters are left out only when
    // neither side's tree can ask for one.
    git_checkout_options judged = opts;
    TreePtr ours = head_tree(repo);
    if (ours) skip_filters_nothing_asks_for(repo, ours.get(), judged);
    for (std::size_t i = 0; i < count && judged.disable_filters; ++i) {
        git_commit* raw = nullptr;
        if (git_commit_lookup(&raw, repo, git_annotated_commit_id(heads[i])) < 0) {
            judged.disable_filters = opts.disable_filters;
            break;
        }
        CommitPtr theirs(raw);
        git_checkout_options one = opts;
        skip_filters_nothing_asks_for(repo, theirs.get(), one);
        if (!one.disable_filters) judged.disable_filters = opts.disable_filters;
    }
    if (ours) opts.disable_filters = judged.disable_filters;
    return git_merge(repo, heads, count, &merge_opts, &opts);
}

int stage_path(git_index* index, const char* path) { return git_index_add_bypath(index, path); }

namespace {

using DiffPtr = std::unique_ptr<git_diff, GitDeleter<git_diff, git_diff_free>>;

// Whether adding the files at `paths` to the repository could meet a filter:
// an attributes file staged, among the paths or in a work tree folder above
// one, in $GIT_DIR/info, the user's or the system's, or a line-ending
// conversion on the way in.
bool staging_could_meet_a_filter(git_repository* repo, git_index* index, const std::set<std::string>& folders,
                                 bool adds_attributes) {
    if (adds_attributes || index_has_attributes_file(index)) return true;
    const fs::path workdir(git_repository_workdir(repo));
    for (const std::string& folder : folders) {
        if (file_exists(workdir / folder / ".gitattributes")) return true;
    }
    if (file_exists(fs::path(git_repository_path(repo)) / "info" / "attributes")) return true;
    if (search_path_has(GIT_CONFIG_LEVEL_XDG, "attributes") || search_path_has(GIT_CONFIG_LEVEL_SYSTEM, "gitattributes")) {
        return true;
    }
    return config_asks_for_a_filter(repo, Direction::to_repository);
}

// The mode libgit2 gives a work tree file it adds: the index's entry keeps
// its kind where the settings say the file system cannot show it (a link
// checked out as a plain file without core.symlinks, an executable bit
// without core.filemode).
std::uint32_t staged_mode(const struct stat& st, const git_index_entry* existing, int caps) {
    if (S_ISLNK(st.st_mode)) return GIT_FILEMODE_LINK;
    if ((caps & GIT_INDEX_CAPABILITY_NO_SYMLINKS) && existing && S_ISLNK(existing->mode)) return existing->mode;
    if (caps & GIT_INDEX_CAPABILITY_NO_FILEMODE) {
        return existing && S_ISREG(existing->mode) ? existing->mode : GIT_FILEMODE_BLOB;
    }
    return (st.st_mode & S_IXUSR) ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
}

git_index_entry entry_from_stat(const char* path, const struct stat& st, std::uint32_t mode) {
    git_index_entry entry{};
    entry.ctime.seconds = static_cast<std::int32_t>(st.st_ctime);
    entry.ctime.nanoseconds = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
    entry.mtime.seconds = static_cast<std::int32_t>(st.st_mtime);
    entry.mtime.nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    // libgit2 stores st_rdev there (0 for a file); kept alike so that its own
    // stat comparisons see the same entry.
    entry.dev = static_cast<std::uint32_t>(st.st_rdev);
    entry.ino = static_cast<std::uint32_t>(st.st_ino);
    entry.mode = mode;
    entry.uid = st.st_uid;
    entry.gid = st.st_gid;
    entry.file_size = static_cast<std::uint32_t>(st.st_size);
    entry.path = path;
    return entry;
}

// Files up to this size are read whole; a larger one goes libgit2's own
// streaming road, where the filter lookup is small beside the bytes.
constexpr off_t kReadWholeLimit = 64 * 1024 * 1024;

std::string read_to_end(int fd, off_t size) {
    std::string out(static_cast<std::size_t>(size) + 1, '\0');
    std::size_t have = 0;
    while (true) {
        if (have == out.size()) out.resize(out.size() * 2);
        ssize_t n = ::read(fd, out.data() + have, out.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    out.resize(have);
    return out;
}

// Adds one work tree file or link from its bytes; false where libgit2's own
// road must take it (a folder: a submodule or a nested repository; a file
// gone or replaced meanwhile, a large file).
bool add_from_bytes(git_index* index, const fs::path& workdir, const char* path, int caps) {
    const fs::path full = workdir / path;
    struct stat st {};
    std::string bytes;
    try {
        UniqueFd fd = open_regular_file(full, FileLinks::Refuse, &st);
        if (st.st_size > kReadWholeLimit) return false;
        bytes = read_to_end(fd.get(), st.st_size);
    } catch (const std::system_error& e) {
        if (e.code() != std::error_code(ELOOP, std::generic_category()) &&
            e.code() != std::error_code(ELOOP, std::system_category())) {
            return false;
        }
        if (::lstat(full.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
        bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
        ssize_t n = ::readlink(full.c_str(), bytes.data(), bytes.size());
        if (n < 0 || static_cast<std::size_t>(n) != static_cast<std::size_t>(st.st_size)) return false;
        bytes.resize(static_cast<std::size_t>(n));
    }
    git_index_entry entry = entry_from_stat(path, st, staged_mode(st, git_index_get_bypath(index, path, 0), caps));
    check_git(git_index_add_from_buffer(index, &entry, bytes.data(), bytes.size()));
    return true;
}

using OdbPtr = std::unique_ptr<git_odb, GitDeleter<git_odb, git_odb_free>>;

// While staging, the repository writes blobs to its loose objects alone.
// Its full object database looks for each new object in the packs first
// and, not finding it, reads the pack folder again (a stat, a listing and a
// look for a multi-pack index per object). A blob whose bytes some pack
// already holds is then written once more as a loose object, which git's
// own clean-up folds away. The object database is given back at the end.
class LooseObjectsWhileStaging {
  public:
    explicit LooseObjectsWhileStaging(git_repository* repo) : repo_(repo) {
        git_odb* full = nullptr;
        check_git(git_repository_odb(&full, repo));
        full_.reset(full);
        git_odb* loose_only = nullptr;
        check_git(git_odb_new(&loose_only));
        OdbPtr odb(loose_only);
        git_odb_backend* backend = nullptr;
        const std::string objects = (fs::path(git_repository_path(repo)) / "objects").native();
        check_git(git_odb_backend_loose(&backend, git_c_str(objects), -1, fsync_objects(repo) ? 1 : 0, 0, 0));
        if (int rc = git_odb_add_backend(odb.get(), backend, 1); rc < 0) {
            backend->free(backend);
            check_git(rc);
        }
        check_git(git_repository_set_odb(repo, odb.get()));
    }
    ~LooseObjectsWhileStaging() { (void)git_repository_set_odb(repo_, full_.get()); }
    LooseObjectsWhileStaging(const LooseObjectsWhileStaging&) = delete;
    LooseObjectsWhileStaging& operator=(const LooseObjectsWhileStaging&) = delete;

  private:
    static bool fsync_objects(git_repository* repo) {
        git_config* raw = nullptr;
        if (git_repository_config_snapshot(&raw, repo) < 0) return false;
        ConfigPtr config(raw);
        int value = 0;
        return git_config_get_bool(&value, config.get(), "core.fsyncObjectFiles") == 0 && value;
    }

    git_repository* repo_;
    OdbPtr full_;
};

void stage_all_through_libgit2(git_index* index) {
    char star[] = "*";
    char* patterns[] = {star};
    git_strarray spec{patterns, 1};
    check_git(git_index_add_all(index, &spec, GIT_INDEX_ADD_DEFAULT, nullptr, nullptr));
}

}  // namespace

void stage_all(git_repository* repo, git_index* index) {
    const int caps = git_index_caps(index);
    const char* workdir = git_repository_workdir(repo);
    // A conflict to resolve, or paths compared without case: libgit2's road.
    if (!workdir || git_index_has_conflicts(index) || (caps & GIT_INDEX_CAPABILITY_IGNORE_CASE)) {
        stage_all_through_libgit2(index);
        return;
    }
    // The changes as git_index_add_all finds them, read here as deltas: its
    // own walk over them looks up each file's diff driver and filters.
    git_diff_options opts;
    check_git(git_diff_options_init(&opts, GIT_DIFF_OPTIONS_VERSION));
    opts.flags = GIT_DIFF_INCLUDE_TYPECHANGE | GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS;
    git_diff* raw = nullptr;
    check_git(git_diff_index_to_workdir(&raw, repo, index, &opts));
    DiffPtr diff(raw);
    const std::size_t count = git_diff_num_deltas(diff.get());
    std::set<std::string> folders;
    bool adds_attributes = false;
    for (std::size_t i = 0; i < count; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        if (!(delta->new_file.flags & GIT_DIFF_FLAG_EXISTS)) continue;
        std::string_view path(delta->new_file.path);
        if (is_attributes_path(path)) adds_attributes = true;
        for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
            folders.emplace(path.substr(0, slash));
        }
    }
    if (staging_could_meet_a_filter(repo, index, folders, adds_attributes)) {
        stage_all_through_libgit2(index);
        return;
    }
    const fs::path root(workdir);
    LooseObjectsWhileStaging loose(repo);
    for (std::size_t i = 0; i < count; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        if (!(delta->new_file.flags & GIT_DIFF_FLAG_EXISTS)) {
            check_git(git_index_remove_bypath(index, delta->old_file.path));
            continue;
        }
        const char* path = delta->new_file.path;
        const bool plain = delta->new_file.mode != GIT_FILEMODE_COMMIT && delta->new_file.mode != GIT_FILEMODE_TREE;
        if (!plain || !add_from_bytes(index, root, path, caps)) check_git(git_index_add_bypath(index, path));
    }
}

StatusListPtr status_with_refresh(git_repository* repo, git_status_options& options) {
    git_status_list* raw = nullptr;
    options.flags |= GIT_STATUS_OPT_UPDATE_INDEX;
    if (git_status_list_new(&raw, repo, &options) == 0) return StatusListPtr(raw);
    options.flags &= ~static_cast<unsigned int>(GIT_STATUS_OPT_UPDATE_INDEX);
    check_git(git_status_list_new(&raw, repo, &options));
    return StatusListPtr(raw);
}

namespace {

using DiffPtr = std::unique_ptr<git_diff, GitDeleter<git_diff, git_diff_free>>;

// Told of each change as the diff finds it: the first one answers the
// question, so the walk stops there instead of visiting every other file.
// An untracked folder is told of before the diff has looked inside it: one
// that is empty or holds only ignored files is then dropped, so it answers
// nothing yet. Whether it stayed shows at the next entry (stop_once_kept).
int stop_at_first_change(const git_diff*, const git_diff_delta* delta, const char*, void* payload) {
    if (delta->status == GIT_DELTA_UNTRACKED && delta->new_file.path) {
        std::string_view path(delta->new_file.path);
        if (!path.empty() && path.back() == '/') return 0;
    }
    *static_cast<bool*>(payload) = true;
    return GIT_EUSER;
}

int stop_once_kept(const git_diff* so_far, const char*, const char*, void* payload) {
    if (!so_far || git_diff_num_deltas(so_far) == 0) return 0;
    *static_cast<bool*>(payload) = true;
    return GIT_EUSER;
}

}  // namespace

struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, CloseDir>;

bool is_dot_git(std::string_view name) {
    return name.size() == 4 && name[0] == '.' && (name[1] | 0x20) == 'g' && (name[2] | 0x20) == 'i' &&
           (name[3] | 0x20) == 't';
}

// Looks for untracked entries the way git does, from the folders' listings
// (the kind of each entry comes with its name): libgit2's walk takes an
// lstat of every entry of a folder before it hands out the first. Each file
// or link the index does not have goes to `ask` in batches, which answers
// whether libgit2 lists any of them (it judges ignore rules, and folders
// git lists as one); every folder is entered but a tracked submodule's and
// a .git. False when it stopped early: a listing it cannot read, one that
// does not give the kinds, or a budget of names spent.
class UntrackedLook {
  public:
    UntrackedLook(git_index* index, std::function<bool(std::vector<std::string>&)> ask)
        : index_(index), ask_(std::move(ask)) {}

    // True once `ask` answered true for a batch.
    bool found() const { return found_; }

    // Walks the folder open at `dir_fd` (taken), whose path in the work tree
    // is `rel` (empty, or ending in "/"); `tracked`: the index has files in it.
    bool walk(int dir_fd, std::string& rel, bool tracked) {
        DirPtr dir(::fdopendir(dir_fd));
        if (!dir) {
            ::close(dir_fd);
            return false;
        }
        const std::size_t base = rel.size();
        while (!found_) {
            errno = 0;
            const dirent* entry = ::readdir(dir.get());
            if (!entry) return errno == 0;
            std::string_view name(entry->d_name);
            if (name == "." || name == ".." || is_dot_git(name)) continue;
            // A tree of tracked files only (the usual clean one) is listed by
            // libgit2's walk again: past a few thousand names without a
            // question answered yes, that walk alone decides.
            if (++seen_ > kLookBudget) return false;
            rel.resize(base);
            rel.append(name);
            switch (entry->d_type) {
                case DT_DIR: {
                    // A folder the index has nothing in is entered too: asked
                    // about as a whole, libgit2 would take an lstat of every
                    // entry in it before judging the first.
                    const bool has_files = tracked && folder_is_tracked(rel);
                    if (!has_files && tracked && git_index_get_bypath(index_, git_c_str(rel), 0)) break;  // a submodule
                    // owners: reads
                    int sub = ::openat(::dirfd(dir.get()), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                    rel.push_back('/');
                    if (sub < 0 || !walk(sub, rel, has_files)) return false;
                    break;
                }
                case DT_REG:
                case DT_LNK:
                    if (!tracked || !git_index_get_bypath(index_, git_c_str(rel), 0)) add(rel);
                    break;
                case DT_UNKNOWN:
                    return false;
                default:
                    break;  // a FIFO, socket or device: git lists none
            }
        }
        return true;
    }

    // Asks about what is left; true when that found one.
    bool finish() {
        if (!found_ && !batch_.empty()) found_ = ask_(batch_);
        return found_;
    }

  private:
    bool folder_is_tracked(std::string& rel) {
        rel.push_back('/');
        std::size_t at = 0;
        bool found = git_index_find_prefix(&at, index_, git_c_str(rel)) == 0;
        rel.pop_back();
        return found;
    }

    void add(const std::string& rel) {
        batch_.push_back(rel);
        if (batch_.size() < limit_) return;
        found_ = ask_(batch_);
        batch_.clear();
        // Mostly ignored names (build output): fewer, larger questions.
        limit_ = std::min<std::size_t>(limit_ * 4, 4096);
    }

    static constexpr std::size_t kLookBudget = 4096;

    git_index* index_;
    std::function<bool(std::vector<std::string>&)> ask_;
    std::size_t seen_ = 0;
    std::vector<std::string> batch_;
    std::size_t limit_ = 16;
    bool found_ = false;
};

bool has_local_changes(git_repository* repo) {
    bool found = false;
    git_diff_options opts;
    check_git(git_diff_options_init(&opts, GIT_DIFF_OPTIONS_VERSION));
    opts.flags = GIT_DIFF_INCLUDE_TYPECHANGE;
    opts.notify_cb = &stop_at_first_change;
    opts.progress_cb = &stop_once_kept;
    opts.payload = &found;
    git_index* index_raw = nullptr;
    check_git(git_repository_index(&index_raw, repo));
    IndexPtr index(index_raw);

    // Staged: HEAD's tree (none on an unborn branch) against the index.
    TreePtr head_tree;
    git_object* head_raw = nullptr;
    if (git_revparse_single(&head_raw, repo, "HEAD^{tree}") == 0) head_tree.reset(reinterpret_cast<git_tree*>(head_raw));
    git_diff* diff_raw = nullptr;
    int rc = git_diff_tree_to_index(&diff_raw, repo, head_tree.get(), index.get(), &opts);
    DiffPtr staged(diff_raw);
    if (found) return true;
    check_git(rc);

    // Untracked names first, from the folders' listings; libgit2 judges
    // only those (ignored or not), taking an lstat of each and of no other
    // entry of their folders.
    const char* workdir = git_repository_workdir(repo);
    if (workdir && !(git_index_caps(index.get()) & GIT_INDEX_CAPABILITY_IGNORE_CASE)) {
        git_diff_options ask_opts = opts;
        ask_opts.flags |= GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_DISABLE_PATHSPEC_MATCH;
        UntrackedLook look(index.get(), [&](std::vector<std::string>& batch) {
            std::vector<char*> paths;
            paths.reserve(batch.size());
            for (std::string& path : batch) paths.push_back(path.data());
            ask_opts.pathspec = git_strarray{paths.data(), paths.size()};
            git_diff* raw = nullptr;
            int asked = git_diff_index_to_workdir(&raw, repo, index.get(), &ask_opts);
            DiffPtr kept(raw);
            return found || (asked == 0 && git_diff_num_deltas(kept.get()) != 0);
        });
        // owners: reads
        int root = ::open(workdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::string rel;
        // Where the look stopped early (or could not list), the names it
        // gathered are still asked about, and libgit2's walk below decides
        // the rest.
        if (root >= 0) (void)look.walk(root, rel, true);
        if (look.finish()) return true;
        found = false;
    }

    // The work tree against the index, untracked files included, with the
    // index's stat data refreshed like status_with_refresh does.
    opts.flags |= GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_UPDATE_INDEX;
    diff_raw = nullptr;
    rc = git_diff_index_to_workdir(&diff_raw, repo, index.get(), &opts);
    DiffPtr worktree(diff_raw);
    // An untracked folder that stayed as the walk's last entry.
    if (found || (rc == 0 && git_diff_num_deltas(worktree.get()) != 0)) return true;
    if (rc < 0) {
        opts.flags &= ~static_cast<std::uint32_t>(GIT_DIFF_UPDATE_INDEX);
        diff_raw = nullptr;
        rc = git_diff_index_to_workdir(&diff_raw, repo, index.get(), &opts);
        DiffPtr again(diff_raw);
        if (found) return true;
        check_git(rc);
        return git_diff_num_deltas(again.get()) != 0;
    }
    return false;
}

}  // namespace zolvet::git
