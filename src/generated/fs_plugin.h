// The file-system plugin's commands that the interface is granted. Every
// path passes the file-system scope (with the command scope its grant
// names) before anything is read, written, created, removed or moved, and
// the operation works on the checked, canonical path: where a link leads
// for reads and writes, the link itself for remove and rename.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/json.h"
#include "core/unique_fd.h"
#include "generated/fs_scope.h"
#include "lib/dispatcher.h"

namespace zolvet::generated {

// Files opened with "open", by resource id; "write" and
// "plugin:resources|close" use them. A managed state.
class FsHandles {
public:
    std::uint32_t add(UniqueFd fd);
    // nullptr for an unknown id. A write in progress keeps its descriptor
    // open even when the handle is closed meanwhile.
    std::shared_ptr<const UniqueFd> get(std::uint32_t rid) const;
    bool close(std::uint32_t rid);

private:
    mutable std::mutex mu_;  // guards handles_ and next_
    std::map<std::uint32_t, std::shared_ptr<const UniqueFd>> handles_;
    std::uint32_t next_ = 1;
};

struct FsCall {
    const FsScope& scope;
    FsHandles& handles;
    std::optional<int> command_scope;  // from the grant that admitted the call
};

// `command` is the plugin's own name ("read_text_file"); nullptr when the
// plugin has no such command.
using FsCommand = Json (*)(lib::Invocation&, const FsCall&);
FsCommand find_fs_command(std::string_view command);

}  // namespace zolvet::generated
