// One entry of a passkey export, as the import reads it: refused with a
// reason code, or a record that passes the record check, with a 22-character
// credential id and a private key that reads back to the same 138 bytes.
#include "core/base64.h"
#include "core/error.h"
#include "core/json.h"
#include "fuzz/fuzz.h"
#include "vault/passkeys/p256_key.h"
#include "vault/passkeys/passkey_import.h"
#include "vault/passkeys/passkey_parse.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<zolvet::Json> entry = zolvet::try_parse_strict(zolvet::fuzz::as_text(data, size));
    if (!entry) return 0;
    auto random = [](std::span<std::byte> out) { std::fill(out.begin(), out.end(), std::byte{0x5a}); };
    auto parsed = zolvet::vault::parse_passkey_import(*entry, random, "2026-12-18T10:00:00Z", 1'797'588'000'000);
    auto* imported = std::get_if<zolvet::vault::ImportedPasskey>(&parsed);
    if (!imported) return 0;
    const zolvet::Json& record = imported->record;
    FUZZ_CHECK(imported->credential_id.size() == 22);
    FUZZ_CHECK(record.size() == 24);
    bool valid = true;
    try {
        zolvet::vault::parse_passkey_records(zolvet::Json::array({record}));
    } catch (const zolvet::Error&) {
        valid = false;
    }
    FUZZ_CHECK(valid);
    auto der = zolvet::decode_base64(record["privateKey"].get<std::string>(), zolvet::Base64Alphabet::UrlSafe,
                                     zolvet::Base64Padding::None);
    FUZZ_CHECK(der && der->size() == zolvet::vault::kP256Pkcs8Size);
    auto bytes = std::as_bytes(std::span<const char>(der->data(), der->size()));
    auto again = zolvet::vault::reencode_p256_pkcs8(bytes);
    FUZZ_CHECK(again && std::ranges::equal(again->pkcs8.view(), bytes));
    return 0;
}
