/*
 * Converts the two rekey records, PrevKey and ChainLink, between JSON and structs. The readers
 * accept either an object with named members or an array with the same values by position, and
 * throw JsonReadError for any other kind of value. The writers produce the object form only, using
 * the member names the readers look up.
 */
#include "vault/crypto/rekey.h"

#include <fmt/format.h>

#include <limits>

#include "vault/crypto/json_detail.h"

namespace zolvet::vault_core {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t element_u64(const Json& v) { return as_unsigned(v, "u64", kU64Max); }

std::string element_string(const Json& v) {
    if (!v.is_string()) throw JsonReadError(fmt::format("invalid type: {}, expected a string", describe_json_kind(v)));
    return v.get<std::string>();
}

// Null means that there is no value; anything else must be a string or the read throws.
std::optional<std::string> optional_at(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return element_string(v);
}

}  // namespace

PrevKey read_prev_key(const Json& value) {
    PrevKey r;
    if (value.is_array()) {
        // Position alone gives an element its meaning, so the order from, to, nonce, ct, at is
        // fixed. Four elements leave "at" unset, and so does a null in fifth place.
        if (value.size() != 4 && value.size() != 5) {
            throw JsonReadError(fmt::format("invalid length {}, expected 4 or 5 elements in struct PrevKey", value.size()));
        }
        r.from = element_u64(value[0]);
        r.to = element_u64(value[1]);
        r.nonce = element_string(value[2]);
        r.ct = element_string(value[3]);
        if (value.size() == 5) r.at = optional_at(value[4]);
        return r;
    }
    if (!value.is_object()) {
        throw JsonReadError(fmt::format("invalid type: {}, expected struct PrevKey", describe_json_kind(value)));
    }
    r.from = read_u64(value, "from");
    r.to = read_u64(value, "to");
    r.nonce = read_string(value, "nonce");
    r.ct = read_string(value, "ct");
    // A missing "at" and a null one read the same. Members with other names are not looked at.
    if (auto it = value.find("at"); it != value.end()) r.at = optional_at(*it);
    return r;
}

ChainLink read_chain_link(const Json& value) {
    ChainLink r;
    if (value.is_array()) {
        // Every field is required here, so there is one valid length, unlike the optional fifth
        // element of PrevKey.
        if (value.size() != 4) {
            throw JsonReadError(fmt::format("invalid length {}, expected 4 elements in struct ChainLink", value.size()));
        }
        r.from = element_u64(value[0]);
        r.epoch = element_u64(value[1]);
        r.key_check = element_string(value[2]);
        r.proof = element_string(value[3]);
        return r;
    }
    if (!value.is_object()) {
        throw JsonReadError(fmt::format("invalid type: {}, expected struct ChainLink", describe_json_kind(value)));
    }
    r.from = read_u64(value, "from");
    r.epoch = read_u64(value, "epoch");
    r.key_check = read_string(value, "keyCheck");
    r.proof = read_string(value, "proof");
    return r;
}

Json to_json(const PrevKey& record) {
    Json out = Json::object();
    out["from"] = record.from;
    out["to"] = record.to;
    out["nonce"] = record.nonce;
    out["ct"] = record.ct;
    // An unset value is left out rather than written as null; read_prev_key turns the missing
    // member back into an unset one.
    if (record.at) out["at"] = *record.at;
    return out;
}

Json to_json(const ChainLink& record) {
    Json out = Json::object();
    out["from"] = record.from;
    out["epoch"] = record.epoch;
    // The JSON name differs from the field name and must stay the one read_chain_link asks for.
    out["keyCheck"] = record.key_check;
    out["proof"] = record.proof;
    return out;
}

}  // namespace zolvet::vault_core
