/*
 * Seals and opens byte ranges with AES-256-GCM through OpenSSL's EVP calls. Both directions share
 * one setup step and one chunked feed, and both pass the associated data first, then the text,
 * then finish with the tag. Each call owns a fresh context, so no cipher state is shared between
 * calls. OpenSSL's error queue is emptied on failure so that an old entry is not reported as the
 * cause of a later one.
 */
#include "vault/crypto/gcm.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

namespace zolvet::vault_core {
namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }  // also clears the key schedule
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Reports the oldest queued error and discards the rest; the fallback is used when the queue is
// empty.
std::string openssl_error(std::string_view fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

const unsigned char* uc(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }
unsigned char* uc(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }

// Sets up the context for one direction; throws CipherInitError.
CipherCtx init(std::span<const std::byte> key, std::span<const std::byte> nonce, bool encrypt) {
    // Lengths are checked here because EVP takes bare pointers and would read a fixed number of
    // bytes from them.
    if (key.size() != kKeySize) throw CipherInitError("invalid key length");
    if (nonce.size() != kNonceSize) throw CipherInitError("invalid nonce length");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw CipherInitError(openssl_error("cannot allocate cipher context"));
    // The order matters: choose the cipher, set the nonce length, then load key and nonce. The -1
    // in the last call keeps the direction set by the first.
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, uc(key.data()), uc(nonce.data()), -1) != 1) {
        throw CipherInitError(openssl_error("cipher setup failed"));
    }
    return ctx;
}

// Feeds data in chunks that fit the int lengths of the EVP interface.
bool update(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, std::size_t size, std::size_t& written) {
    // EVP lengths are int, and 2^30 fits. An input of 2.5 GiB goes in as 1, 1 and 0.5 GiB.
    constexpr std::size_t kChunk = 1u << 30;
    // Reset on each call, so after the associated data and then the text have been fed, the
    // caller's count covers the text alone. A size of 0 succeeds without touching OpenSSL.
    written = 0;
    while (size > 0) {
        int n = static_cast<int>(std::min(size, kChunk));
        int outl = 0;
        // A null output tells EVP that the input is associated data, to be authenticated but not
        // written out.
        if (EVP_CipherUpdate(ctx, out ? out + written : nullptr, &outl, in, n) != 1) return false;
        written += static_cast<std::size_t>(outl);
        in += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::vector<std::byte> gcm_seal(std::span<const std::byte> key, std::span<const std::byte> nonce, std::string_view aad,
                                std::span<const std::byte> plaintext) {
    std::vector<std::byte> out(plaintext.size() + kTagSize);
    gcm_seal_into(key, nonce, aad, plaintext, out);
    return out;
}

void gcm_seal_into(std::span<const std::byte> key, std::span<const std::byte> nonce, std::string_view aad,
                   std::span<const std::byte> plaintext, std::span<std::byte> out) {
    // The exact size is required because the tag is written at plaintext.size(), right behind the
    // ciphertext.
    if (out.size() != plaintext.size() + kTagSize) throw CipherError("encryption failed");
    CipherCtx ctx = init(key, nonce, true);
    std::size_t n = 0;
    if (!update(ctx.get(), nullptr, reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), n) ||
        !update(ctx.get(), uc(out.data()), uc(plaintext.data()), plaintext.size(), n)) {
        ERR_clear_error();
        throw CipherError("encryption failed");
    }
    int fin = 0;
    // The tag can be read only after the final call, which completes it; in GCM that call adds no
    // ciphertext.
    if (EVP_CipherFinal_ex(ctx.get(), uc(out.data()) + n, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), uc(out.data()) + plaintext.size()) != 1) {
        ERR_clear_error();
        throw CipherError("encryption failed");
    }
}

SecretBytes gcm_open(std::span<const std::byte> key, std::span<const std::byte> nonce, std::string_view aad,
                     std::span<const std::byte> sealed) {
    CipherCtx ctx = init(key, nonce, false);
    // Must precede the subtraction below, which would wrap around for input shorter than 16 bytes.
    // Exactly 16 bytes is valid and stands for an empty plaintext.
    if (sealed.size() < kTagSize) throw CipherError("decryption failed");
    const std::size_t body = sealed.size() - kTagSize;
    SecretBytes out(body);
    std::size_t n = 0;
    // The tag is copied out because the EVP interface takes a non-const pointer.
    unsigned char tag[kTagSize];
    std::copy_n(uc(sealed.data()) + body, kTagSize, tag);
    bool ok = update(ctx.get(), nullptr, reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), n) &&
              update(ctx.get(), out.bytes(), uc(sealed.data()), body, n) &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1;
    int fin = 0;
    // This call compares the tag, so until it succeeds the bytes in `out` are unverified. The
    // short circuit skips it after an earlier failure.
    ok = ok && EVP_CipherFinal_ex(ctx.get(), out.bytes() + n, &fin) == 1;
    ERR_clear_error();
    if (!ok) throw CipherError("decryption failed");  // `out` wipes the unverified plaintext
    return out;
}

}  // namespace zolvet::vault_core
