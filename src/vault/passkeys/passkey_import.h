// Reading one passkey of another password manager's export into a passkey
// record of ours: strict about what makes the passkey usable (credential
// id, relying party, user handle, a P-256 private key), lenient about the
// rest (texts cut to length, a creation date that does not read becomes the
// import time). A refused entry gets one reason code; the importer counts
// them in the PasskeyImportReport. Pure apart from the random source; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"

namespace zolvet::vault {

enum class ImportRefusal {
    Malformed,
    BadCredentialId,
    BadPrivateKey,
    BadRpId,
    InvalidRecord,
    BadUserHandle,
    UnsupportedAlgorithm,
};

// "malformed", "bad_credential_id", ... as the report counts them.
std::string_view refusal_code(ImportRefusal refusal);

inline constexpr std::string_view kDuplicateCode = "duplicate";

struct ImportedPasskey {
    std::string credential_id;  // base64url of the 16 bytes
    std::string rp_id;
    Json record;  // the 24 members in their fixed order
};

// Fills the buffer from the system's secure generator; throws Error on failure.
using RandomSource = std::function<void(std::span<std::byte>)>;
RandomSource system_random_source();

// One entry of the export. `now_text` is the UTC second form of `now_ms`.
std::variant<ImportedPasskey, ImportRefusal> parse_passkey_import(const Json& entry, const RandomSource& random,
                                                                 std::string_view now_text, std::int64_t now_ms);

struct PasskeyImportReport {
    std::uint64_t imported = 0;
    std::uint64_t skipped = 0;
    std::map<std::string, std::uint64_t> reasons;  // ordered by the code's bytes

    void skip(std::string_view code) {
        ++skipped;
        ++reasons[std::string(code)];
    }
};

// {"imported","skipped","reasons"} in this order; reasons {} when empty.
Json to_json(const PasskeyImportReport& report);

}  // namespace zolvet::vault
