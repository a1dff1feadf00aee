/*
 * Turns the key block and its wraps from JSON into typed values and back, keeping members this
 * build does not know so that a read followed by a write does not drop them. Parsing checks the
 * version first, then reads the fields, then applies the rules that tie fields together. Wraps
 * stay raw JSON inside the block until read_wrap decodes one, and set_wrap stores a typed wrap
 * back as JSON. JsonReadError is the internal failure signal; parse_vault_kdf and read_wrap turn
 * it into the KdfError kinds that callers act on.
 */
#include "vault/crypto/keyblock.h"

#include <fmt/format.h>

#include <array>

#include "core/json_canonical.h"
#include "vault/crypto/json_detail.h"

namespace zolvet::vault_core {
namespace {

// Must match the keys wrap_from_json reads: a key missing here would also be copied into `extra`
// as unknown.
constexpr std::array<std::string_view, 9> kWrapKeys = {"alg", "mCostKib", "tCost", "pCost", "norm",
                                                       "salt", "nonce", "ct", "createdAt"};
constexpr std::array<std::string_view, 7> kBlockKeys = {"v", "keyCheck", "epoch", "updatedAt",
                                                        "wraps", "rekeyProof", "prev"};

template <std::size_t N>
bool is_one_of(std::string_view key, const std::array<std::string_view, N>& keys) {
    for (auto k : keys) {
        if (k == key) return true;
    }
    return false;
}

// A missing member gives an empty list, while a present one that is not an array, null included,
// throws. One bad element fails the whole list.
template <class Record, class Reader>
std::vector<Record> read_records(const Json& block, std::string_view key, Reader reader) {
    std::vector<Record> out;
    auto it = block.find(key);
    if (it == block.end()) return out;
    if (!it->is_array()) {
        throw JsonReadError(fmt::format("invalid type: {}, expected a sequence (field `{}`)", describe_json_kind(*it), key));
    }
    for (std::size_t i = 0; i < it->size(); ++i) {
        try {
            out.push_back(reader((*it)[i]));
        } catch (const JsonReadError& e) {
            // Rethrown with the position added, so a bad third link ends in "(field `rekeyProof`,
            // element 2)"; the index counts from 0.
            throw JsonReadError(fmt::format("{} (field `{}`, element {})", e.what(), key, i));
        }
    }
    return out;
}

VaultKdf read_block(const Json& value) {
    if (!value.is_object()) {
        throw JsonReadError(fmt::format("invalid type: {}, expected struct VaultKdf", describe_json_kind(value)));
    }
    VaultKdf block;
    block.v = read_u32(value, "v");
    block.key_check = read_string(value, "keyCheck");
    block.epoch = read_u64(value, "epoch");
    block.updated_at = read_string(value, "updatedAt");
    const Json& wraps = require_member(value, "wraps");
    if (!wraps.is_object()) {
        throw JsonReadError(fmt::format("invalid type: {}, expected a map (field `wraps`)", describe_json_kind(wraps)));
    }
    // Copied without decoding the entries, so one malformed wrap does not stop the block from
    // loading; read_wrap reports it when that kind is asked for.
    block.wraps = wraps;
    block.rekey_proof = read_records<ChainLink>(value, "rekeyProof", read_chain_link);
    block.prev = read_records<PrevKey>(value, "prev", read_prev_key);
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!is_one_of(it.key(), kBlockKeys)) block.extra[it.key()] = it.value();
    }
    return block;
}

}  // namespace

Wrap wrap_from_json(const Json& value) {
    if (!value.is_object()) {
        throw JsonReadError(fmt::format("invalid type: {}, expected struct Wrap", describe_json_kind(value)));
    }
    Wrap w;
    w.alg = read_string(value, "alg");
    w.cost.m_cost_kib = read_u32(value, "mCostKib");
    w.cost.t_cost = read_u32(value, "tCost");
    w.cost.p_cost = read_u32(value, "pCost");
    w.norm = read_string(value, "norm");
    w.salt = read_string(value, "salt");
    w.nonce = read_string(value, "nonce");
    w.ct = read_string(value, "ct");
    w.created_at = read_string(value, "createdAt");
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!is_one_of(it.key(), kWrapKeys)) w.extra[it.key()] = it.value();
    }
    return w;
}

Json wrap_to_json(const Wrap& w) {
    Json out = Json::object();
    out["alg"] = w.alg;
    out["mCostKib"] = w.cost.m_cost_kib;
    out["tCost"] = w.cost.t_cost;
    out["pCost"] = w.cost.p_cost;
    out["norm"] = w.norm;
    out["salt"] = w.salt;
    out["nonce"] = w.nonce;
    out["ct"] = w.ct;
    out["createdAt"] = w.created_at;
    // Callers can assign `extra` freely, so a non-object is skipped, and a key that is already
    // written keeps the value of the typed field.
    if (w.extra.is_object()) {
        for (auto it = w.extra.begin(); it != w.extra.end(); ++it) {
            if (!out.contains(it.key())) out[it.key()] = it.value();
        }
    }
    return out;
}

std::optional<VaultKdf> parse_vault_kdf(const Json& value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_object()) {
        // A newer build's block is named as such even when nothing else of it reads.
        auto v = value.find("v");
        // Compared as 64 bits before read_block runs, so 4294967297 is reported as newer rather
        // than as a bad 32-bit field. A signed value counts only when it is not negative; anything
        // else falls through to read_block.
        if (v != value.end() && (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0))) {
            std::uint64_t version = v->is_number_unsigned() ? v->get<std::uint64_t>()
                                                            : static_cast<std::uint64_t>(v->get<std::int64_t>());
            if (version > kKdfVersionMax) {
                throw KdfError::update_required(
                    fmt::format("kdf block version {} is newer than this build ({})", compact_json(*v), kKdfVersionMax));
            }
        }
    }
    VaultKdf block;
    try {
        block = read_block(value);
    } catch (const JsonReadError& e) {
        throw KdfError::unsupported(std::string("kdf block unparseable: ") + e.what());
    }
    // A `v` of 0 is not above the maximum, so the check for newer builds lets it pass and it is
    // refused here.
    if (block.v != 1 && block.v != 2) {
        throw KdfError::unsupported(fmt::format("kdf block version {} unsupported", block.v));
    }
    // Tests the lists and not the keys: a version 1 block with an empty `prev` array is accepted.
    if (block.v == 1 && (!block.rekey_proof.empty() || !block.prev.empty())) {
        throw KdfError::corrupt("a v1 kdf block cannot carry a re-key chain");
    }
    return block;
}

std::optional<Wrap> read_wrap(const VaultKdf& block, std::string_view kind) {
    if (!block.wraps.is_object()) return std::nullopt;
    auto it = block.wraps.find(kind);
    if (it == block.wraps.end() || it->is_null()) return std::nullopt;
    try {
        return wrap_from_json(*it);
    } catch (const JsonReadError& e) {
        throw KdfError::corrupt(fmt::format("wrap {} unparseable: {}", kind, e.what()));
    }
}

// Replaces the whole entry, so unknown keys of the old wrap survive only if `wrap` carries them in
// `extra`, as one from read_wrap does. The block's version, epoch and update time are left to the
// caller.
void set_wrap(VaultKdf& block, std::string_view kind, const Wrap& wrap) {
    if (!block.wraps.is_object()) block.wraps = Json::object();
    block.wraps[std::string(kind)] = wrap_to_json(wrap);  // ordered_json keeps an existing key's place
}

Json serialize_vault_kdf(const VaultKdf& block) {
    Json out = Json::object();
    out["v"] = block.v;
    out["keyCheck"] = block.key_check;
    out["epoch"] = block.epoch;
    out["updatedAt"] = block.updated_at;
    out["wraps"] = block.wraps.is_object() ? block.wraps : Json::object();
    // An empty list is left out entirely, so a block read with an empty `rekeyProof` array is
    // written back without that key.
    if (!block.rekey_proof.empty()) {
        Json links = Json::array();
        for (const auto& link : block.rekey_proof) links.push_back(to_json(link));
        out["rekeyProof"] = std::move(links);
    }
    if (!block.prev.empty()) {
        Json prev = Json::array();
        for (const auto& record : block.prev) prev.push_back(to_json(record));
        out["prev"] = std::move(prev);
    }
    if (block.extra.is_object()) {
        for (auto it = block.extra.begin(); it != block.extra.end(); ++it) {
            if (!out.contains(it.key())) out[it.key()] = it.value();
        }
    }
    return out;
}

}  // namespace zolvet::vault_core
