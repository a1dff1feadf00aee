/*
 * Encrypts an export document under a password and decrypts it again. Sealing checks the password,
 * draws a salt and nonce, derives the key, encrypts, and writes everything the opener needs beside
 * the ciphertext. Opening goes the other way and leaves the costly derivation until the password
 * length, JSON, format, version, algorithm, costs and field sizes have passed. Both directions
 * share derive_export_key and kExportEnvelopeLabel, so changing either makes existing exports
 * unopenable. Errors of the random source, derivation, cipher, parser and writer are caught where
 * they arise and become an ExportError.
 */
#include "vault/export/export_envelope.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "core/base64.h"
#include "core/error.h"
#include "core/json.h"
#include "core/utf8_check.h"
#include "vault/crypto/base64_text.h"
#include "vault/crypto/gcm.h"
#include "vault/crypto/labels.h"
#include "vault/crypto/unicode.h"
#include "vault/crypto/wire.h"
#include "vault/crypto/wrap.h"
#include "vault/export/indented_json.h"

namespace zolvet::vault {
namespace {

using vault_core::kKeySize;
using vault_core::kNonceSize;
using vault_core::kSaltSize;
using vault_core::kTagSize;

// An envelope's costs are used before anything has authenticated them, so these ceilings limit the
// memory and time a file can demand. 262,144 KiB is 256 MiB. Only opening checks them: a cost
// handed to seal_vault_export must stay within them, or the export it produces will be refused
// later.
constexpr std::uint32_t kOpenMemoryMaxKib = 262'144;
constexpr std::uint32_t kOpenTimeMax = 24;
constexpr std::uint32_t kOpenLanesMax = 16;

// Being noreturn, it lets value-returning functions such as u32_member end in a refusal without a
// return statement.
[[noreturn]] void refuse(ExportErrorKind kind, std::string message) { throw ExportError(kind, std::move(message)); }

// For text that already named itself a version 1 export but lacks a field or holds one of the
// wrong type.
[[noreturn]] void unparseable(std::string_view detail) {
    refuse(ExportErrorKind::Corrupt, fmt::format("envelope unparseable: {}", detail));
}

// The reference points into `object`, which must outlive it. Callers make sure that `object` is a
// JSON object first: vault_export_envelope does so for the root, read_envelope for `kdf`.
const Json& member(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end()) unparseable(fmt::format("missing field `{}`", key));
    return *it;
}

std::string string_member(const Json& object, std::string_view key) {
    const Json& value = member(object, key);
    if (!value.is_string()) unparseable(fmt::format("invalid type: {}, expected a string", describe_json_kind(value)));
    return value.get<std::string>();
}

std::uint32_t u32_member(const Json& object, std::string_view key) {
    const Json& value = member(object, key);
    // The range is tested on the 64-bit value, before the cast could cut it: 4294967296 would
    // otherwise become 0.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
        return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    }
    // Whole numbers outside the range land here, such as -1 or 4294967296. A fraction like 3.5 or
    // a string goes on to the type message below.
    if (value.is_number_integer()) {
        unparseable(fmt::format("invalid value: {}, expected u32", describe_json_kind(value)));
    }
    unparseable(fmt::format("invalid type: {}, expected u32", describe_json_kind(value)));
}

// The fields as read: salt, nonce and ct are still base64 text, and neither the algorithm nor the
// costs have been judged yet.
struct Envelope {
    std::string algo;
    std::string salt;
    sync::KdfParams cost;
    std::string nonce;
    std::string ct;
};

// Every member the tables name, of its type; other members are ignored.
Envelope read_envelope(const Json& root) {
    Envelope out;
    // These two calls serve only as checks of presence and type. The values are dropped because
    // the caller has already matched them.
    string_member(root, "format");
    u32_member(root, "version");
    const Json& kdf = member(root, "kdf");
    if (!kdf.is_object()) unparseable(fmt::format("invalid type: {}, expected struct ExportKdf", describe_json_kind(kdf)));
    out.algo = string_member(kdf, "algo");
    out.salt = string_member(kdf, "salt");
    out.cost.m_cost_kib = u32_member(kdf, "mCostKib");
    out.cost.t_cost = u32_member(kdf, "tCost");
    out.cost.p_cost = u32_member(kdf, "pCost");
    out.nonce = string_member(root, "nonce");
    out.ct = string_member(root, "ct");
    return out;
}

// The size must match exactly, and a mismatch counts as corruption. `name` only serves the
// message.
std::string decode_field(std::string_view name, std::string_view text, std::size_t expected) {
    vault_core::Base64Result decoded = vault_core::decode_vault_base64(text);
    if (!decoded.bytes) refuse(ExportErrorKind::Corrupt, fmt::format("{} not base64: {}", name, decoded.fault));
    if (decoded.bytes->size() != expected) {
        refuse(ExportErrorKind::Corrupt,
               fmt::format("{} is {} bytes, expected {}", name, decoded.bytes->size(), expected));
    }
    return std::move(*decoded.bytes);
}

// Where the first byte that is not part of well-formed UTF-8 stands.
std::size_t first_invalid_utf8(std::string_view text) {
    // Steps over whole sequences, so the index always falls on the start of one. For "a", a
    // two-byte "é" and then 0xFF, it visits 0, 1 and 3 and returns 3.
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t len = detail::decode_utf8_at(text, i, cp);
        if (len == 0) return i;
        i += len;
    }
    return text.size();
}

}  // namespace

// The upper limit counts bytes and the lower one code points: seven "é" take 14 bytes and are
// still too short, while eight pass. Testing the bytes first keeps the counting to at most 1024 of
// them.
void check_export_password(std::optional<std::string_view> password) {
    if (!password || password->empty()) throw ExportError(ExportErrorKind::PasswordRequired);
    if (password->size() > kExportPasswordMaxBytes) throw ExportError(ExportErrorKind::PasswordTooLong);
    if (vault_core::count_code_points(*password) < kExportPasswordMinChars) {
        throw ExportError(ExportErrorKind::PasswordTooShort);
    }
}

// Sealing and opening must pass the same password bytes, salt and costs to arrive at the same key.
// The password is not normalized here, so two encodings of the same visible text give different
// keys.
SecretBytes derive_export_key(std::string_view password, std::span<const std::byte> salt,
                              const sync::KdfParams& cost) {
    try {
        return vault_core::derive_kek(std::as_bytes(std::span(password)), salt,
                                      vault_core::WrapCost{cost.m_cost_kib, cost.t_cost, cost.p_cost});
    } catch (const vault_core::KdfError& e) {  // "argon2 params invalid: …" / "argon2 derive failed: …"
        refuse(ExportErrorKind::Unsupported, e.description());
    }
}

std::string seal_vault_export(std::string_view document, std::string_view password, const sync::KdfParams& cost) {
    // Checked here whatever the caller did before, so no export can be sealed under a password
    // that breaks the rules.
    check_export_password(password);
    std::array<std::byte, kSaltSize> salt{};
    std::array<std::byte, kNonceSize> nonce{};
    // Both are drawn anew for each export. GCM loses its protection when a nonce repeats under one
    // key, and the fresh salt also gives the same password a new key every time.
    try {
        vault_core::fill_random(salt);
        vault_core::fill_random(nonce);
    } catch (const Error& e) {  // "OS RNG failed: <detail>"
        refuse(ExportErrorKind::Failed, e.text());
    }
    SecretBytes key = derive_export_key(password, salt, cost);
    std::vector<std::byte> sealed;
    try {
        sealed = vault_core::gcm_seal(key.view(), nonce, vault_core::kExportEnvelopeLabel,
                                      vault_core::bytes_of(document));
    } catch (const vault_core::CipherInitError& e) {
        refuse(ExportErrorKind::Failed, fmt::format("cipher init failed: {}", e.what()));
    } catch (const vault_core::CipherError&) {
        refuse(ExportErrorKind::Failed, "export encryption failed");
    }
    // Salt and costs travel in the clear because the opener needs them before it has a key. Write
    // exactly the values used for the derivation above, or the export cannot be opened.
    Json kdf = Json::object();
    kdf["algo"] = "argon2id";
    kdf["salt"] = encode_base64(std::span<const std::byte>(salt));
    kdf["mCostKib"] = cost.m_cost_kib;
    kdf["tCost"] = cost.t_cost;
    kdf["pCost"] = cost.p_cost;
    Json envelope = Json::object();
    envelope["format"] = kExportFormatName;
    envelope["version"] = 1u;
    envelope["kdf"] = std::move(kdf);
    envelope["nonce"] = encode_base64(std::span<const std::byte>(nonce));
    envelope["ct"] = encode_base64(std::span<const std::byte>(sealed));
    try {
        WipedString text = write_indented_json(envelope);
        // A plain string is enough for the result: the envelope holds only ciphertext and public
        // parameters, no secret that needs wiping.
        return std::string(text.data(), text.size());
    } catch (const JsonWriteError& e) {
        refuse(ExportErrorKind::Failed, fmt::format("envelope serialize failed: {}", e.what()));
    }
}

WipedString vault_export_envelope(std::string_view text, std::string_view password) {
    // There is no minimum length on opening. A short password is simply tried and fails at the tag
    // like any other wrong one.
    if (password.empty()) throw ExportError(ExportErrorKind::PasswordRequired);
    // Sealing never takes a longer one, so it cannot be the right password.
    if (password.size() > kExportPasswordMaxBytes) throw ExportError(ExportErrorKind::PasswordWrong);

    Json root;
    try {
        root = parse_strict(text, StrictLimits{.max_depth = 128, .wide_integers_as_floats = true});
    } catch (const JsonParseError& e) {
        refuse(ExportErrorKind::Corrupt, fmt::format("envelope not json: {}", request_reader_text(e.what())));
    }
    // The order of the tests matters: the iterator is dereferenced only after the root is known to
    // be an object and the field to exist. Valid JSON that is something else, such as [] or
    // {"format":"x"}, is unsupported rather than corrupt.
    auto format = root.is_object() ? root.find("format") : root.end();
    if (!root.is_object() || format == root.end() || !format->is_string() || *format != kExportFormatName) {
        refuse(ExportErrorKind::Unsupported, "not a zolvet vault export");
    }
    auto version = root.find("version");
    // A missing version, -1 and the string "1" all report None, while 2 reports Some(2) below.
    if (version == root.end() || !version->is_number_unsigned()) {
        refuse(ExportErrorKind::Unsupported, "export version None unsupported");
    }
    if (version->get<std::uint64_t>() != 1) {
        refuse(ExportErrorKind::Unsupported, fmt::format("export version Some({}) unsupported", version->get<std::uint64_t>()));
    }

    // The remaining fields are read only once the version is known, so an envelope of another
    // version with other fields is called unsupported and not corrupt.
    Envelope envelope = read_envelope(root);
    if (envelope.algo != "argon2id") {
        refuse(ExportErrorKind::Unsupported, fmt::format("export kdf {} unsupported", envelope.algo));
    }
    const sync::KdfParams& cost = envelope.cost;
    // Must come before the derivation, which would otherwise allocate whatever the file asks for.
    // Eight KiB is enough for one lane only: m=8 with p=4 passes here, but Argon2 needs 8 KiB per
    // lane, and derive_export_key then answers Unsupported.
    if (cost.m_cost_kib < 8 || cost.m_cost_kib > kOpenMemoryMaxKib || cost.t_cost < 1 || cost.t_cost > kOpenTimeMax ||
        cost.p_cost < 1 || cost.p_cost > kOpenLanesMax) {
        refuse(ExportErrorKind::Unsupported, fmt::format("export kdf cost out of range (m={} t={} p={})",
                                                         cost.m_cost_kib, cost.t_cost, cost.p_cost));
    }
    std::string salt = decode_field("export salt", envelope.salt, kSaltSize);
    std::string nonce = decode_field("export nonce", envelope.nonce, kNonceSize);
    vault_core::Base64Result ct = vault_core::decode_vault_base64(envelope.ct);
    if (!ct.bytes) refuse(ExportErrorKind::Corrupt, fmt::format("export ciphertext not base64: {}", ct.fault));
    // GCM adds no padding, so an empty document seals to the tag alone; exactly kTagSize bytes are
    // therefore accepted.
    if (ct.bytes->size() < kTagSize) refuse(ExportErrorKind::Corrupt, "export ciphertext shorter than its tag");

    SecretBytes key = derive_export_key(password, vault_core::bytes_of(salt), cost);
    SecretBytes opened;
    try {
        opened = vault_core::gcm_open(key.view(), vault_core::bytes_of(nonce), vault_core::kExportEnvelopeLabel,
                                      vault_core::bytes_of(*ct.bytes));
    } catch (const vault_core::CipherInitError& e) {
        refuse(ExportErrorKind::Failed, fmt::format("cipher init failed: {}", e.what()));
    } catch (const vault_core::CipherError&) {
        // A failed tag cannot tell a wrong password from an altered salt, nonce or ciphertext, so
        // all of these are answered as a wrong password.
        throw ExportError(ExportErrorKind::PasswordWrong);
    }
    std::string_view document(reinterpret_cast<const char*>(opened.data()), opened.size());
    // The tag has matched by now, so bad bytes were already in the document when it was sealed;
    // seal_vault_export does not check its encoding.
    if (!is_valid_utf8(document)) {
        refuse(ExportErrorKind::Corrupt, fmt::format("sealed payload not utf-8: invalid utf-8 sequence from index {}",
                                                     first_invalid_utf8(document)));
    }
    // `document` only views `opened`, which dies with this function, hence the copy into a buffer
    // that is wiped too.
    return WipedString(document.begin(), document.end());
}

}  // namespace zolvet::vault
