/*
 * Makes the database key from a passphrase and finds it again from either the passphrase or a
 * recovery phrase. create_key_material derives the key with Argon2id, derives a second key from a
 * random 12-word phrase, and stores the XOR of the two, so both secrets lead to the same key. The
 * JSON sidecar carries the salts, the costs, that wrapped key and a hash that recognises the right
 * key; unlock_db_key reads it back and repeats the derivations. Salts, costs, phrase normalization
 * and hash input must therefore stay the same on both sides, or existing databases no longer
 * unlock. calibrate_kdf chooses the costs for new material by timing this machine.
 */
#include "sync/db/crypto_key.h"

#include <argon2.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/err.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "core/remove_below.h"
#include "core/atomic_file.h"
#include "core/bounded_read.h"
#include "core/error.h"
#include "core/hex.h"
#include "core/json.h"
#include "core/unique_fd.h"
#include "core/utf8_check.h"
#include "core/word_list.h"
#include "sync/db/crypto_constants.h"
#include "sync/db/paths.h"
#include "sync/db/private_files.h"

namespace zolvet::sync {
namespace fs = std::filesystem;
namespace {

std::span<const std::byte> bytes_of(std::string_view s) { return std::as_bytes(std::span<const char>(s.data(), s.size())); }

std::string os_error(int err) { return std::strerror(err); }

// The sidecar is a small JSON record of salts and a wrapped key.
constexpr std::size_t kSidecarReadLimit = 64 * 1024;

// XOR undoes itself, so one function wraps and unwraps: 0x5A ^ 0x0F = 0x55, and 0x55 ^ 0x0F =
// 0x5A. The length of a drives the loop, so b must be at least as long.
SecretBytes xor_keys(std::span<const std::byte> a, std::span<const std::byte> b) {
    SecretBytes out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out.data()[i] = a[i] ^ b[i];
    return out;
}

// Checks just that the member is a string; whether it is hex shows when unlock_db_key decodes it,
// with a message per field.
std::string hex_field(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) throw JsonParseError(fmt::format("missing field `{}`", key));
    if (!it->is_string()) throw JsonParseError(fmt::format("invalid type: {}, expected a string for `{}`", describe_json_kind(*it), key));
    return it->get<std::string>();
}

std::uint32_t u32_field(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) throw JsonParseError(fmt::format("missing field `{}`", key));
    // The range is tested before the narrowing read below: 4294967296 would otherwise be cut to 0,
    // and -1 would turn into a huge cost.
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::uint64_t>() > 0xFFFFFFFFu) {
        throw JsonParseError(fmt::format("invalid value: {}, expected u32 for `{}`", describe_json_kind(*it), key));
    }
    return it->get<std::uint32_t>();
}

// The salt or wrapped key bytes from a hex member, with the caller's label.
std::string decode_labelled(std::string_view text, std::string_view label) {
    // bytes_or_error holds the raw bytes on success and the error text on failure. The bytes may
    // include zeros, so the string's length counts, not a terminator.
    HexDecoded d = try_decode_hex(text);
    if (!d.ok) throw Error(fmt::format("{}: {}", label, d.bytes_or_error));
    return std::move(d.bytes_or_error);
}

}  // namespace

// These member names are the stored format: parse_sidecar looks up the same ones and refuses a
// record that lacks any of them.
std::string serialize_sidecar(const Sidecar& s) {
    Json j = Json::object();
    j["version"] = s.version;
    j["kdf"] = Json::object();
    j["kdf"]["m_cost_kib"] = s.kdf.m_cost_kib;
    j["kdf"]["t_cost"] = s.kdf.t_cost;
    j["kdf"]["p_cost"] = s.kdf.p_cost;
    j["pass_salt"] = s.pass_salt;
    j["recovery_salt"] = s.recovery_salt;
    j["wrapped_key_recovery"] = s.wrapped_key_recovery;
    j["key_check"] = s.key_check;
    return j.dump(2);
}

// Checks shape and integer width; whether the costs are usable is left to derive_db_key. Members
// it does not know are ignored.
Sidecar parse_sidecar(std::string_view text) {
    Json j = parse_strict(text);
    if (!j.is_object()) throw JsonParseError(fmt::format("invalid type: {}, expected struct Sidecar", describe_json_kind(j)));
    Sidecar s;
    s.version = u32_field(j, "version");
    auto kdf = j.find("kdf");
    if (kdf == j.end()) throw JsonParseError("missing field `kdf`");
    if (!kdf->is_object()) throw JsonParseError(fmt::format("invalid type: {}, expected struct KdfParams", describe_json_kind(*kdf)));
    s.kdf.m_cost_kib = u32_field(*kdf, "m_cost_kib");
    s.kdf.t_cost = u32_field(*kdf, "t_cost");
    s.kdf.p_cost = u32_field(*kdf, "p_cost");
    s.pass_salt = hex_field(j, "pass_salt");
    s.recovery_salt = hex_field(j, "recovery_salt");
    s.wrapped_key_recovery = hex_field(j, "wrapped_key_recovery");
    s.key_check = hex_field(j, "key_check");
    return s;
}

void write_sidecar(const fs::path& db_path, const Sidecar& sidecar) {
    std::string bytes = serialize_sidecar(sidecar);
    fs::path target = sidecar_path(db_path);
    // The temporary, private from its creation, is removed when the write
    // fails (its salts and wrapped key have no use half-written); a fixed
    // "<sidecar>.tmp" left by an older run goes too.
    std::error_code ignored;
    remove_below(target.parent_path(), target.filename().string() + ".tmp", RemoveFolders::Never, ignored);
    // Optional so that creation can fail inside the first try while the object lives on for the
    // commit in the second.
    std::optional<AtomicFile> out;
    try {
        out.emplace(target, kPrivateFileMode);
        out->write(bytes);
    } catch (const std::system_error& e) {
        throw Error("sidecar write failed: " + os_error(e.code().value()));
    }
    // Handlers are tried in order, so the rename failure is named first to keep its own "swap"
    // text.
    try {
        out->commit();
    } catch (const AtomicFileRenameError& e) {
        throw Error("sidecar swap failed: " + os_error(e.code().value()));
    } catch (const std::system_error& e) {
        throw Error("sidecar write failed: " + os_error(e.code().value()));
    }
}

// Aims at about 350 ms per derivation: finds a memory cost whose single pass takes at most 500 ms,
// then sets the number of passes. 100 ms at 65536 KiB gives {65536, 4, 1}. 800 ms there and 400 ms
// at 32768 gives {32768, 1, 1}.
KdfParams calibrate_kdf_with(const KdfTrial& trial) {
    constexpr std::uint32_t kFloor = 19'456;
    std::uint32_t m = 65'536;
    for (;;) {
        std::optional<std::uint64_t> elapsed = trial(m);
        if (!elapsed) {
            // Without a timing there is nothing to scale, so a fixed count of 3 passes is used.
            if (m <= kFloor) return {kFloor, 3, 1};
            m /= 2;
            continue;
        }
        // A trial shorter than a millisecond reports 0, which would divide by zero below.
        std::uint64_t ms = std::max<std::uint64_t>(*elapsed, 1);
        if (ms <= 500 || m <= kFloor) {
            // Rounds up: 100 ms gives (350 + 99) / 100 = 4 passes. The clamp limits very fast
            // machines: 10 ms would ask for 35 and gets 20.
            std::uint64_t t = (350 + ms - 1) / ms;
            t = std::clamp<std::uint64_t>(t, 1, 20);
            return {m, static_cast<std::uint32_t>(t), 1};
        }
        // Steps 65536, 32768, then 19456, since 16384 is raised to the floor. The floor is
        // accepted whatever its time, which ends the loop.
        m = std::max(m / 2, kFloor);
    }
}

KdfParams calibrate_kdf() {
    return calibrate_kdf_with([](std::uint32_t m) -> std::optional<std::uint64_t> {
        unsigned char out[32];
        auto start = std::chrono::steady_clock::now();
        // One pass and one lane, so the time can be multiplied by the pass count; the hash itself
        // is thrown away. A failure, such as memory that cannot be had, becomes nullopt and makes
        // the caller try less.
        int rc = argon2id_hash_raw(1, m, 1, kCalibrationPassword.data(), kCalibrationPassword.size(),
                                   kCalibrationSalt.data(), kCalibrationSalt.size(), out, sizeof out);
        auto elapsed = std::chrono::steady_clock::now() - start;
        if (rc != ARGON2_OK) return std::nullopt;
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    });
}

SecretBytes derive_db_key(std::span<const std::byte> secret, std::span<const std::byte> salt, const KdfParams& kdf) {
    // Refuse bad costs before Argon2 sees them, with its own description.
    int param_error = ARGON2_OK;
    // The costs may come from a sidecar, where they were checked only as 32-bit numbers. Argon2
    // needs 8 KiB per lane, so p_cost 4 needs at least 32. A salt that is too short is left to
    // Argon2 and ends in the "derive failed" text.
    if (kdf.t_cost < 1) param_error = ARGON2_TIME_TOO_SMALL;
    else if (kdf.p_cost < 1) param_error = ARGON2_LANES_TOO_FEW;
    else if (kdf.p_cost >= (1u << 24)) param_error = ARGON2_LANES_TOO_MANY;
    else if (kdf.m_cost_kib < 8 || static_cast<std::uint64_t>(kdf.m_cost_kib) < 8ull * kdf.p_cost) param_error = ARGON2_MEMORY_TOO_LITTLE;
    if (param_error != ARGON2_OK) throw Error(fmt::format("argon2 params invalid: {}", argon2_error_message(param_error)));
    // Argon2 mixes the output length into its result, so another key size would change every key,
    // not just cut or extend it.
    SecretBytes key(kDbKeyBytes);
    int rc = argon2id_hash_raw(kdf.t_cost, kdf.m_cost_kib, kdf.p_cost, secret.data(), secret.size(), salt.data(),
                               salt.size(), key.data(), key.size());
    if (rc != ARGON2_OK) throw Error(fmt::format("argon2 derive failed: {}", argon2_error_message(rc)));
    return key;
}

// Lets a sidecar tell the right key from a wrong one without opening the database. The order,
// label and then key, is part of the stored format.
std::string db_key_check(std::span<const std::byte> key) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, kDbKeyCheckLabel.data(), kDbKeyCheckLabel.size());
    EVP_DigestUpdate(ctx, key.data(), key.size());
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

SecretBytes db_key_literal(std::span<const std::byte> key) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // Three extra characters for x and the two quotes, two digits per byte: the bytes 0A FF become
    // x'0aff', 3 + 2 * 2 = 7. There is no terminating zero, so users must go by the size.
    SecretBytes out(3 + key.size() * 2);
    char* p = reinterpret_cast<char*>(out.data());
    *p++ = 'x';
    *p++ = '\'';
    for (std::byte b : key) {
        *p++ = kDigits[static_cast<unsigned>(b) >> 4];
        *p++ = kDigits[static_cast<unsigned>(b) & 0xF];
    }
    *p = '\'';
    return out;
}

std::string normalize_recovery_phrase(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::string out;
    icu::UnicodeString word;
    auto flush = [&] {
        // A run of white space flushes an empty word after the first, which must not add another
        // space.
        if (word.isEmpty()) return;
        word.toLower(icu::Locale::getRoot());
        if (!out.empty()) out.push_back(' ');
        word.toUTF8String(out);
        word.remove();
    };
    // Walks by code point, not UTF-16 unit: char32At reads a whole surrogate pair and moveIndex32
    // steps over both halves.
    for (int32_t i = 0; i < u.length();) {
        UChar32 c = u.char32At(i);
        if (u_isUWhiteSpace(c)) flush();
        else word.append(c);
        i = u.moveIndex32(i, 1);
    }
    // The last word has no white space after it to flush it.
    flush();
    return out;
}

std::string new_db_salt() {
    std::string salt(16, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1) {
        char buf[256];
        ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
        throw Error(fmt::format("OS RNG failed: {}", buf));
    }
    return salt;
}

KeyMaterial create_key_material(std::string_view passphrase, const KdfParams& kdf) {
    std::string pass_salt = new_db_salt();
    std::string recovery_salt = new_db_salt();
    std::vector<std::string_view> words;
    words.reserve(2048);
    std::string_view list = bip39_english_text();
    while (!list.empty()) {
        std::size_t nl = list.find('\n');
        std::string_view line = list.substr(0, nl);
        if (!line.empty()) words.push_back(line);
        // Ends a list without a final newline. Without this break, npos + 1 would wrap to 0,
        // nothing would be removed and the loop would not end.
        if (nl == std::string_view::npos) break;
        list.remove_prefix(nl + 1);
    }
    // The index below covers 0 to 2047, so a shorter list would be read past its end.
    if (words.size() != 2048) throw Error(fmt::format("bip39 wordlist corrupt ({} words)", words.size()));
    std::string phrase;
    // Twelve independent draws of 11 bits each, 132 bits in all; a word may repeat, and none is
    // computed from the others.
    for (int i = 0; i < 12; ++i) {
        std::uint32_t r = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) {
            throw Error("OS RNG failed: random generator unavailable");
        }
        if (i) phrase.push_back(' ');
        // 2048 divides the range of a 32-bit number evenly, so masking favours no word.
        phrase.append(words[r & 0x7FF]);
    }
    // The same normalization that unlock_db_key applies to typed text. The passphrase gets none:
    // it goes in byte for byte, case and spaces included.
    std::string normalized = normalize_recovery_phrase(phrase);
    SecretBytes key = derive_db_key(bytes_of(passphrase), bytes_of(pass_salt), kdf);
    SecretBytes kek = derive_db_key(bytes_of(normalized), bytes_of(recovery_salt), kdf);
    // A plain memset before the end of a lifetime may be optimised away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(normalized.data(), normalized.size());
    SecretBytes wrapped = xor_keys(key.view(), kek.view());
    KeyMaterial m;
    m.sidecar.version = 1;
    // Stored with the salts because a later calibration may choose other costs, which would derive
    // another key.
    m.sidecar.kdf = kdf;
    m.sidecar.pass_salt = to_hex(pass_salt);
    m.sidecar.recovery_salt = to_hex(recovery_salt);
    m.sidecar.wrapped_key_recovery = to_hex(wrapped.view());
    m.sidecar.key_check = db_key_check(key.view());
    m.recovery_phrase = std::move(phrase);
    m.key = std::move(key);
    return m;
}

// Gives the same key for the passphrase and for the recovery phrase. A right passphrase costs one
// Argon2 run; the phrase, or a wrong secret, costs two.
SecretBytes unlock_db_key(const fs::path& db_path, std::string_view secret) {
    std::string text;
    try {
        // A FIFO there would hold the unlock, and the database lock with it, for good.
        text = read_bounded_file(sidecar_path(db_path), kSidecarReadLimit, FileLinks::Refuse);
    } catch (const std::system_error& e) {
        throw Error("keyparams sidecar unreadable: " + e.code().message());
    }
    // The file is read as text: bytes that are not UTF-8 make it unreadable,
    // and must never reach the parser, whose message would quote them.
    if (!is_valid_utf8(text)) throw Error("keyparams sidecar unreadable: the file is not valid UTF-8 text");
    Sidecar sc;
    try {
        sc = parse_sidecar(text);
    } catch (const JsonParseError& e) {
        throw Error(fmt::format("keyparams sidecar corrupt: {}", e.what()));
    }
    std::string pass_salt = decode_labelled(sc.pass_salt, "pass_salt");
    std::string recovery_salt = decode_labelled(sc.recovery_salt, "recovery_salt");
    HexDecoded wrapped = try_decode_hex(sc.wrapped_key_recovery);
    if (!wrapped.ok) throw Error(fmt::format("wrapped key not hex: {}", wrapped.bytes_or_error));
    // xor_keys runs over the wrapped key's length, so a longer one would read past the end of the
    // derived key.
    if (wrapped.bytes_or_error.size() != kDbKeyBytes) throw Error("wrapped key wrong length");
    SecretBytes wrapped_key(bytes_of(wrapped.bytes_or_error));
    OPENSSL_cleanse(wrapped.bytes_or_error.data(), wrapped.bytes_or_error.size());

    // Hex of either case is accepted; the check itself is public, so a plain
    // comparison leaks nothing.
    std::string expected_check = sc.key_check;
    // The cast to unsigned char is needed: tolower is undefined for negative values, which a char
    // from the file may have.
    for (char& c : expected_check) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    SecretBytes key = derive_db_key(bytes_of(secret), bytes_of(pass_salt), sc.kdf);
    // The secret is tried first exactly as typed, as lower-casing it would spoil a passphrase with
    // capitals.
    if (db_key_check(key.view()) == expected_check) return key;
    std::string normalized = normalize_recovery_phrase(secret);
    SecretBytes kek = derive_db_key(bytes_of(normalized), bytes_of(recovery_salt), sc.kdf);
    OPENSSL_cleanse(normalized.data(), normalized.size());
    SecretBytes recovered = xor_keys(wrapped_key.view(), kek.view());
    // Unwrapping with a wrong phrase still yields bytes, just not the key; this check is what
    // tells them apart.
    if (db_key_check(recovered.view()) == expected_check) return recovered;
    throw Error("incorrect passphrase or recovery phrase");
}

}  // namespace zolvet::sync
