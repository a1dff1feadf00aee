/*
 * Looks after the copy of the vault snapshot kept across a re-key and decides when the previous
 * keys leave the key block. The helpers for the copy find it next to the snapshot file, treat a
 * database without a file as nothing to do, and log file errors instead of passing them on.
 * rekey_local_vault_items checks that the caller's key belongs to the stored block and prunes the
 * copy; when previous keys are due, it writes the shortened block, deletes the copy and refreshes
 * the snapshot, in that order.
 */
#include "vault/master/rekey_grace.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/atomic_file.h"
#include "core/bounded_read.h"
#include "core/remove_below.h"
#include "core/error.h"
#include "core/log.h"
#include "core/secret_bytes.h"
#include "vault/cloud/incoming.h"
#include "vault/crypto/device_scope.h"
#include "vault/crypto/rekey_chain.h"
#include "vault/crypto/wire.h"
#include "vault/crypto/wrap.h"
#include "vault/items/snapshot.h"
#include "vault/session/key_block_writer.h"
#include "vault/session/meta.h"
#include "vault/session/scope_key.h"

namespace zolvet::vault {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLog = "zolvet::vault_rekey";

std::optional<fs::path> pre_rekey_path(sync::Connection& conn) {
    try {
        return vault_snapshot_path(conn).parent_path() / kPreRekeySnapshotName;
    } catch (const Error&) {
        return std::nullopt;  // no file behind the database: nothing to keep
    }
}

// Age of the file at `now` in seconds; nullopt when it cannot be read.
std::optional<std::int64_t> file_age_secs(const fs::path& path, std::int64_t now) {
    std::error_code ec;
    fs::file_time_type written = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    // The file clock's epoch is up to the implementation, so the time is moved to the system clock
    // before it is compared with Unix seconds.
    auto sys = std::chrono::file_clock::to_sys(written);
    std::int64_t written_secs = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
    return now - written_secs;
}

}  // namespace

void write_pre_rekey_snapshot(sync::Connection& conn) noexcept {
    std::optional<fs::path> target = pre_rekey_path(conn);
    if (!target) return;
    fs::path source = target->parent_path() / kSnapshotFileName;
    std::error_code ec;
    if (!fs::exists(source, ec)) return;
    // The copy opens with the old master password: keep it as private as the snapshot.
    try {
        // Bounded as the snapshot's own reads are; ours, never through a link.
        copy_file_atomically(source, *target, 0600, kDataFileReadLimit, FileLinks::Refuse);
    } catch (const std::system_error& e) {
        log::warn(kLog, "vault: could not keep the pre-re-key snapshot ({})", e.code().message());
        return;
    }
    // prune_pre_rekey_snapshot measures the copy's age from this time, so it has to be the moment
    // of copying. If dating fails the copy stays, with only a warning.
    fs::last_write_time(*target, fs::file_time_type::clock::now(), ec);
    if (ec) log::warn(kLog, "vault: could not date the pre-re-key snapshot ({})", ec.message());
}

void delete_pre_rekey_snapshot(sync::Connection& conn) noexcept {
    std::optional<fs::path> target = pre_rekey_path(conn);
    if (!target) return;
    std::error_code ec;
    if (!fs::exists(*target, ec)) return;
    remove_below(target->parent_path(), target->filename(), RemoveFolders::Never, ec);
    if (ec) log::warn(kLog, "vault: could not delete the pre-re-key snapshot ({})", ec.message());
}

void prune_pre_rekey_snapshot(sync::Connection& conn, const std::vector<vault_core::PrevKey>& prev,
                              std::int64_t now) noexcept {
    std::optional<fs::path> target = pre_rekey_path(conn);
    if (!target) return;
    std::error_code ec;
    if (!fs::exists(*target, ec)) return;
    // An empty list leaves this true, so a copy with no previous key behind it goes at once.
    bool all_keys_expired = true;
    for (const vault_core::PrevKey& entry : prev) {
        std::optional<std::int64_t> at;
        if (entry.at) at = vault_core::parse_utc_timestamp(*entry.at);
        // A key dated 2,591,999 s ago still holds the copy; at 2,592,000 s it counts as expired. A
        // missing or unreadable date counts as not expired, so only the file's own age can then
        // remove the copy.
        if (!at || now - *at <= kRekeyGraceSecs - 1) {
            all_keys_expired = false;
            break;
        }
    }
    std::optional<std::int64_t> age = file_age_secs(*target, now);
    if (all_keys_expired || (age && *age >= kRekeyGraceSecs)) delete_pre_rekey_snapshot(conn);
}

bool rekey_local_vault_items(sync::Connection& conn, std::string_view scope, std::span<const std::byte> data_key,
                             std::int64_t now, bool forced) {
    if (vault_sync::count_vault_incoming(conn) > 0) return false;
    std::optional<VaultMetaRow> row = load_vault_meta(conn, scope);
    if (!row) return false;
    std::optional<vault_core::VaultKdf> block = load_scope_kdf(*row);
    if (!block) return false;
    std::string check = vault_core::compute_key_check(row->vault_id, data_key);
    // Lengths are compared first, then the contents in constant time. The block must not be
    // rewritten with a key that is not its own.
    if (check.size() != block->key_check.size() ||
        !constant_time_equal(std::as_bytes(std::span(check)), std::as_bytes(std::span(block->key_check)))) {
        return false;
    }
    // Runs before the scope test, so an unforced call on a synced scope still clears an outdated
    // copy although its block stays as it is.
    prune_pre_rekey_snapshot(conn, block->prev, now);
    if (!forced && scope != vault_core::kDefaultVaultScope) return false;
    std::optional<vault_core::VaultKdf> pruned =
        vault_core::prune_prev_keys(*block, now, vault_core::utc_from_unix_secs(now));
    if (!pruned) return false;
    // The copy is deleted only after the block is written: if the write throws, the copy is still
    // there.
    write_kdf_transaction(conn, scope, row->vault_id, data_key, *pruned, std::nullopt);
    delete_pre_rekey_snapshot(conn);
    refresh_vault_snapshot_logged(conn, scope);
    log::info(kLog, "vault: the re-key grace period is over; the previous keys were removed from the key block");
    return true;
}

}  // namespace zolvet::vault
