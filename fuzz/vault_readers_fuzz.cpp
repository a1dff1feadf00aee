// The vault's readers of stored and received data: key-derivation blocks,
// wraps, re-key records and payloads. Bytes in, a value or one of our errors
// out, never a crash or a foreign exception.
#include "core/error.h"
#include "fuzz/fuzz.h"
#include "vault/crypto/json_detail.h"
#include "vault/crypto/kdf_error.h"
#include "vault/crypto/keyblock.h"
#include "vault/crypto/rekey.h"
#include "vault/crypto/wire.h"

namespace vc = zolvet::vault_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zolvet::fuzz::as_text(data, size);
    auto attempt = [](auto&& read) {
        try {
            read();
        } catch (const zolvet::Error&) {
        } catch (const zolvet::JsonParseError&) {
        } catch (const vc::JsonReadError&) {
        } catch (const vc::KdfError&) {
        }
    };
    attempt([&] { (void)vc::parse_item_payload(text); });
    attempt([&] { (void)vc::parse_vault_meta_payload(text); });
    (void)vc::parse_utc_timestamp(text);
    attempt([&] {
        zolvet::Json value = vc::parse_vault_json(text);
        attempt([&] {
            if (auto block = vc::parse_vault_kdf(value)) {
                attempt([&] { (void)vc::read_wrap(*block, "passphrase"); });
            }
        });
        attempt([&] { (void)vc::wrap_from_json(value); });
        attempt([&] { (void)vc::read_prev_key(value); });
        attempt([&] { (void)vc::read_chain_link(value); });
    });
    return 0;
}
