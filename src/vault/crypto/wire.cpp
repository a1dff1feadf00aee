/*
 * Turns JSON values into sealed envelopes of two Base64 texts and back, and supplies the random
 * bytes for them. Sealing writes compact JSON, encrypts it and encodes the result; opening runs
 * the same steps in reverse through open_envelope. The associated data is not stored in the
 * envelope, so the opener must pass the same text again. vault_encrypt_json takes its nonce from
 * the caller, while the other two sealing functions draw a fresh one.
 */
#include "vault/crypto/wire.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "core/base64.h"
#include "core/error.h"
#include "core/json_canonical.h"
#include "core/wiping_allocator.h"
#include "vault/crypto/base64_text.h"
#include "vault/crypto/json_detail.h"

namespace zolvet::vault_core {

// The nonce must not have been used with this key before, since repeating one breaks GCM's
// protection; nothing here can detect it.
SealedEnvelope vault_encrypt_json(std::span<const std::byte> key, std::string_view aad, const Json& value,
                                  std::span<const std::byte, kNonceSize> nonce) {
    SecretText plaintext;  // wiped over its whole capacity when released, also on a throw
    write_compact_json(value, plaintext);
    try {
        std::vector<std::byte> sealed = gcm_seal(key, nonce, aad, std::as_bytes(std::span(plaintext)));
        return SealedEnvelope{encode_base64(nonce), encode_base64(sealed)};
    } catch (const CipherInitError&) {
        throw Error("encryption failed");
    } catch (const CipherError&) {
        throw Error("encryption failed");
    }
}

namespace {

// The envelope's plaintext bytes, with vault_decrypt's refusals up to
// "decryption failed".
SecretBytes open_envelope(std::span<const std::byte> key, std::string_view aad, std::string_view nonce_text,
                          std::string_view ciphertext_text) {
    Base64Result nonce = decode_vault_base64(nonce_text);
    if (!nonce.bytes) throw Error("nonce corrupt: " + nonce.fault);
    // Checked apart from the decoding, because valid Base64 can still hold the wrong number of
    // bytes.
    if (nonce.bytes->size() != kNonceSize) throw Error("nonce corrupt: wrong length");
    Base64Result sealed = decode_vault_base64(ciphertext_text);
    if (!sealed.bytes) throw Error("ciphertext corrupt: " + sealed.fault);
    try {
        // A wrong key, other associated data and altered bytes all end in one error text, so a
        // caller cannot tell them apart.
        return gcm_open(key, bytes_of(*nonce.bytes), aad, bytes_of(*sealed.bytes));
    } catch (const std::runtime_error&) {  // CipherInitError (a key of the wrong size) or CipherError
        throw Error("decryption failed");
    }
}

}  // namespace

std::optional<SealedEnvelope> seal_vault_json_proved(std::span<const std::byte> key, std::string_view aad,
                                                     const Json& value) {
    SecretText plaintext;  // wiped over its whole capacity when released, also on a throw
    write_compact_json(value, plaintext);
    Nonce nonce = random_nonce();
    SealedEnvelope out;
    try {
        // A failure to encrypt throws; nullopt is kept for an envelope that was made but did not
        // prove readable.
        std::vector<std::byte> sealed = gcm_seal(key, nonce, aad, std::as_bytes(std::span(plaintext)));
        out = SealedEnvelope{encode_base64(nonce), encode_base64(sealed)};
    } catch (const CipherInitError&) {
        throw Error("encryption failed");
    } catch (const CipherError&) {
        throw Error("encryption failed");
    }
    SecretBytes opened;
    try {
        // Opens the encoded texts, not the raw bytes, so the proof also covers the Base64 step and
        // the envelope as it will be stored.
        opened = open_envelope(key, aad, out.nonce, out.ciphertext);
    } catch (const Error&) {
        return std::nullopt;
    }
    // The sizes are compared first, so memcmp does not read past the shorter buffer.
    if (opened.size() != plaintext.size() || std::memcmp(opened.data(), plaintext.data(), plaintext.size()) != 0) {
        return std::nullopt;
    }
    return out;
}

Json vault_decrypt(std::span<const std::byte> key, std::string_view aad, std::string_view nonce_text,
                   std::string_view ciphertext_text) {
    SecretBytes plaintext = open_envelope(key, aad, nonce_text, ciphertext_text);
    try {
        // Authentication has succeeded by now, so an error here means that the sealed content
        // itself was not acceptable JSON.
        return parse_vault_json(std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
    } catch (const JsonParseError& e) {
        throw Error(std::string("decrypted payload corrupt: ") + e.what());
    }
    // `plaintext` is wiped by its destructor on both paths.
}

SealedEnvelope seal_vault_json(std::span<const std::byte> key, std::optional<std::string_view> aad, const Json& value) {
    Nonce nonce = random_nonce();
    // A missing associated data text is sealed as an empty one, and must be passed as empty when
    // opening.
    return vault_encrypt_json(key, aad.value_or(std::string_view{}), value, nonce);
}

void fill_random(std::span<std::byte> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // getrandom may deliver less than asked, so each round requests only the rest: if 256 of
        // 300 bytes arrive, the next call asks for 44 at offset 256. With flags 0 it waits until
        // the kernel's generator is ready.
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            // A signal before any byte was delivered is no failure, and the same request is
            // repeated. After other errors the buffer may be partly filled and must not be used.
            if (errno == EINTR) continue;
            throw Error(std::string("OS RNG failed: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

Nonce random_nonce() {
    // Left uninitialised until fill_random has filled it; if that throws, no nonce reaches the
    // caller.
    Nonce n;
    fill_random(n);
    return n;
}

Salt random_salt() {
    Salt s;
    fill_random(s);
    return s;
}

}  // namespace zolvet::vault_core
