/*
 * Turns encryption of the account database on and off, and unlocks, locks and reports on it. Three
 * things must agree: the sidecar beside the file (present means encrypted), the open connection in
 * the database slot, and the key in the key slot. A command that changes them holds the database
 * slot, settles an interrupted rewrite, tests the sidecar, and closes reader and connection before
 * the file is rewritten; afterwards the connection, the key slot and then the reader are set up
 * again. Where both slots are held, the database slot is taken first.
 */
#include "sync/db/crypto_commands.h"

#include <fmt/format.h>

#include "core/log.h"
#include "lib/app.h"
#include "sync/db/boot.h"
#include "sync/db/crypto_rewrite.h"
#include "sync/db/sync_db.h"
#include "sync/db/paths.h"

namespace zolvet::sync {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kAlreadyEnabled = "encryption is already enabled";
constexpr std::string_view kNotEnabled = "encryption is not enabled";
constexpr std::string_view kPassphraseTooShort = "passphrase must be at least 8 characters";

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so length is measured in code
// points. Eight "é" are 16 bytes, C3 A9 each: C3 counts, A9 does not, and the result is 8.
std::size_t utf8_characters(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

std::string_view text_of(const SecretBytes& s) { return {reinterpret_cast<const char*>(s.data()), s.size()}; }

// The literal is the key as SQL text and wipes itself on return; text_of only views it, so it must
// outlive the open call.
Connection open_with_key(const fs::path& path, std::span<const std::byte> key) {
    SecretBytes literal = db_key_literal(key);
    return open_sync_connection(path, text_of(literal));
}

void store_key(SyncDb& db, SecretBytes key) {
    auto slot = db.key_slot().lock();
    *slot = std::move(key);  // the old key, if any, is wiped by SecretBytes
}

// The configured path, or the refusal "sync db unavailable".
const fs::path& configured_path(SyncDb::Slot::Guard& guard) {
    // The callers rely on refuse not returning, as the next line dereferences the slot. The
    // reference handed back points into the slot, so each caller copies the path while it holds
    // the guard.
    if (!guard->has_value() || (*guard)->db_path.empty()) detail::refuse(guard, kSyncDbUnavailable);
    return (*guard)->db_path;
}

}  // namespace

EnabledEncryption enable_encryption(const fs::path& db_path, std::string_view passphrase, const KdfParams& kdf) {
    // Both refusals come before the key derivation, which is slow by design, and before anything
    // is written.
    if (sidecar_exists(db_path)) throw Error(std::string(kAlreadyEnabled));
    if (utf8_characters(passphrase) < 8) throw Error(std::string(kPassphraseTooShort));
    KeyMaterial material = create_key_material(passphrase, kdf);
    // The sidecar goes first because it holds the salts: an encrypted file without it could not be
    // unlocked by any passphrase. A stop between the two steps leaves a sidecar over a plaintext
    // file, which prepare_account_db_open drops at the next start.
    write_sidecar(db_path, material.sidecar);
    try {
        rewrite_database_file(db_path, std::nullopt, material.key.view(), "encryption-enable");
    } catch (const Error&) {
        remove_sidecar(db_path);
        throw;
    }
    return {std::move(material.recovery_phrase), std::move(material.key)};
}

std::string sync_encryption_enable(SyncDb& db, std::string_view passphrase) {
    // The work queued before the rewrite runs on the file as it was.
    db.drain_queue();
    EnabledEncryption enabled;
    {
        auto guard = db.lock_slot();
        const fs::path path = configured_path(guard);
        clear_interrupted_rewrite(path);
        // Tested before the sidecar, so a locked database is answered with "sync db unavailable"
        // and just an unlocked one with "already enabled".
        if (!(*guard)->conn.is_open()) detail::refuse(guard, kSyncDbUnavailable);
        if (sidecar_exists(path)) detail::refuse(guard, kAlreadyEnabled);
        // Reader and connection both go before the rewrite, which works on the file by its path
        // and opens what it needs itself.
        db.drop_reader();
        (*guard)->conn.close();
        KdfParams kdf = calibrate_kdf();
        log::info("zolvet::sync", "sync: encryption enable — argon2id m={}KiB t={} p={}", kdf.m_cost_kib, kdf.t_cost,
                  kdf.p_cost);
        try {
            enabled = enable_encryption(path, passphrase, kdf);
        } catch (const Error& failure) {
            // enable_encryption has taken its sidecar away again, so the file is opened without a
            // key. If that fails too, the caller gets the reopening error in place of the first
            // one.
            try {
                (*guard)->conn = open_sync_connection(path);
            } catch (const Error& reopen) {
                detail::refuse(guard, reopen.text());
            }
            detail::refuse(guard, failure.text());
        }
        try {
            (*guard)->conn = open_with_key(path, enabled.key.view());
        } catch (const Error& reopen) {
            // The file is encrypted now and the recovery phrase is lost with
            // this answer: say plainly that the passphrase still unlocks it.
            detail::refuse(guard, fmt::format("encryption was enabled but the database could not be reopened ({}); it "
                                              "is locked and unlocks with your passphrase",
                                              reopen.text()));
        }
        // The key is in place before the slot is let go, so the reader
        // opens with it here and no holder meanwhile tries without it.
        try {
            store_key(db, std::move(enabled.key));
        } catch (const Error& e) {
            detail::refuse(guard, e.text());
        }
        db.open_reader(**guard);
    }
    // A member of a local object is not moved implicitly on return, hence the explicit move. The
    // sidecar keeps the wrapped key but not the phrase, so this is where the user gets it.
    return std::move(enabled.recovery_phrase);
}

// Accepts the recovery phrase as well, since unlock_db_key tries both. It does not need an open
// connection: a locked database is decrypted too and ends up open.
void sync_encryption_disable(SyncDb& db, std::string_view passphrase) {
    db.drain_queue();
    auto guard = db.lock_slot();
    const fs::path path = configured_path(guard);
    clear_interrupted_rewrite(path);
    if (!sidecar_exists(path)) detail::refuse(guard, kNotEnabled);
    SecretBytes key;
    // The secret is proved before anything is closed, so a wrong one leaves an open connection as
    // it was.
    try {
        key = unlock_db_key(path, passphrase);
    } catch (const Error& e) {
        detail::refuse(guard, e.text());
    }
    db.drop_reader();
    (*guard)->conn.close();
    try {
        rewrite_database_file(path, key.view(), std::nullopt, "encryption-disable");
    } catch (const Error& failure) {
        // The sidecar is still in place and the file still encrypted, so the same key opens it
        // again.
        try {
            (*guard)->conn = open_with_key(path, key.view());
        } catch (const Error& reopen) {
            detail::refuse(guard, reopen.text());
        }
        detail::refuse(guard, failure.text());
    }
    // Removed after the rewrite has succeeded: taken away earlier, a failed rewrite would leave an
    // encrypted file whose salts are gone.
    remove_sidecar(path);
    try {
        // Emptied before open_reader below, so that the reader opens the plaintext file without
        // the old key.
        auto slot = db.key_slot().lock();
        slot->reset();
    } catch (const Error& e) {
        detail::refuse(guard, e.text());
    }
    try {
        (*guard)->conn = open_sync_connection(path);
    } catch (const Error& e) {
        detail::refuse(guard, e.text());
    }
    db.open_reader(**guard);
}

void sync_unlock(SyncDb& db, std::string_view secret) {
    SecretBytes key;
    {
        auto guard = db.lock_slot();
        const fs::path path = configured_path(guard);
        clear_interrupted_rewrite(path);
        if (!sidecar_exists(path)) detail::refuse(guard, kNotEnabled);
        // An open database needs no unlocking; the secret is not checked in that case.
        if ((*guard)->conn.is_open()) return;
        try {
            key = unlock_db_key(path, secret);
            (*guard)->conn = open_with_key(path, key.view());
            // Before the slot is let go: the reader opens with the key.
            store_key(db, std::move(key));
        } catch (const Error& e) {
            detail::refuse(guard, e.text());
        }
        db.open_reader(**guard);
    }
}

void sync_lock(SyncDb& db) {
    db.drain_queue();
    {
        auto guard = db.lock_slot();
        const fs::path path = configured_path(guard);
        clear_interrupted_rewrite(path);
        // A plaintext database is refused rather than closed, because sync_unlock needs a sidecar
        // to open it again.
        if (!sidecar_exists(path)) detail::refuse(guard, kNotEnabled);
        db.drop_reader();
        (*guard)->conn.close();
    }
    // Closing the connection alone would leave the key in memory.
    auto slot = db.key_slot().lock();
    slot->reset();
}

EncryptionStatus sync_encryption_status(SyncDb& db) {
    auto guard = db.lock_slot();
    if (!guard->has_value() || (*guard)->db_path.empty()) return {false, false};
    bool enabled = sidecar_exists((*guard)->db_path);
    // Closed without a sidecar is not "locked": no secret would open it. Sidecar and closed gives
    // {true, true}, sidecar and open {true, false}, no sidecar {false, false}.
    return {enabled, enabled && !(*guard)->conn.is_open()};
}

// The handlers run on the blocking pool because Argon2 and whole-file rewrites take long. Those
// with nothing to report answer JSON null.
void register_sync_crypto_commands(lib::CommandRegistry& commands) {
    commands.bind("sync_encryption_enable", lib::on_blocking_pool([](lib::Invocation& in) -> Json {
        SecretText passphrase = in.arg<SecretText>("passphrase");  // the call keeps no copy
        return sync_encryption_enable(sync_db_of(in.app()), as_view(passphrase));
    }));
    commands.bind("sync_encryption_disable", lib::on_blocking_pool([](lib::Invocation& in) -> Json {
        SecretText passphrase = in.arg<SecretText>("passphrase");  // the call keeps no copy
        sync_encryption_disable(sync_db_of(in.app()), as_view(passphrase));
        return nullptr;
    }));
    commands.bind("sync_unlock", lib::on_blocking_pool([](lib::Invocation& in) -> Json {
        SecretText secret = in.arg<SecretText>("secret");  // the call keeps no copy
        sync_unlock(sync_db_of(in.app()), as_view(secret));
        return nullptr;
    }));
    commands.bind("sync_lock", lib::on_blocking_pool([](lib::Invocation& in) -> Json {
        sync_lock(sync_db_of(in.app()));
        return nullptr;
    }));
    commands.bind("sync_encryption_status", lib::on_blocking_pool([](lib::Invocation& in) -> Json {
        EncryptionStatus s = sync_encryption_status(sync_db_of(in.app()));
        Json out = Json::object();
        out["enabled"] = s.enabled;
        out["locked"] = s.locked;
        return out;
    }));
}

}  // namespace zolvet::sync
