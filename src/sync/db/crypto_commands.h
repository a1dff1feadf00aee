// The database encryption commands: sync_encryption_enable/_disable/_status,
// sync_lock, sync_unlock. They work on SyncDb's slots directly.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/secret_bytes.h"
#include "sync/db/crypto_key.h"

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::sync {

class SyncDb;

struct EnabledEncryption {
    std::string recovery_phrase;
    SecretBytes key;
};

// Writes the sidecar, then rewrites the file encrypted; on a failed rewrite
// the sidecar is removed again. Throws Error.
EnabledEncryption enable_encryption(const std::filesystem::path& db_path, std::string_view passphrase,
                                    const KdfParams& kdf);

// Command bodies (the handlers decode arguments and call these).
std::string sync_encryption_enable(SyncDb& db, std::string_view passphrase);
void sync_encryption_disable(SyncDb& db, std::string_view passphrase);
void sync_unlock(SyncDb& db, std::string_view secret);
void sync_lock(SyncDb& db);
struct EncryptionStatus {
    bool enabled;
    bool locked;
};
EncryptionStatus sync_encryption_status(SyncDb& db);

void register_sync_crypto_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::sync
