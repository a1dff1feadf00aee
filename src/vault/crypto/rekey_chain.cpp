/*
 * Ties each data key of a vault to the one before it, and uses that tie to recover older keys or
 * to judge a received block. prev_key_aad and rekey_proof fix the exact bytes that the making and
 * the checking side must agree on. walk_rekey_chain goes down from a block's key, opening one
 * sealed older key per step, while verify_rekey_link goes up from held keys to a block whose key
 * is not among them. The latter relies on the newest-first order that add_held_key restores after
 * each insertion.
 */
#include "vault/crypto/rekey_chain.h"

#include <algorithm>
#include <array>

#include "core/base64.h"
#include "core/error.h"
#include "vault/crypto/aad.h"
#include "vault/crypto/gcm.h"
#include "vault/crypto/labels.h"
#include "vault/crypto/wire.h"
#include "vault/crypto/wrap.h"

namespace zolvet::vault_core {
namespace {

// The separator goes in front of each part so that neighbours cannot run together: without it,
// epochs 1 and 23 would give the same text as 12 and 3.
void append_part(std::string& out, std::string_view part) {
    out.push_back(kAadSeparator);
    out.append(part);
}

[[noreturn]] void chain_broken() { throw Error(std::string(kRekeyChainBroken)); }

// Opens one previous-key record under the key of its `to` epoch.
SecretBytes open_prev_key(std::string_view vault_id, const PrevKey& record, std::span<const std::byte> newer_key) {
    std::optional<std::string> nonce = decode_base64(record.nonce);
    std::optional<std::string> ct = decode_base64(record.ct);
    if (!nonce || !ct || nonce->size() != kNonceSize) chain_broken();
    // Each step must lead to a strictly smaller epoch. This is what ends the loop in
    // walk_rekey_chain, where a record from 3 to 3 would otherwise be found again and again.
    if (record.from >= record.to) chain_broken();
    SecretBytes plain;
    try {
        // The vault id and both epochs are authenticated with the key, so a record whose numbers
        // were changed after sealing does not open.
        plain = gcm_open(newer_key, bytes_of(*nonce), prev_key_aad(vault_id, record.from, record.to), bytes_of(*ct));
    } catch (const std::exception&) {
        chain_broken();
    }
    if (plain.size() != kKeySize) chain_broken();
    return plain;
}

}  // namespace

std::string prev_key_aad(std::string_view vault_id, std::uint64_t from, std::uint64_t to) {
    std::string out(kPrevKeyLabel);
    append_part(out, vault_id);
    append_part(out, std::to_string(from));
    append_part(out, std::to_string(to));
    return out;
}

std::string rekey_proof(std::span<const std::byte> older_key, std::string_view vault_id, std::uint64_t from,
                        std::uint64_t epoch, std::string_view key_check) {
    // The newer key enters only through its key check, so verifying a proof takes the older key
    // but not the newer one.
    std::string message(kRekeyProofLabel);
    append_part(message, vault_id);
    append_part(message, std::to_string(from));
    append_part(message, std::to_string(epoch));
    append_part(message, key_check);
    std::array<std::byte, 32> mac = hmac_sha256(older_key, bytes_of(message));
    return encode_base64(std::span<const std::byte>(mac));
}

bool chain_link_verifies(std::string_view vault_id, std::span<const std::byte> older_key, std::uint64_t from,
                         const VaultKdf& block) {
    const std::uint64_t current = block.current_epoch();
    for (const ChainLink& link : block.rekey_proof) {
        // A link that does not fit is skipped, not refused: the list also keeps the links of
        // earlier re-keys, and one valid link is enough.
        if (link.from != from || link.epoch != current) continue;
        if (!key_checks_equal(link.key_check, block.key_check)) continue;
        if (key_checks_equal(link.proof, rekey_proof(older_key, vault_id, from, current, link.key_check))) return true;
    }
    return false;
}

bool block_descends_from(std::string_view vault_id, std::span<const std::byte> older_key, std::uint64_t from,
                         const VaultKdf& block, std::span<const std::byte> block_key) {
    // The link covers only the block's key check, so this test is what ties `block_key` itself to
    // the block.
    if (!key_checks_equal(compute_key_check(vault_id, block_key), block.key_check)) return false;
    return chain_link_verifies(vault_id, older_key, from, block);
}

bool key_check_matches(const HeldKeys& held, std::string_view vault_id, std::uint64_t epoch, std::string_view key_check) {
    for (const HeldKey& entry : held) {
        // An epoch alone does not identify a key, since rival re-keys can share a number; the
        // search therefore goes on after a mismatch.
        if (entry.epoch != epoch) continue;
        if (key_checks_equal(compute_key_check(vault_id, entry.key.view()), key_check)) return true;
    }
    return false;
}

void add_held_key(HeldKeys& held, std::uint64_t epoch, SecretBytes key) {
    held.push_back(HeldKey{epoch, std::move(key)});
    // With a stable sort a key of an equal epoch lands behind those already held: adding a second
    // 3 to epochs 3, 2 leaves the earlier 3 in front.
    std::stable_sort(held.begin(), held.end(), [](const HeldKey& a, const HeldKey& b) { return a.epoch > b.epoch; });
}

HeldKeys walk_rekey_chain(std::string_view vault_id, const VaultKdf& block, std::span<const std::byte> key) {
    if (!key_checks_equal(compute_key_check(vault_id, key), block.key_check)) throw Error(std::string(kRekeyWrongKey));
    HeldKeys held;
    held.push_back(HeldKey{block.current_epoch(), SecretBytes(key)});
    for (;;) {
        const HeldKey& last = held.back();
        // With records 2 to 3 and 1 to 2, a block at epoch 3 yields keys 3, 2, 1. Finding no
        // record is the normal end, also where older records have been pruned.
        auto record = std::find_if(block.prev.begin(), block.prev.end(),
                                   [&](const PrevKey& p) { return p.to == last.epoch; });
        if (record == block.prev.end()) return held;

        SecretBytes older = open_prev_key(vault_id, *record, last.key.view());
        const std::string newer_check = compute_key_check(vault_id, last.key.view());
        auto link = std::find_if(block.rekey_proof.begin(), block.rekey_proof.end(), [&](const ChainLink& l) {
            return l.from == record->from && l.epoch == record->to;
        });
        // Opening the record is not enough: the link must name the key check of the key just used,
        // and its proof must come out the same when computed with the older key just recovered.
        if (link == block.rekey_proof.end() || !key_checks_equal(link->key_check, newer_check) ||
            !key_checks_equal(link->proof, rekey_proof(older.view(), vault_id, record->from, record->to, newer_check))) {
            chain_broken();  // `held` and `older` are wiped on the way out
        }
        // The insertion may move the vector's storage, so `last` must not be used after it; the
        // next round takes it anew.
        held.push_back(HeldKey{record->from, std::move(older)});
    }
}

bool verify_rekey_link(std::string_view vault_id, const HeldKeys& held, const VaultKdf& block) {
    const Error unverified{std::string(kRekeyUnverified)};
    if (block.v < 2 || held.empty()) throw unverified;
    for (const HeldKey& entry : held) {
        // A block that uses a held key is outside this function's question and gets the same
        // refusal as an unproven one.
        if (key_checks_equal(compute_key_check(vault_id, entry.key.view()), block.key_check)) throw unverified;
    }
    const HeldKey& newest = held.front();
    // Held epoch 4 and a block at 5 with a valid link from 4 give false. The link must run
    // straight from the held epoch to the block's current one.
    if (block.epoch > newest.epoch && chain_link_verifies(vault_id, newest.key.view(), newest.epoch, block)) {
        return false;
    }
    // Held epochs 5 and 4 and a block also numbered 5, but with another key, give true when key 4
    // proves the link.
    if (block.epoch == newest.epoch && held.size() >= 2) {
        const HeldKey& second = held[1];
        if (second.epoch < newest.epoch && chain_link_verifies(vault_id, second.key.view(), second.epoch, block)) {
            return true;
        }
    }
    throw unverified;
}

std::optional<VaultKdf> prune_prev_keys(const VaultKdf& block, std::int64_t now, std::string_view now_text) {
    auto due = [&](const PrevKey& record) {
        // A record without a time, or with one that cannot be parsed or lies in the future, is
        // never due. With now = 10,000,000, a record is due from at = 7,408,000 downwards.
        if (!record.at) return false;
        std::optional<std::int64_t> at = parse_utc_timestamp(*record.at);
        // Compared as now - at >= max age, written so that it cannot overflow.
        return at && *at <= now && (now - *at) >= kPrevKeyMaxAgeSecs;
    };
    if (std::none_of(block.prev.begin(), block.prev.end(), due)) return std::nullopt;
    VaultKdf out = block;
    // Only the sealed keys go; the proofs stay in the copy, so chain_link_verifies gives the same
    // answer as before pruning.
    std::erase_if(out.prev, due);
    out.updated_at = std::string(now_text);
    return out;
}

}  // namespace zolvet::vault_core
