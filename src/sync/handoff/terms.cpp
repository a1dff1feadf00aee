/*
 * Builds the hand-off's backup folder path and the text form of a path.
 */
#include "sync/handoff/terms.h"

#include "core/utf8.h"
#include "sync/db/paths.h"

namespace zolvet::handoff {

std::filesystem::path backup_root(const std::filesystem::path& data_dir, std::string_view account_id) {
    // Checked first, because the id becomes a folder name below.
    sync::check_account_id(account_id);
    return data_dir / "backups" / std::string(account_id) / "local-handoff";
}

std::string path_text_lossy(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace zolvet::handoff
