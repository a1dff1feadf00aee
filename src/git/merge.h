// Settling a diverged mirror: merging the remote branch, taking one side of
// each conflicted file, moving the branch back and abandoning a merge.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async_lock.h"
#include "core/json.h"
#include "git/command_support.h"
#include "git/repo_access.h"
#include "git/workers.h"
#include "lib/args.h"

namespace zolvet::lib {
class App;
class CommandRegistry;
}  // namespace zolvet::lib

namespace zolvet::git {

struct MergeOutcome {
    std::string status;  // "up_to_date", "fast_forward", "merged" or "conflicts"
    std::vector<std::string> conflicts;
    std::optional<std::string> commit;
};
// Keys in the order status, conflicts, commit; conflicts sorted by bytes
// and without repeats.
Json merge_outcome_json(MergeOutcome outcome);

struct ConflictResolution {
    std::string path;
    std::string side;
};

// Path (backslashes as "/", case kept) to the side, fully lower-cased; a
// later resolution for a path replaces an earlier one.
std::map<std::string, std::string> resolve_choice_table(const std::vector<ConflictResolution>& resolutions);

// Writes `bytes` as a regular file at `key` below the folder `root_fd`,
// creating missing folders, without ever following a link: a link or a
// non-folder on the way refuses with the OS text; a link at the file itself
// is replaced by a new file.
void write_below(int root_fd, std::string_view key, std::string_view bytes);
// Deletes the file at `key` below `root_fd` by the same walk; any failure is
// ignored.
void remove_below(int root_fd, std::string_view key) noexcept;
// Refuses a key that is not a plain relative path inside the repository,
// or that reaches into a ".git" folder.
void check_index_key(std::string_view key);
// The same for an index path acted on by its bytes, refused in the words of
// its key `shown` (the path read as UTF-8).
void check_index_key(std::string_view path, std::string_view shown);
// Refuses, before anything changes, a choice the caller made (`chosen` of a
// key) for a key that more than one conflict reads as: two file names that
// are not UTF-8 may read alike, and one choice cannot tell them apart.
void refuse_ambiguous_choice(const std::vector<std::string_view>& keys,
                             const std::function<bool(std::string_view)>& chosen);

void register_git_merge_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::git

namespace zolvet::lib {
// An object with string `path` and `side` (other keys ignored) or an array
// of two strings, path first.
template <>
struct ArgDecoder<git::ConflictResolution> {
    static git::ConflictResolution decode(const Json& v) {
        if (v.is_array()) {
            if (v.size() != 2) {
                throw DecodeFailure(fmt::format("invalid length {}, expected struct ConflictResolution with 2 elements",
                                                v.size()));
            }
            return {ArgDecoder<std::string>::decode(v[0]), ArgDecoder<std::string>::decode(v[1])};
        }
        RecordReader r(v, "struct ConflictResolution");
        return {r.required<std::string>("path"), r.required<std::string>("side")};
    }
};
}  // namespace zolvet::lib
