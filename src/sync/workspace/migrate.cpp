/*
 * Moves a workspace's old folder and snapshot into the database in an order that lets a failed run
 * be repeated. migrate_legacy_workspace checks the marker, notes the target database and hands two
 * callbacks to migrate_import_body, which makes the backup before it calls either. The import
 * callback commits the new rows, the verify callback reads them back in a separate database step,
 * and the marker is written after both have returned. A throw before that leaves the marker
 * unwritten, so the next call starts over, backup included.
 */
#include "sync/workspace/migrate.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "core/remove_below.h"
#include "core/clock.h"
#include "core/error.h"
#include "fs_guard/path_compare.h"
#include "sync/db/private_files.h"
#include "sync/workspace/snapshot.h"
#include "sync/workspace/workspace_rows.h"

namespace zolvet::sync {
namespace fs = std::filesystem;
namespace {

std::string describe(const Json* value) {
    if (!value) return "missing";
    if (value->is_array()) return fmt::format("len {}", value->size());
    if (value->is_object()) return "object";
    return compact_json(*value);
}

const Json* top_member(const Json& snapshot, std::string_view key) {
    if (!snapshot.is_object()) return nullptr;
    auto it = snapshot.find(key);
    return it == snapshot.end() ? nullptr : &*it;
}

// Whether `backup` is `source` or lies below it, once both are resolved
// (links and "..", as far as the folders exist).
bool backup_lies_within(const fs::path& backup, const fs::path& source) {
    std::error_code ec;
    fs::path from = fs::weakly_canonical(fs::absolute(source, ec), ec);
    if (ec) return false;
    fs::path to = fs::weakly_canonical(fs::absolute(backup, ec), ec);
    if (ec) return false;
    return fs_guard::path_is_within(to, from);
}

}  // namespace

std::error_code walk_dir_recursive(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    create_private_dirs(destination, ec);
    if (ec) return ec;
    fs::directory_iterator it(source, ec);
    if (ec) return ec;
    // A failed increment turns the iterator into the end iterator, so the loop stops with ec set
    // and the return below reports it.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path target = destination / it->path().filename();
        // is_directory follows links, so the symlink test is what keeps the walk inside the source
        // tree. Without it a link to a parent folder would be entered again and again.
        const bool real_folder = it->is_directory(ec) && !it->is_symlink(ec);
        if (ec) return ec;
        if (real_folder) {
            if (auto sub = walk_dir_recursive(it->path(), target)) return sub;
        } else {
            fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
            if (!ec) make_file_private(target, ec);
            if (ec) return ec;
        }
    }
    return ec;
}

std::string compare_workspace_snapshots(const Json& expected, const Json& actual) {
    static constexpr std::array<std::string_view, 8> kKeys = {
        "workspaceName", "collections", "globalVariables", "workspaceVariables",
        "environments",  "selectedEnvironmentId", "schemas", "version"};
    std::vector<std::string> lines;
    // Members are compared in this fixed order, and one absent on both sides counts as equal. Two
    // lists of the same length but different content still give an entry, such as "collections:
    // expected len 3 != actual len 3".
    for (auto key : kKeys) {
        const Json* a = top_member(expected, key);
        const Json* b = top_member(actual, key);
        if (!a && !b) continue;
        if (a && b && json_equal(*a, *b)) continue;
        lines.push_back(fmt::format("{}: expected {} != actual {}", key, describe(a), describe(b)));
    }
    // Reached when the difference lies outside the listed keys, so the message does not end after
    // the dash.
    if (lines.empty()) lines.push_back("snapshots differ (nested)");
    return fmt::format("verify mismatch \u2014 {}", fmt::join(lines, "; "));
}

bool is_safe_path_component(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
    // end before it.
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string path_to_utf8_lossy(const fs::path& path) {
    const std::string& in = path.native();
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto c = static_cast<unsigned char>(in[i]);
        // The lead byte gives the length, and 0 marks a byte that cannot start a sequence. For C3
        // A9, C3 >> 5 is 6, so the length is 2 and cp starts as 3; the second byte adds 0x29, and
        // (3 << 6) | 0x29 is U+00E9.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool valid = len > 0 && i + len <= in.size();
        std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; valid && k < len; ++k) {
            const auto cc = static_cast<unsigned char>(in[i + k]);
            if ((cc & 0xC0) != 0x80) valid = false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Refuse overlong forms, surrogates and values past U+10FFFF.
        if (valid && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
                      (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)) {
            valid = false;
        }
        if (valid) {
            out.append(in, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Advancing by one byte lets decoding pick up again at the next possible lead byte.
            // The overlong pair C0 AF therefore becomes two replacement characters, as AF cannot
            // start a sequence either.
            i += 1;
        }
    }
    return out;
}

fs::path migrate_import_body(const fs::path& source, const fs::path& backups_dir, std::string_view workspace_id,
                             const std::function<void()>& import_step, const std::function<void()>& verify_step) {
    // With workspace id "ws1" and a clock of 5000 the folder is "ws1-5000", so runs at different
    // times keep separate backups.
    const fs::path backup = backups_dir / fmt::format("{}-{}", workspace_id, std::max<std::int64_t>(now_ms(), 0));
    const std::string backup_text = path_to_utf8_lossy(backup);

    std::error_code ec;
    const bool source_exists = !source.empty() && fs::exists(fs::status(source, ec)) && !ec;
    if (source_exists) {
        auto copy_failed = [&](std::string_view why) {
            return Error(fmt::format("backup copy failed ({} -> {}): {}", path_to_utf8_lossy(source), backup_text, why));
        };
        // A backup inside the folder it copies would copy itself again and
        // again until the path grows too long.
        if (backup_lies_within(backup, source)) {
            throw copy_failed("the backup folder lies inside the folder being backed up");
        }
        // Asked before the copy, so that a failed run removes a folder it created itself and
        // leaves one that was there before. symlink_status does not follow links, so a dangling
        // link at that path counts as existing too.
        const bool backup_existed = fs::exists(fs::symlink_status(backup, ec));
        if (auto copy_error = walk_dir_recursive(source, backup)) {
            // A partial copy is no backup; it only takes space.
            if (!backup_existed) remove_path_below(backups_dir, backup, RemoveFolders::WithContents, ec);
            throw copy_failed(copy_error.message());
        }
    } else {
        // The status check on a missing source may have left its error in ec. An empty backup
        // folder is still made, so the returned path exists.
        ec.clear();
        create_private_dirs(backup, ec);
        if (ec) throw Error(ec.message());
    }

    try {
        import_step();
    } catch (const Error& e) {
        throw Error(fmt::format("migrate failed (backup kept at {}): {}", backup_text, e.text()));
    }
    try {
        verify_step();
    } catch (const Error& e) {
        throw Error(fmt::format("verify failed (backup kept at {}): {}", backup_text, e.text()));
    }
    return backup;
}

std::optional<std::string> migrate_legacy_workspace(SyncDb& db, const std::string& workspace_id, const Json& snapshot,
                                                    const std::optional<std::string>& backup_source,
                                                    const std::function<void(std::string_view step)>& before_step_for_test) {
    if (with_sync_conn(db, [&](Connection& conn) { return is_workspace_migrated(conn, workspace_id); })) {
        return std::nullopt;
    }
    // Read once up front: the import, verify and marker steps pass this same target text instead
    // of asking for the current location again.
    const SyncLocation location = current_sync_location(db);
    const fs::path db_dir = location.db_path.parent_path();
    if (db_dir.empty()) throw Error("sync db path has no parent");
    // The workspace id names the backup folder: it must stay one folder
    // inside pre-sync.
    if (!is_safe_path_component(workspace_id)) {
        throw Error(fmt::format("workspace id {} cannot name a backup folder", compact_json(Json(workspace_id))));
    }
    const fs::path backups = db_dir / "backups" / "pre-sync";
    const std::string expected = target_text(location.target);
    auto before = [&](std::string_view step) {
        if (before_step_for_test) before_step_for_test(step);
    };

    const fs::path backup = migrate_import_body(
        backup_source.value_or(std::string()), backups, workspace_id,
        [&] {
            before("import");
            with_sync_conn_for_target(db, expected, [&](Connection& conn) {
                replace_workspace_snapshot(conn, workspace_id, snapshot);
            });
        },
        [&] {
            before("verify");
            with_sync_conn_for_target(db, expected, [&](Connection& conn) {
                const Json loaded = load_workspace_snapshot(conn, workspace_id);
                // The import has been committed by now, so a mismatch leaves the new rows in place
                // and stops the marker from being written.
                if (!json_equal(loaded, snapshot)) throw Error(compare_workspace_snapshots(snapshot, loaded));
            });
        });
    with_sync_conn_for_target(db, expected, [&](Connection& conn) { write_migration_marker(conn, workspace_id); });
    return path_to_utf8_lossy(backup);
}

}  // namespace zolvet::sync
