// What vault sync reads of the cloud's data: a remote key block set against
// the local one (verdict and supersede test), the sealed settings of a
// staged meta record, the newer-build test of a meta reply, and the merge of
// remote settings and item metadata; and the newer-build test of a payload,
// whose quick look must answer as the full read does; and a staged item as
// the drain opens it, whose data sealed again under the current key must
// open to the same value; and a sealed deletion. Bytes in, an answer out, never a crash or an
// exception: these readers answer every input.
#include "core/json.h"
#include "fuzz/fuzz.h"
#include "vault/cloud/gate.h"
#include "vault/cloud/held_keys.h"
#include "vault/cloud/merge_rules.h"
#include "vault/crypto/aad.h"
#include "vault/crypto/deletion.h"
#include "vault/crypto/keyblock.h"
#include "vault/crypto/newer_build.h"
#include "vault/crypto/rekey_epoch.h"
#include "vault/crypto/wire.h"
#include "vault/crypto/wrap.h"

namespace vc = zolvet::vault_core;
namespace vs = zolvet::vault_sync;
using zolvet::Json;

namespace {

constexpr std::string_view kVault = "fuzz-vault";

const vc::HeldKeys& held() {
    static const vc::HeldKeys keys = [] {
        vc::HeldKeys out;
        zolvet::SecretBytes key(32);
        for (std::size_t i = 0; i < 32; ++i) key.data()[i] = std::byte(i + 1);
        vc::add_held_key(out, 1, std::move(key));
        return out;
    }();
    return keys;
}

const Json& local_block() {
    static const Json block = [] {
        vc::VaultKdf b;
        b.key_check = vc::compute_key_check(kVault, held().front().key.view());
        b.updated_at = "2026-01-01T00:00:00Z";
        return vc::serialize_vault_kdf(b);
    }();
    return block;
}

// The newer-build test by the full read alone, to hold the quick look that
// runs before it to the same answers.
bool newer_by_full_read(bool is_meta, std::string_view text) {
    std::optional<Json> value = zolvet::try_parse_strict(text);
    if (!value || !value->is_object()) return false;
    auto version = [](const Json& object) -> std::optional<std::uint64_t> {
        if (!object.is_object()) return std::nullopt;
        auto v = object.find("v");
        if (v == object.end()) return std::nullopt;
        if (v->is_number_unsigned()) return v->get<std::uint64_t>();
        if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return std::uint64_t(v->get<std::int64_t>());
        return std::nullopt;
    };
    std::optional<std::uint64_t> v = version(*value);
    if (!is_meta) return v && *v > 2;
    if (v && *v > 1) return true;
    auto kdf = value->find("kdf");
    std::optional<std::uint64_t> kv = kdf == value->end() ? std::nullopt : version(*kdf);
    return kv && *kv > 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zolvet::fuzz::as_text(data, size);
    for (bool is_meta : {false, true}) {
        FUZZ_CHECK(vc::blob_version_is_newer(is_meta, text) == newer_by_full_read(is_meta, text));
    }
    (void)vs::meta_payload_is_newer(Json{{"payload", std::string(text)}});
    try {
        vc::MetaPayload payload = vc::parse_vault_meta_payload(text);
        (void)vs::open_remote_settings(held(), kVault, payload);
        auto verdict = vs::classify_remote_keyblock(kVault, local_block(), held(), payload.kdf);
        FUZZ_CHECK(static_cast<int>(verdict) >= 0 && static_cast<int>(verdict) <= static_cast<int>(vs::RemoteKeyblockVerdict::Outranked));
    } catch (const zolvet::Error&) {
        // A payload that does not read is refused with our own error.
    }
    try {
        vc::ItemPayload item = vc::parse_item_payload(text);
        if (item.fields) {
            const auto& f = *item.fields;
            if (auto opened = vc::open_item_with_held_keys(held(), kVault, "item", f.n, f.c, f.mn, f.mc)) {
                const auto key = held().front().key.view();
                const std::string aad = vc::item_aad(kVault, "item");
                vc::SealedEnvelope again = vc::seal_vault_json(key, aad, opened->data);
                FUZZ_CHECK(zolvet::json_equal(vc::vault_decrypt(key, aad, again.nonce, again.ciphertext),
                                              opened->data));
            }
        }
    } catch (const zolvet::Error&) {
        // Refused with our own error, as the drain would log it.
    }
    // A sealed deletion as the cloud serves it: what opens was sealed by a
    // held key for this item, and a deletion sealed here opens for its item only.
    if (auto opened = vc::open_deletion_with_held_keys(held(), kVault, "item", text)) {
        FUZZ_CHECK(vc::is_deletion_payload(text) && opened->is_object());
    }
    {
        const std::int64_t at = static_cast<std::int64_t>(size) * 1000003;
        const std::string sealed = vc::build_deletion_payload(held().front().key.view(), kVault, "item", at);
        FUZZ_CHECK(vc::is_deletion_payload(sealed));
        FUZZ_CHECK(vc::open_deletion_with_held_keys(held(), kVault, "item", sealed).has_value());
        FUZZ_CHECK(!vc::open_deletion_with_held_keys(held(), kVault, "other", sealed).has_value());
    }
    std::optional<Json> value = zolvet::try_parse_strict(text);
    if (!value) return 0;
    (void)vs::remote_keyblock_supersedes(local_block(), *value, "check");
    (void)vs::classify_remote_keyblock(kVault, local_block(), held(), *value);
    Json settings = vs::merge_synced_settings(*value, local_block(), 1, 0);
    FUZZ_CHECK(!settings.contains("bridgeEnabled") && !settings.contains("bridgeTokenHash"));
    Json meta = vs::merge_item_metadata(*value, *value, 0, 0, "t");
    FUZZ_CHECK(meta["rev"].is_number_integer() && !meta.contains("pad") && !meta.contains("index"));
    return 0;
}
