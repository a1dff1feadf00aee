/*
 * Moves a vault to a new data key in two separate stages. build_rekeyed_kdf derives the next key
 * block from the current one, sealing the old key under the new and proving the step, so that the
 * chain code can later walk back. Once the caller holds both keys, reseal_items opens each item
 * with whichever held key fits and seals it again under the first one. That stage depends on the
 * held keys being ordered newest first.
 */
#include "vault/crypto/rekey_epoch.h"

#include <algorithm>
#include <limits>

#include "core/base64.h"
#include "core/error.h"
#include "vault/crypto/aad.h"
#include "vault/crypto/envelope.h"
#include "vault/crypto/wire.h"
#include "vault/crypto/wrap.h"

namespace zolvet::vault_core {
namespace {

// Gathers all bytes before comparing, so the running time does not depend on where a nonzero byte
// sits. An empty span counts as all zero.
bool all_zero(std::span<const std::byte> bytes) {
    std::byte acc{0};
    for (std::byte b : bytes) acc |= b;
    return acc == std::byte{0};
}

// A missing or non-text type reads as "custom", so reseal_items refuses such an item unless its
// payload version is 1.
std::string item_type_of(const Json& meta) {
    if (meta.is_object()) {
        auto it = meta.find("type");
        if (it != meta.end() && it->is_string()) return it->get<std::string>();
    }
    return "custom";
}

}  // namespace

RekeyedKdf build_rekeyed_kdf(std::string_view vault_id, const VaultKdf& block, std::span<const std::byte> current_key,
                             std::string_view pass_secret, std::string_view recovery_secret, WrapCost cost,
                             const RekeyMaterial& material) {
    // A wrong current key has to stop here: it would otherwise be sealed as the previous key and
    // used for the proof, giving a chain that does not lead back to the real one.
    if (!key_checks_equal(compute_key_check(vault_id, current_key), block.key_check)) {
        throw Error(std::string(kRekeyWrongKey));
    }
    const std::span<const std::byte> new_key = material.key.view();
    // A new key equal to the current one would raise the epoch without changing what opens the
    // vault.
    if (constant_time_equal(new_key, current_key) || all_zero(new_key)) throw Error(std::string(kRekeyBadRandomness));

    // The next epoch would wrap to 0 and leave a chain that never walks.
    if (block.epoch == std::numeric_limits<std::uint64_t>::max()) throw Error(std::string(kRekeyEpochExhausted));
    const std::uint64_t from = block.current_epoch();
    // Epochs 0 and 1 both lead to 2, and 5 leads to 6. The limit check above has to come first,
    // because the addition would wrap.
    const std::uint64_t to = std::max<std::uint64_t>(block.epoch, 1) + 1;
    const std::string new_check = compute_key_check(vault_id, new_key);

    Wrap pass = seal_wrap(2, to, vault_id, "pass", pass_secret, new_key, cost, material.rekey_time,
                          material.pass_wrap_salt, material.pass_wrap_nonce);
    Wrap recovery = seal_wrap(2, to, vault_id, "recovery", recovery_secret, new_key, cost, material.rekey_time,
                              material.recovery_wrap_salt, material.recovery_wrap_nonce);

    std::vector<std::byte> sealed_prev;
    try {
        // The associated data is built by the same function that walk_rekey_chain uses for
        // opening, with the same two epochs; any difference would make the old key unrecoverable.
        sealed_prev = gcm_seal(new_key, material.prev_key_nonce, prev_key_aad(vault_id, from, to), current_key);
    } catch (const CipherInitError& e) {
        throw Error(std::string("cipher init failed: ") + e.what());
    } catch (const CipherError&) {
        throw Error("prev encryption failed");
    }

    // Starts from a full copy, so fields not set below carry over, and so do the older proofs and
    // previous keys that the walk still needs.
    RekeyedKdf out{block, SecretBytes(new_key)};
    VaultKdf& next = out.block;
    next.v = 2;
    next.key_check = new_check;
    next.epoch = to;
    next.updated_at = material.rekey_time;
    // The old wraps were made before the new key existed and cannot yield it, so the object is
    // emptied before the two new wraps are set.
    next.wraps = Json::object();
    set_wrap(next, "pass", pass);
    set_wrap(next, "recovery", recovery);
    next.rekey_proof.push_back(ChainLink{from, to, new_check, rekey_proof(current_key, vault_id, from, to, new_check)});
    next.prev.push_back(PrevKey{from, to, encode_base64(std::span<const std::byte>(material.prev_key_nonce)),
                                encode_base64(std::span<const std::byte>(sealed_prev)), material.rekey_time});
    return out;
}

std::optional<OpenedItem> open_item_with_held_keys(const HeldKeys& held, std::string_view vault_id,
                                                   std::string_view item_id, std::string_view n, std::string_view c,
                                                   std::string_view mn, std::string_view mc) {
    const std::string meta_aad = item_meta_aad(vault_id, item_id);
    const std::string data_aad = item_aad(vault_id, item_id);
    for (const HeldKey& entry : held) {
        try {
            // Both parts must open under the same key: an item with its meta under one key and its
            // data under another is opened by none. The epoch reported is that of the key that
            // worked.
            Json meta = vault_decrypt(entry.key.view(), meta_aad, mn, mc);
            Json data = vault_decrypt(entry.key.view(), data_aad, n, c);
            return OpenedItem{std::move(meta), entry.epoch, std::move(data)};
        } catch (const Error&) {
            // Not sealed under this key (or damaged): try the next one.
        }
    }
    return std::nullopt;
}

std::vector<std::optional<std::string>> reseal_items(std::string_view vault_id, const HeldKeys& held,
                                                     std::span<const ResealItem> items) {
    if (held.empty()) throw Error("no held keys");
    const HeldKey& current = held.front();
    auto unreadable = [](const ResealItem& item) { return Error(std::string(kSweepItemUnreadable) + item.id); };

    struct Pending {
        OpenedItem opened;
        std::string type;
    };
    // The first pass opens and checks all items before the second seals one, so an unreadable item
    // stops the call before any sealing. Slot i belongs to items[i] here and in the result.
    std::vector<std::optional<Pending>> pending(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const ResealItem& item = items[i];
        ItemPayload payload;
        try {
            payload = parse_item_payload(item.payload);
        } catch (const std::exception&) {
            throw unreadable(item);
        }
        // A payload without sealed fields has nothing to move, and its result stays nullopt.
        if (!payload.fields) continue;
        const ItemPayload::Fields& f = *payload.fields;
        std::optional<OpenedItem> opened = open_item_with_held_keys(held, vault_id, item.id, f.n, f.c, f.mn, f.mc);
        if (!opened) throw unreadable(item);
        std::string type = item_type_of(opened->meta);
        // Versions other than 1 are accepted for passkeys only. The test runs before the epoch
        // comparison, so it also covers items that are already current.
        if (payload.version != 1 && type != "passkey") throw unreadable(item);
        if (opened->epoch == current.epoch) continue;
        pending[i] = Pending{std::move(*opened), std::move(type)};
    }

    std::vector<std::optional<std::string>> out(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!pending[i]) continue;
        const ResealItem& item = items[i];
        const OpenedItem& opened = pending[i]->opened;
        // Data and meta are sealed under the same key, and GCM must not see a nonce twice under
        // one key, so the caller has to supply different nonces for the two parts and for each
        // item.
        SealedEnvelope data = vault_encrypt_json(current.key.view(), item_aad(vault_id, item.id), opened.data,
                                                 item.data_nonce);
        // The meta is rebuilt from the opened meta and data rather than sealed again as it was.
        SealedEnvelope meta = vault_encrypt_json(current.key.view(), item_meta_aad(vault_id, item.id),
                                                 build_item_index(opened.meta, opened.data), item.meta_nonce);
        out[i] = build_item_payload(data.nonce, data.ciphertext, meta.nonce, meta.ciphertext, pending[i]->type);
        pending[i].reset();  // release the opened values as soon as the item is done
    }
    return out;
}

}  // namespace zolvet::vault_core
