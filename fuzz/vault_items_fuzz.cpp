// The vault item readers of stored and imported text: the snapshot file
// (which must read back what it writes), passkey record arrays, the
// plaintext index of item data and the UTC second form. Bytes in, a value
// or one of our errors out, never a crash or a foreign exception.
#include "core/error.h"
#include "core/json.h"
#include "fuzz/fuzz.h"
#include "vault/items/item_index.h"
#include "vault/passkeys/passkey_parse.h"
#include "vault/items/snapshot.h"

namespace v = zolvet::vault;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zolvet::fuzz::as_text(data, size);
    try {
        v::VaultSnapshot snapshot = v::parse_vault_snapshot(text);
        std::string written = v::serialize_vault_snapshot(snapshot);
        FUZZ_CHECK(v::serialize_vault_snapshot(v::parse_vault_snapshot(written)) == written);
    } catch (const zolvet::Error&) {
    }
    (void)v::parse_rfc3339_secs(text);
    if (std::optional<zolvet::Json> value = zolvet::try_parse_strict(text)) {
        try {
            v::parse_passkey_records(*value);
        } catch (const zolvet::Error&) {
        }
        for (std::string_view type : {"sftp", "password", "dbConnection", "authHeader", "passkey", "note"}) {
            zolvet::Json index = v::build_search_text(type, *value);
            FUZZ_CHECK(index.is_object());
            (void)v::item_matches_query("name", index, v::fold_query(text.substr(0, 8)));
        }
    }
    return 0;
}
