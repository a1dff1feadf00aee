// Fixed domain-separation constants of the vault formats. Stored and synced
// data depends on these bytes: they never change. The lengths are checked at
// compile time because the formats fix them.
#pragma once

#include <string_view>

namespace zolvet::vault_core {

inline constexpr std::string_view kKekWrapLabelV1 = "zolvet-vault-kek-wrap-v1";
inline constexpr std::string_view kKekWrapLabelV2 = "zolvet-vault-kek-wrap-v2";
inline constexpr std::string_view kDekCheckLabel = "zolvet-vault-dek-check-v1";
inline constexpr std::string_view kProbeInput = "zolvet-argon2-probe-v1";
inline constexpr std::string_view kProbeSalt = "zolvet-kdfsalt01";
inline constexpr std::string_view kPrevKeyLabel = "zolvet-vault-prev-v1";
inline constexpr std::string_view kRekeyProofLabel = "zolvet-rekey-v1";
inline constexpr std::string_view kPasskeyRecordLabel = "zolvet-passkey-record-v1";
inline constexpr std::string_view kExportEnvelopeLabel = "zolvet-vault-export-v1";

static_assert(kKekWrapLabelV1.size() == 24 && kKekWrapLabelV2.size() == 24);
static_assert(kDekCheckLabel.size() == 25);
static_assert(kProbeInput.size() == 22 && kProbeSalt.size() == 16);
static_assert(kPrevKeyLabel.size() == 20 && kRekeyProofLabel.size() == 15);
static_assert(kPasskeyRecordLabel.size() == 24 && kExportEnvelopeLabel.size() == 22);

// The product word that a master passphrase must not contain.
inline constexpr std::string_view kProductWord = "zolvet";

}  // namespace zolvet::vault_core
