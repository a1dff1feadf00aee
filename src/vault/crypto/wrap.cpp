/*
 * Seals the vault's data key under a key stretched from a user secret, and opens it again. Both
 * directions run the same chain: kek_wrap_aad builds the bound text, normalize_wrap_secret brings
 * the secret into one form, derive_kek stretches it and GCM does the sealing or opening. A change
 * to any of these helpers therefore changes which stored wraps still open. Opening ends with
 * compute_key_check, which ties the recovered key to the block that holds the wrap. The timing
 * probe runs the same derivation and keeps its result for the life of the process.
 */
#include "vault/crypto/wrap.h"

#include <argon2.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "core/base64.h"
#include "core/error.h"
#include "core/word_list.h"
#include "vault/crypto/base64_text.h"
#include "vault/crypto/labels.h"
#include "vault/crypto/unicode.h"

namespace zolvet::vault_core {
namespace {

// GCM keeps the plaintext's length and adds its tag, so a wrapped key has exactly one valid
// length; open_wrap rejects any other before paying for Argon2.
constexpr std::size_t kWrappedKeySize = kKeySize + kTagSize;  // 48
constexpr WrapCost kProbeCost{19456, 1, 1};

std::span<const std::byte> view_of(const SecretText& text) { return std::as_bytes(std::span(text)); }

// The cost checks that come before Argon2 is asked, with its own wording.
void check_argon2_params(WrapCost cost) {
    int code = ARGON2_OK;
    // The product is taken in 64 bits because 8 * p_cost can wrap in 32: 0x20000000 lanes would
    // ask for 0 KiB. With 4 lanes at least 32 KiB are needed. Zero lanes pass this test once
    // memory is 8 KiB or more and are caught below as too few.
    if (cost.m_cost_kib < 8 || static_cast<std::uint64_t>(cost.m_cost_kib) < 8ull * cost.p_cost) {
        code = ARGON2_MEMORY_TOO_LITTLE;
    } else if (cost.t_cost < 1) {
        code = ARGON2_TIME_TOO_SMALL;
    } else if (cost.p_cost < 1) {
        code = ARGON2_LANES_TOO_FEW;
    } else if (cost.p_cost >= (1u << 24)) {
        code = ARGON2_LANES_TOO_MANY;
    }
    if (code != ARGON2_OK) throw KdfError::unsupported(std::string("argon2 params invalid: ") + argon2_error_message(code));
}

std::string cost_out_of_range(WrapCost c) {
    return fmt::format("wrap cost out of range (m={} t={} p={})", c.m_cost_kib, c.t_cost, c.p_cost);
}

// Each limit is tested by itself, so passing here does not mean Argon2 accepts the combination:
// m=8 with p=16 is in range, yet check_argon2_params refuses it because 16 lanes need 128 KiB.
bool cost_in_range(WrapCost c) {
    return c.m_cost_kib >= kWrapMemoryMinKib && c.m_cost_kib <= kWrapMemoryMaxKib && c.t_cost >= kWrapTimeMin &&
           c.t_cost <= kWrapTimeMax && c.p_cost >= kWrapLanesMin && c.p_cost <= kWrapLanesMax;
}

}  // namespace

std::string kek_wrap_aad(std::uint32_t wrap_version, std::string_view vault_id, std::string_view kind,
                         std::uint64_t epoch) {
    std::string out(wrap_version < 2 ? kKekWrapLabelV1 : kKekWrapLabelV2);
    // The separator keeps neighbouring fields apart. Without it, vault "ab" with kind "c" and
    // vault "a" with kind "bc" would give the same text.
    out.push_back('\x1f');
    out.append(vault_id);
    out.push_back('\x1f');
    out.append(kind);
    if (wrap_version >= 2) {
        out.push_back('\x1f');
        // Written in decimal, so epoch 12 adds the two characters "12". Stored wraps depend on
        // this exact spelling.
        out.append(std::to_string(epoch));
    }
    return out;
}

SecretText normalize_recovery_words(std::string_view secret) {
    SecretText out;
    out.reserve(secret.size());
    std::size_t pos = 0;
    while (pos < secret.size()) {
        // Skip a run of white space, then take one word up to the next.
        std::size_t start = pos;
        // next_code_point moves pos past what it reads. A white space is thereby consumed, while
        // for anything else start still marks the first byte of the word.
        if (is_white_space(next_code_point(secret, pos))) continue;
        std::size_t end = pos;
        while (end < secret.size()) {
            // Reading ahead through a copy leaves end in front of the white space that stops the
            // word, so the slice taken below does not include it.
            std::size_t probe = end;
            if (is_white_space(next_code_point(secret, probe))) break;
            end = probe;
        }
        pos = end;
        // Added only in front of the second and later words, so white space at either end
        // disappears: "  Foo \t BAR " becomes "foo bar", and a text of nothing but spaces becomes
        // empty.
        if (!out.empty()) out.push_back(' ');
        SecretText word = lower_each_code_point(secret.substr(start, end - start));
        out.insert(out.end(), word.begin(), word.end());
    }
    return out;
}

// seal_wrap picks norm from the kind, but open_wrap takes it from the stored wrap. Dropping or
// altering a form here would lock out wraps already written with it.
SecretText normalize_wrap_secret(std::string_view norm, std::string_view secret) {
    if (norm == "nfc") return nfc_normalize(secret);
    if (norm == "words") return normalize_recovery_words(secret);
    throw KdfError::unsupported(fmt::format("wrap normalization {} unsupported", norm));
}

bool looks_like_recovery_words(std::string_view normalized) {
    const WordSet& words = recovery_word_set();
    std::size_t count = 0;
    std::size_t pos = 0;
    // Splits words by the same scan as normalize_recovery_words; the two must agree on what
    // separates words.
    while (pos < normalized.size()) {
        std::size_t start = pos;
        if (is_white_space(next_code_point(normalized, pos))) continue;
        std::size_t end = pos;
        while (end < normalized.size()) {
            std::size_t probe = end;
            if (is_white_space(next_code_point(normalized, probe))) break;
            end = probe;
        }
        pos = end;
        // Counting comes first, so a thirteenth word ends the scan without a lookup. Repeated
        // words each count, and the phrase's BIP-39 checksum is not examined.
        if (++count > 12 || !words.contains(normalized.substr(start, end - start))) return false;
    }
    return count == 12;
}

SecretBytes argon2id_raw(std::span<const std::byte> password, std::span<const std::byte> salt,
                         std::span<const std::byte> secret, std::span<const std::byte> associated, WrapCost cost,
                         std::size_t output_length) {
    check_argon2_params(cost);
    SecretBytes out(output_length);
    // argon2_context wants mutable pointers but only reads these inputs.
    auto mut = [](std::span<const std::byte> s) {
        // Empty input goes in as a null pointer with length 0, which Argon2 takes as absent;
        // derive_kek relies on this for the secret key and associated data. An empty salt still
        // fails, since the library demands at least 8 bytes.
        return const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(s.empty() ? nullptr : s.data()));
    };
    // Zeroing also leaves the allocation callbacks null, which makes the library use its own
    // memory handling.
    argon2_context ctx{};
    ctx.out = out.bytes();
    ctx.outlen = static_cast<uint32_t>(output_length);
    ctx.pwd = mut(password);
    ctx.pwdlen = static_cast<uint32_t>(password.size());
    ctx.salt = mut(salt);
    ctx.saltlen = static_cast<uint32_t>(salt.size());
    ctx.secret = mut(secret);
    ctx.secretlen = static_cast<uint32_t>(secret.size());
    ctx.ad = mut(associated);
    ctx.adlen = static_cast<uint32_t>(associated.size());
    ctx.t_cost = cost.t_cost;
    ctx.m_cost = cost.m_cost_kib;
    // The lane count is part of the computation and changes the derived key, whereas the thread
    // count only changes the speed.
    ctx.lanes = cost.p_cost;
    ctx.threads = cost.p_cost;  // one thread per lane
    ctx.version = ARGON2_VERSION_13;
    // The flags that clear the password or secret would make Argon2 write through the const_cast
    // above into the caller's buffers.
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    int rc = argon2_ctx(&ctx, Argon2_id);
    if (rc != ARGON2_OK) {
        throw KdfError::unsupported(std::string("argon2 derive failed: ") + argon2_error_message(rc));
    }  // on failure `out` is wiped as it goes
    return out;
}

SecretBytes derive_kek(std::span<const std::byte> secret, std::span<const std::byte> salt, WrapCost cost) {
    return argon2id_raw(secret, salt, {}, {}, cost, kKeySize);
}

Wrap seal_wrap(std::uint32_t wrap_version, std::uint64_t epoch, std::string_view vault_id, std::string_view kind,
               std::string_view secret, std::span<const std::byte> data_key, WrapCost cost,
               std::string_view created_at, std::span<const std::byte, kSaltSize> salt,
               std::span<const std::byte, kNonceSize> nonce) {
    // Refuse what open_wrap would refuse: such a wrap would never open again
    // and the data key it was meant to keep would be lost.
    if (secret.size() > kWrapSecretMaxBytes) {
        throw Error(fmt::format("wrap secret exceeds {} bytes", kWrapSecretMaxBytes));
    }
    if (!cost_in_range(cost)) throw Error(cost_out_of_range(cost));
    if (data_key.size() != kKeySize) {
        throw Error(fmt::format("data key is {} bytes, expected {}", data_key.size(), kKeySize));
    }
    // open_wrap rebuilds this text from the block that holds the wrap, so a version or epoch that
    // differs from that block's gives a wrap that fails to open.
    const std::string aad = kek_wrap_aad(wrap_version, vault_id, kind, epoch);
    const std::string_view norm = kind == "recovery" ? "words" : "nfc";
    SecretBytes kek;
    try {
        SecretText normalized = normalize_wrap_secret(norm, secret);
        kek = derive_kek(view_of(normalized), salt, cost);
    } catch (const KdfError& e) {
        throw Error(e.description());
    }
    std::vector<std::byte> sealed;
    try {
        // The 32 key bytes become 48 with the tag, stored below as 64 Base64 characters.
        sealed = gcm_seal(kek.view(), nonce, aad, data_key);
    } catch (const CipherInitError& e) {
        throw Error(std::string("cipher init failed: ") + e.what());
    } catch (const CipherError&) {
        throw Error("wrap encryption failed");
    }
    Wrap w;
    w.alg = "argon2id";
    w.cost = cost;
    w.norm = std::string(norm);
    w.salt = encode_base64(salt);
    w.nonce = encode_base64(nonce);
    w.ct = encode_base64(sealed);
    w.created_at = std::string(created_at);
    return w;
}

SecretBytes open_wrap(std::string_view vault_id, std::string_view kind, std::uint32_t block_version,
                      std::uint64_t block_epoch, std::string_view block_key_check, const Wrap& wrap,
                      std::string_view secret) {
    // The 1 passed for versions below 2 has no effect, because kek_wrap_aad leaves the epoch out
    // for them.
    const std::string aad = kek_wrap_aad(block_version, vault_id, kind, block_version < 2 ? 1 : block_epoch);
    // seal_wrap refuses secrets this long, so none can be the right one, and the answer is the
    // same as for any wrong passphrase.
    if (secret.size() > kWrapSecretMaxBytes) throw KdfError::bad_passphrase();
    if (wrap.alg != "argon2id") throw KdfError::unsupported(fmt::format("wrap alg {} unsupported", wrap.alg));
    // Checked before deriving, so a stored wrap cannot demand more than 256 MiB, 24 passes or 16
    // lanes.
    if (!cost_in_range(wrap.cost)) throw KdfError::unsupported(cost_out_of_range(wrap.cost));
    SecretText normalized = normalize_wrap_secret(wrap.norm, secret);
    // The three fields are decoded ahead of the slow derivation, and damage found here is reported
    // as corrupt instead of as a wrong passphrase.
    const std::string salt = decode_wrap_field(wrap.salt, "wrap salt", kSaltSize);
    const std::string nonce = decode_wrap_field(wrap.nonce, "wrap nonce", kNonceSize);
    const std::string sealed = decode_wrap_field(wrap.ct, "wrap ciphertext", kWrappedKeySize);
    SecretBytes kek = derive_kek(view_of(normalized), bytes_of(salt), wrap.cost);
    SecretBytes key;
    try {
        key = gcm_open(kek.view(), bytes_of(nonce), aad, bytes_of(sealed));
    } catch (const CipherInitError& e) {
        throw KdfError::corrupt(std::string("cipher init failed: ") + e.what());
    } catch (const CipherError&) {
        // A failed tag does not tell a wrong secret from altered ciphertext or a different vault,
        // kind or epoch, so all of them end here.
        throw KdfError::bad_passphrase();
    }
    if (key.size() != kKeySize) {
        throw KdfError::corrupt(fmt::format("wrapped key is {} bytes, expected {}", key.size(), kKeySize));
    }
    // A good tag proves only that this secret sealed some key. A version 1 wrap has no epoch in
    // its bound text, so one left from an earlier data key under the same secret still opens and
    // is caught here.
    if (!key_checks_equal(compute_key_check(vault_id, key.view()), block_key_check)) {
        throw KdfError::corrupt("unwrapped key does not match keyCheck");
    }
    return key;
}

SecretBytes open_wrap(std::string_view vault_id, std::string_view kind, const VaultKdf& block, const Wrap& wrap,
                      std::string_view secret) {
    return open_wrap(vault_id, kind, block.v, block.epoch, block.key_check, wrap, secret);
}

std::string decode_wrap_field(std::string_view text, std::string_view field_name, std::size_t expected_length) {
    Base64Result r = decode_vault_base64(text);
    if (!r.bytes) throw KdfError::corrupt(fmt::format("{} not base64: {}", field_name, r.fault));
    if (r.bytes->size() != expected_length) {
        throw KdfError::corrupt(
            fmt::format("{} is {} bytes, expected {}", field_name, r.bytes->size(), expected_length));
    }
    return std::move(*r.bytes);
}

std::string compute_key_check(std::string_view vault_id, std::span<const std::byte> data_key) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const char sep = '\x1f';
    // Fed piecewise so the key is never copied into a joined buffer.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), kDekCheckLabel.data(), kDekCheckLabel.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), &sep, 1) != 1 ||
        EVP_DigestUpdate(ctx.get(), vault_id.data(), vault_id.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), &sep, 1) != 1 ||
        EVP_DigestUpdate(ctx.get(), data_key.data(), data_key.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
        // SHA-256 cannot fail short of memory exhaustion; no check names a key then.
        throw std::bad_alloc();
    }
    return encode_base64(std::as_bytes(std::span(digest, length)));
}

bool key_checks_equal(std::string_view a, std::string_view b) { return constant_time_equal(bytes_of(a), bytes_of(b)); }

namespace {
std::atomic<std::uint32_t> probe_derivations{0};
}

std::uint32_t kdf_probe_ms() {
    // A function-local static: one measurement, concurrent first callers wait.
    static const std::uint32_t value = [] {
        // Counted before the derivation, so a failed probe counts too.
        probe_derivations.fetch_add(1);
        auto start = std::chrono::steady_clock::now();
        try {
            SecretBytes out = derive_kek(bytes_of(kProbeInput), bytes_of(kProbeSalt), kProbeCost);
        } catch (const KdfError&) {
            // The 0 is kept like any other result; a failed probe is not run again in this
            // process.
            return std::uint32_t{0};
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        // The cast drops fractions, so 0.7 ms arrives as 0. Raising it to 1 keeps 0 free to mean
        // failure.
        if (ms < 1) return std::uint32_t{1};
        return ms > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<std::uint32_t>(ms);
    }();
    return value;
}

std::uint32_t kdf_probe_derivations_for_test() { return probe_derivations.load(); }

std::array<std::byte, 32> hmac_sha256(std::span<const std::byte> key, std::span<const std::byte> message) {
    std::array<std::byte, 32> out{};
    unsigned int length = 0;
    // An empty span may carry a null pointer, which OpenSSL's HMAC_Init_ex reads as "keep the
    // previous key". This byte supplies a real address while the length stays 0.
    static const unsigned char kEmpty = 0;
    const unsigned char* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
    const unsigned char* m = message.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(message.data());
    if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), m, message.size(),
              reinterpret_cast<unsigned char*>(out.data()), &length) ||
        length != out.size()) {
        throw std::bad_alloc();  // as for SHA-256: only memory exhaustion makes this fail
    }
    return out;
}

}  // namespace zolvet::vault_core
