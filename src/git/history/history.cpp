#include "git/history/history.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <type_traits>

#include "core/async_lock.h"
#include "core/c_text.h"
#include "core/error.h"
#include "core/utf8.h"
#include "core/utf8_check.h"
#include "git/error_text.h"
#include "git/git_ptr.h"
#include "git/repo_access.h"
#include "git/work_tree.h"
#include "git/workers.h"
#include "lib/app.h"
#include "lib/dispatcher.h"
#include "lib/path_arg.h"

namespace zolvet::git {

namespace asio = boost::asio;

namespace {

using RevwalkPtr = std::unique_ptr<git_revwalk, GitDeleter<git_revwalk, git_revwalk_free>>;
using CommitPtr = std::unique_ptr<git_commit, GitDeleter<git_commit, git_commit_free>>;
using DiffPtr = std::unique_ptr<git_diff, GitDeleter<git_diff, git_diff_free>>;
using TreeEntryPtr = std::unique_ptr<git_tree_entry, GitDeleter<git_tree_entry, git_tree_entry_free>>;
using BlobPtr = std::unique_ptr<git_blob, GitDeleter<git_blob, git_blob_free>>;
using OdbPtr = std::unique_ptr<git_odb, GitDeleter<git_odb, git_odb_free>>;
using OdbObjectPtr = std::unique_ptr<git_odb_object, GitDeleter<git_odb_object, git_odb_object_free>>;

// Plain open of exactly that folder: these commands only read, so they never
// write our settings into its configuration. Null when it cannot be opened.
RepoPtr open_plain(const std::string& repo_path, int* code = nullptr) {
    git_repository* raw = nullptr;
    const char* c_path = c_text_or_null(repo_path);
    if (!c_path) {
        if (code) throw Error("Failed to open git repo: " + std::string(kNulByteText));
        return nullptr;
    }
    int rc = git_repository_open(&raw, c_path);
    if (code) *code = rc;
    if (rc < 0) return nullptr;
    return RepoPtr(raw);
}

RepoPtr open_or_fail(const std::string& repo_path) {
    int rc = 0;
    RepoPtr repo = open_plain(repo_path, &rc);
    if (!repo) throw Error("Failed to open git repo: " + git_error_text(rc));
    return repo;
}

std::string relative_path(const std::string& path) {
    std::string out = check_repo_relative_path(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

std::string valid_or_empty(const char* text) {
    if (!text) return {};
    std::string_view view(text);
    return is_valid_utf8(view) ? std::string(view) : std::string();
}

// The JSON text of each byte that stands for itself alone: ASCII (escaped
// where JSON asks) and bytes that can never start a UTF-8 sequence
// (U+FFFD). A length of 0 marks a byte that may start one.
struct ByteText {
    char text[8];
    std::uint8_t length;
};

constexpr std::array<ByteText, 256> make_byte_texts() {
    constexpr char kHexDigits[] = "0123456789abcdef";
    std::array<ByteText, 256> out{};
    for (unsigned b = 0; b < 256; ++b) {
        ByteText& t = out[b];
        auto set = [&t](std::string_view text) {
            for (std::size_t k = 0; k < text.size(); ++k) t.text[k] = text[k];
            t.length = static_cast<std::uint8_t>(text.size());
        };
        switch (b) {
            case '"': set("\\\""); break;
            case '\\': set("\\\\"); break;
            case '\b': set("\\b"); break;
            case '\f': set("\\f"); break;
            case '\n': set("\\n"); break;
            case '\r': set("\\r"); break;
            case '\t': set("\\t"); break;
            default:
                if (b < 0x20) {
                    const char u[] = {'\\', 'u', '0', '0', kHexDigits[b >> 4], kHexDigits[b & 0xF]};
                    set(std::string_view(u, sizeof u));
                } else if (b < 0x80) {
                    const char c = static_cast<char>(b);
                    set(std::string_view(&c, 1));
                } else if (b < 0xC2 || b > 0xF4) {
                    set("\xEF\xBF\xBD");
                }
        }
    }
    return out;
}

constexpr std::array<ByteText, 256> kByteTexts = make_byte_texts();

// Walks the bytes as the lossy UTF-8 decoder does and hands each piece of
// the JSON string's text to `sink`: a byte that stands alone by a table
// (binary data is mostly such bytes, and a table has no branch to miss),
// a whole valid sequence as it is, or U+FFFD for each maximal invalid
// subsequence.
template <class Sink>
void walk_json_string_lossy(std::string_view bytes, Sink& sink) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    sink.put("\"");
    while (i < n) {
        const ByteText& alone = kByteTexts[p[i]];
        if (alone.length != 0) {
            sink.put_alone(alone);
            ++i;
            continue;
        }
        const Utf8Piece piece = utf8_piece_at(bytes, i);
        sink.put(piece.valid ? bytes.substr(i, piece.length) : kReplacement);
        i += piece.length;
    }
    sink.put("\"");
}

struct CountingSink {
    std::size_t size = 0;
    void put(std::string_view piece) { size += piece.size(); }
    void put_alone(const ByteText& t) { size += t.length; }
};

// Writes into room the counting pass sized, plus kSlack: a lone byte's
// text is copied whole (8 bytes) and the end moves by its length.
struct WritingSink {
    static constexpr std::size_t kSlack = sizeof(ByteText::text);
    char* at;
    void put(std::string_view piece) {
        std::memcpy(at, piece.data(), piece.size());
        at += piece.size();
    }
    void put_alone(const ByteText& t) {
        std::memcpy(at, t.text, sizeof t.text);
        at += t.length;
    }
};

// The text of one file of a tree as JSON text; null when the tree has no
// entry there. The blob is freed as soon as its text is written, and the
// text is sized before it is written, so the peak is the blob and its text.
std::string blob_json_text(git_repository* repo, git_tree* tree, const std::string& path) {
    git_tree_entry* raw_entry = nullptr;
    if (git_tree_entry_bypath(&raw_entry, tree, git_c_str(path)) < 0) return "null";
    TreeEntryPtr entry(raw_entry);
    git_blob* raw_blob = nullptr;
    check_git(git_blob_lookup(&raw_blob, repo, git_tree_entry_id(entry.get())));
    BlobPtr blob(raw_blob);
    entry.reset();
    const char* bytes = static_cast<const char*>(git_blob_rawcontent(blob.get()));
    auto size = static_cast<std::size_t>(git_blob_rawsize(blob.get()));
    std::string text = json_string_text_lossy(std::string_view(bytes ? bytes : "", bytes ? size : 0));
    blob.reset();
    return text;
}

// False only when the entry at `path` is provably the same in both trees (or
// absent from both): then no change of that exact path can show in their
// diff, and the whole-tree diff is skipped. Anything unclear says true.
bool may_touch(git_tree* tree, git_tree* parent, const std::string& path) {
    auto lookup = [&](git_tree* t, TreeEntryPtr& out) -> int {
        if (!t) return GIT_ENOTFOUND;
        git_tree_entry* raw = nullptr;
        const char* c_path = c_text_or_null(path);
        if (!c_path) return GIT_ENOTFOUND;  // no tree entry has such a name
        int rc = git_tree_entry_bypath(&raw, t, c_path);
        out.reset(raw);
        return rc;
    };
    TreeEntryPtr now;
    TreeEntryPtr before;
    int a = lookup(tree, now);
    int b = lookup(parent, before);
    if ((a < 0 && a != GIT_ENOTFOUND) || (b < 0 && b != GIT_ENOTFOUND)) return true;
    if (!now && !before) return false;
    if (!now || !before) return true;
    return !git_oid_equal(git_tree_entry_id(now.get()), git_tree_entry_id(before.get())) ||
           git_tree_entry_filemode(now.get()) != git_tree_entry_filemode(before.get());
}

// The tree and first parent a commit names.
struct CommitTrees {
    git_oid tree;
    std::optional<git_oid> first_parent;
};

std::optional<git_oid> header_id(std::string_view& text, std::string_view field) {
    constexpr std::size_t kHexLength = 40;
    if (text.size() < field.size() + kHexLength + 1 || text.substr(0, field.size()) != field ||
        text[field.size() + kHexLength] != '\n') {
        return std::nullopt;
    }
    const std::string_view hex = text.substr(field.size(), kHexLength);
    git_oid id;
    if (git_oid_fromstrn(&id, hex.data(), hex.size()) < 0) return std::nullopt;
    text.remove_prefix(field.size() + kHexLength + 1);
    return id;
}

// Every commit begins with its tree line and then its parent lines ("tree
// <id>", "parent <id>"), and only these are read here, without making a
// commit object: a filtered history looks at every commit and lists few,
// and a commit object (its signatures, message and header, kept in the
// repository's cache until it closes) costs several times the read. Empty
// where the text reads otherwise; the caller then takes the commit object.
std::optional<CommitTrees> read_commit_trees(git_odb* odb, const git_oid& id) {
    git_odb_object* raw = nullptr;
    if (git_odb_read(&raw, odb, &id) < 0) return std::nullopt;
    OdbObjectPtr object(raw);
    if (git_odb_object_type(object.get()) != GIT_OBJECT_COMMIT) return std::nullopt;
    std::string_view text(static_cast<const char*>(git_odb_object_data(object.get())),
                          git_odb_object_size(object.get()));
    std::optional<git_oid> tree = header_id(text, "tree ");
    if (!tree) return std::nullopt;
    return CommitTrees{*tree, header_id(text, "parent ")};
}

// Whether the commit can be passed over because it leaves `path` as its
// first parent has it, judged from the header lines alone; false where that
// cannot be told so, and the commit object then decides. Not asked in a
// shallow repository, whose cut-off commits name parents it lacks or takes
// as absent, nor in one with grafts (has_grafts). `last` keeps the commit
// read the step before: in a walk a commit's parent is mostly the next
// commit.
bool passes_over(git_repository* repo, git_odb* odb, const git_oid& id, const std::string& path,
                 std::optional<std::pair<git_oid, CommitTrees>>& last) {
    auto trees_of = [&](const git_oid& commit) -> std::optional<CommitTrees> {
        if (last && git_oid_equal(&last->first, &commit)) return last->second;
        std::optional<CommitTrees> read = read_commit_trees(odb, commit);
        if (read) last.emplace(commit, *read);
        return read;
    };
    std::optional<CommitTrees> own = trees_of(id);
    if (!own) return false;
    std::optional<git_oid> parent_tree;
    if (own->first_parent) {
        const git_oid parent = *own->first_parent;
        std::optional<CommitTrees> parents = trees_of(parent);
        if (!parents) return false;
        parent_tree = parents->tree;
    }
    git_tree* tree_raw = nullptr;
    if (git_tree_lookup(&tree_raw, repo, &own->tree) < 0) return false;
    TreePtr tree(tree_raw);
    TreePtr before;
    if (parent_tree) {
        git_tree* before_raw = nullptr;
        if (git_tree_lookup(&before_raw, repo, &*parent_tree) < 0) return false;
        before.reset(before_raw);
    }
    return !may_touch(tree.get(), before.get(), path);
}

// Whether the repository names other parents for some commits than their
// texts do, in its grafts file: libgit2 walks and answers parents by it,
// so there a commit's header lines do not tell what its parent is. Taken
// as so when it cannot be told.
bool has_grafts(git_repository* repo) {
    git_buf info = GIT_BUF_INIT;
    if (git_repository_item_path(&info, repo, GIT_REPOSITORY_ITEM_INFO) < 0) return true;
    const std::filesystem::path grafts = std::filesystem::path(std::string(info.ptr, info.size)) / "grafts";
    git_buf_dispose(&info);
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(grafts, ec);
    return status.type() != std::filesystem::file_type::not_found;
}

std::vector<FileChange> commit_changes(git_repository* repo, git_tree* tree, git_tree* parent) {
    git_diff* raw = nullptr;
    check_git(git_diff_tree_to_tree(&raw, repo, parent, tree, nullptr));
    DiffPtr diff(raw);
    std::vector<FileChange> files;
    size_t count = git_diff_num_deltas(diff.get());
    files.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        const char* path = delta->status == GIT_DELTA_DELETED ? delta->old_file.path : delta->new_file.path;
        if (!path || !is_valid_utf8(path)) continue;
        std::string text(path);
        std::replace(text.begin(), text.end(), '\\', '/');
        files.push_back({std::move(text), delta_kind(delta->status)});
    }
    sort_by_path(files);
    return files;
}

template <class Body, class Answer = std::invoke_result_t<Body&>>
asio::awaitable<Answer> run_read(lib::App& app, std::string_view command, const std::string& repo, Body body) {
    resolve_repo_path(app, repo);
    AsyncLock::Guard guard = co_await repo_lock_for_path(repo).lock();
    Answer out = co_await on_git_workers(command, std::move(body));
    co_return out;
}

asio::awaitable<Json> git_history(lib::Invocation& in) {
    std::string repo = in.arg<lib::LocalPath>("repoPath");
    std::optional<std::string> path = in.opt<lib::LocalPath>("path");
    auto limit = in.opt<std::uint64_t>("limit");
    auto body = [repo, path, limit] { return history_body(repo, path, limit); };
    co_return co_await run_read(in.app(), "git_history", repo, std::move(body));
}

asio::awaitable<lib::RawJson> git_file_at_head(lib::Invocation& in) {
    std::string repo = in.arg<lib::LocalPath>("repoPath");
    std::string path = in.arg<lib::LocalPath>("path");
    auto body = [repo, path] { return lib::RawJson{file_at_head_body(repo, path)}; };
    co_return co_await run_read(in.app(), "git_file_at_head", repo, std::move(body));
}

asio::awaitable<lib::RawJson> git_file_at(lib::Invocation& in) {
    std::string repo = in.arg<lib::LocalPath>("repoPath");
    std::string oid = in.arg<std::string>("oid");
    std::string path = in.arg<lib::LocalPath>("path");
    auto body = [repo, oid, path] { return lib::RawJson{file_at_body(repo, oid, path)}; };
    co_return co_await run_read(in.app(), "git_file_at", repo, std::move(body));
}

asio::awaitable<Json> git_changes(lib::Invocation& in) {
    std::string repo = in.arg<lib::LocalPath>("repoPath");
    auto body = [repo] { return changes_body(repo); };
    co_return co_await run_read(in.app(), "git_changes", repo, std::move(body));
}

}  // namespace

std::string json_string_text_lossy(std::string_view bytes) {
    CountingSink count;
    walk_json_string_lossy(bytes, count);
    std::string out(count.size + WritingSink::kSlack, '\0');
    WritingSink write{out.data()};
    walk_json_string_lossy(bytes, write);
    out.resize(count.size);
    return out;
}

std::size_t history_limit(std::optional<std::uint64_t> limit) {
    std::uint64_t n = limit.value_or(kDefaultHistoryLimit);
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(n, 1, kMaxHistoryLimit));
}

const char* delta_kind(git_delta_t status) {
    switch (status) {
        case GIT_DELTA_ADDED:
        case GIT_DELTA_COPIED:
        case GIT_DELTA_UNTRACKED:
            return "added";
        case GIT_DELTA_DELETED:
            return "deleted";
        default:
            return "modified";
    }
}

const char* status_kind(unsigned flags) {
    if (flags & (GIT_STATUS_INDEX_NEW | GIT_STATUS_WT_NEW)) return "added";
    if (flags & (GIT_STATUS_INDEX_DELETED | GIT_STATUS_WT_DELETED)) return "deleted";
    return "modified";
}

void sort_by_path(std::vector<FileChange>& files) {
    std::stable_sort(files.begin(), files.end(), [](const FileChange& a, const FileChange& b) {
        return std::string_view(a.path) < std::string_view(b.path);
    });
}

Json file_change_json(const FileChange& change) {
    Json out = Json::object();
    out["path"] = change.path;
    out["kind"] = change.kind;
    return out;
}

Json history_entry_json(const HistoryEntry& entry) {
    Json out = Json::object();
    out["oid"] = entry.oid;
    out["parent"] = entry.parent ? Json(*entry.parent) : Json(nullptr);
    out["time"] = entry.time;
    out["message"] = entry.message;
    out["author"] = entry.author;
    Json files = Json::array();
    for (const FileChange& f : entry.files) files.push_back(file_change_json(f));
    out["files"] = std::move(files);
    return out;
}

Json history_body(const std::string& repo_path, const std::optional<std::string>& path,
                  std::optional<std::uint64_t> limit) {
    Json out = Json::array();
    RepoPtr repo = open_plain(repo_path);
    if (!repo) return out;
    std::optional<std::string> filter;
    if (path) filter = relative_path(*path);
    git_reference* head_raw = nullptr;
    if (git_repository_head(&head_raw, repo.get()) < 0) return out;
    ReferencePtr head(head_raw);
    const git_oid* tip = git_reference_target(head.get());
    if (!tip) return out;
    git_revwalk* walk_raw = nullptr;
    check_git(git_revwalk_new(&walk_raw, repo.get()));
    RevwalkPtr walk(walk_raw);
    check_git(git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME));
    check_git(git_revwalk_push(walk.get(), tip));
    std::size_t cap = history_limit(limit);
    OdbPtr odb;
    if (filter && git_repository_is_shallow(repo.get()) == 0 && !has_grafts(repo.get())) {
        git_odb* odb_raw = nullptr;
        if (git_repository_odb(&odb_raw, repo.get()) == 0) odb.reset(odb_raw);
    }
    std::optional<std::pair<git_oid, CommitTrees>> last_read;
    git_oid id;
    while (out.size() < cap) {
        int rc = git_revwalk_next(&id, walk.get());
        if (rc == GIT_ITEROVER) break;
        check_git(rc);
        if (odb && passes_over(repo.get(), odb.get(), id, *filter, last_read)) continue;
        git_commit* commit_raw = nullptr;
        check_git(git_commit_lookup(&commit_raw, repo.get(), &id));
        CommitPtr commit(commit_raw);
        git_tree* tree_raw = nullptr;
        check_git(git_commit_tree(&tree_raw, commit.get()));
        TreePtr tree(tree_raw);
        TreePtr parent_tree;
        if (git_commit_parentcount(commit.get()) > 0) {
            git_commit* parent_raw = nullptr;
            check_git(git_commit_parent(&parent_raw, commit.get(), 0));
            CommitPtr parent(parent_raw);
            git_tree* ptree_raw = nullptr;
            check_git(git_commit_tree(&ptree_raw, parent.get()));
            parent_tree.reset(ptree_raw);
        }
        if (filter && !may_touch(tree.get(), parent_tree.get(), *filter)) continue;
        std::vector<FileChange> files = commit_changes(repo.get(), tree.get(), parent_tree.get());
        if (filter && std::none_of(files.begin(), files.end(), [&](const FileChange& f) { return f.path == *filter; })) {
            continue;
        }
        HistoryEntry entry;
        entry.oid = oid_text(id);
        if (const git_oid* first = git_commit_parent_id(commit.get(), 0)) entry.parent = oid_text(*first);
        entry.time = static_cast<std::int64_t>(git_commit_time(commit.get()));
        entry.message = valid_or_empty(git_commit_summary(commit.get()));
        const git_signature* author = git_commit_author(commit.get());
        entry.author = valid_or_empty(author ? author->name : nullptr);
        entry.files = std::move(files);
        out.push_back(history_entry_json(entry));
    }
    return out;
}

std::string file_at_head_body(const std::string& repo_path, const std::string& path) {
    RepoPtr repo = open_or_fail(repo_path);
    std::string rel = relative_path(path);
    git_reference* head_raw = nullptr;
    if (git_repository_head(&head_raw, repo.get()) < 0) return "null";
    ReferencePtr head(head_raw);
    git_object* peeled = nullptr;
    if (git_reference_peel(&peeled, head.get(), GIT_OBJECT_TREE) < 0) return "null";
    TreePtr tree(reinterpret_cast<git_tree*>(peeled));
    return blob_json_text(repo.get(), tree.get(), rel);
}

std::string file_at_body(const std::string& repo_path, const std::string& oid, const std::string& path) {
    RepoPtr repo = open_or_fail(repo_path);
    std::string rel = relative_path(path);
    std::string_view hex = trim_unicode_space(oid);
    git_oid id;
    if (git_oid_fromstrn(&id, hex.data(), hex.size()) < 0) throw Error("Not a commit id: " + oid);
    git_commit* commit_raw = nullptr;
    check_git(git_commit_lookup(&commit_raw, repo.get(), &id));
    CommitPtr commit(commit_raw);
    git_tree* tree_raw = nullptr;
    check_git(git_commit_tree(&tree_raw, commit.get()));
    TreePtr tree(tree_raw);
    return blob_json_text(repo.get(), tree.get(), rel);
}

Json changes_body(const std::string& repo_path) {
    Json out = Json::array();
    RepoPtr repo = open_plain(repo_path);
    if (!repo) return out;
    git_status_options opts;
    check_git(git_status_options_init(&opts, GIT_STATUS_OPTIONS_VERSION));
    opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
    StatusListPtr list = status_with_refresh(repo.get(), opts);
    std::vector<FileChange> files;
    size_t count = git_status_list_entrycount(list.get());
    for (size_t i = 0; i < count; ++i) {
        const git_status_entry* entry = git_status_byindex(list.get(), i);
        if (!entry || (entry->status & GIT_STATUS_IGNORED)) continue;
        const git_diff_delta* delta = entry->head_to_index ? entry->head_to_index : entry->index_to_workdir;
        const char* path = delta ? delta->old_file.path : nullptr;
        if (!path || !is_valid_utf8(path)) continue;
        std::string text(path);
        std::replace(text.begin(), text.end(), '\\', '/');
        files.push_back({std::move(text), status_kind(entry->status)});
    }
    sort_by_path(files);
    for (const FileChange& f : files) out.push_back(file_change_json(f));
    return out;
}

void register_git_history_commands(lib::CommandRegistry& commands) {
    commands.bind("git_history", &git_history);
    commands.bind("git_file_at_head", &git_file_at_head);
    commands.bind("git_file_at", &git_file_at);
    commands.bind("git_changes", &git_changes);
}

}  // namespace zolvet::git
