// The P-256 private key reader of the passkey import: any bytes either are
// refused or give a key whose written forms have their fixed sizes and read
// back to the very same bytes.
#include "fuzz/fuzz.h"
#include "vault/passkeys/p256_key.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto key = zolvet::vault::reencode_p256_pkcs8(std::as_bytes(std::span<const std::uint8_t>(data, size)));
    if (!key) return 0;
    FUZZ_CHECK(key->pkcs8.size() == zolvet::vault::kP256Pkcs8Size);
    FUZZ_CHECK(key->spki.size() == zolvet::vault::kP256SpkiSize);
    auto again = zolvet::vault::reencode_p256_pkcs8(key->pkcs8.view());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(std::ranges::equal(again->pkcs8.view(), key->pkcs8.view()));
    FUZZ_CHECK(std::ranges::equal(again->spki.view(), key->spki.view()));
    return 0;
}
