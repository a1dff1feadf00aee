// Keep-on-device markers: per vault scope, the ids of the items the user
// kept on this device instead of syncing them, as a compact JSON array in
// the vault_device row "cap_kept:<scope>". Run on the caller's connection
// (inside its transaction); database failures throw sync::SqliteError.
// Also the system's random source handed to code that draws random bytes.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/db/sqlite.h"

namespace zolvet::vault {

// Empty for no row and for a value that is not a JSON array of strings (the
// bad value is left as it is).
std::vector<std::string> kept_marker_get(sync::Connection& conn, std::string_view scope);
void kept_marker_set(sync::Connection& conn, std::string_view scope, const std::vector<std::string>& ids);

// Something that fills a buffer with random bytes, or throws Error.
class EntropySource {
public:
    virtual ~EntropySource() = default;
    virtual void fill(std::span<std::byte> out) = 0;
};

// The operating system's generator; throws "entropy source failed: <detail>".
void system_entropy_fill(std::span<std::byte> out);

class SystemEntropy final : public EntropySource {
public:
    void fill(std::span<std::byte> out) override { system_entropy_fill(out); }
};

}  // namespace zolvet::vault
