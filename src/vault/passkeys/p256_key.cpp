/*
 * Reads a P-256 private key in PKCS#8 form and writes it again in one fixed encoding, together
 * with its public key as a SubjectPublicKeyInfo. DerReader cuts the input into views; read_pkcs8
 * and read_ec_private_key check the structure and collect the scalar and the public points given;
 * derive_point computes the public point and compares the given ones with it. Only then does
 * reencode_p256_pkcs8 build the output, from the scalar and the computed point alone. A failure at
 * these stages ends in nullopt, with no partial result.
 */
#include "vault/passkeys/p256_key.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/wiping_allocator.h"

namespace zolvet::vault {
namespace {

using Bytes = std::span<const std::byte>;
using WipedBytes = std::vector<std::byte, WipingAllocator<std::byte>>;

constexpr std::size_t kScalarSize = 32;
constexpr std::size_t kPointSize = 65;

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kBitString = 0x03;
constexpr std::uint8_t kOid = 0x06;
constexpr std::uint8_t kContext0 = 0xA0;          // constructed [0]
constexpr std::uint8_t kContext1 = 0xA1;          // constructed [1]
constexpr std::uint8_t kContext1Primitive = 0x81;  // implicit [1] BIT STRING of OneAsymmetricKey

// id-ecPublicKey (1.2.840.10045.2.1) and prime256v1 (1.2.840.10045.3.1.7), contents only.
constexpr std::array<std::uint8_t, 7> kEcPublicKeyOid = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr std::array<std::uint8_t, 8> kP256Oid = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

bool same(Bytes content, std::span<const std::uint8_t> expected) {
    if (content.size() != expected.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (std::to_integer<std::uint8_t>(content[i]) != expected[i]) return false;
    }
    return true;
}

// Distinguished encoding only: definite lengths in their shortest form, and
// nothing read past the enclosing value.
class DerReader {
public:
    explicit DerReader(Bytes bytes) : rest_(bytes) {}

    // Callers test this after the last expected field, which is how trailing bytes get refused.
    bool done() const { return rest_.empty(); }
    bool next_is(std::uint8_t tag) const { return !rest_.empty() && std::to_integer<std::uint8_t>(rest_[0]) == tag; }

    // The content of the next value when its tag is `tag`.
    std::optional<Bytes> read(std::uint8_t tag) {
        // On failure rest_ stays as it was. On success the content is a view into the input, so it
        // is valid no longer than the input is.
        if (rest_.size() < 2 || std::to_integer<std::uint8_t>(rest_[0]) != tag) return std::nullopt;
        std::size_t first = std::to_integer<std::uint8_t>(rest_[1]);
        std::size_t header = 2;
        std::size_t length = 0;
        if (first < 0x80) {
            length = first;
        } else {
            // The low seven bits count the length bytes: 0x81 0x8A gives count 1, length 138 and a
            // header of 3 bytes.
            std::size_t count = first & 0x7F;
            // 0x80 is the indefinite form; more than two length bytes never fit these keys.
            if (count == 0 || count > 2 || rest_.size() < 2 + count) return std::nullopt;
            for (std::size_t i = 0; i < count; ++i) length = (length << 8) | std::to_integer<std::uint8_t>(rest_[2 + i]);
            // A leading zero byte or a value below 0x80 could have been written shorter: 0x81 0x20
            // and 0x82 0x00 0x90 are both refused.
            if (std::to_integer<std::uint8_t>(rest_[2]) == 0 || length < 0x80) return std::nullopt;
            header += count;
        }
        if (rest_.size() - header < length) return std::nullopt;
        Bytes content = rest_.subspan(header, length);
        rest_ = rest_.subspan(header + length);
        return content;
    }

private:
    Bytes rest_;
};

// A small non-negative INTEGER in its minimal one-byte form.
std::optional<int> read_small_integer(DerReader& r) {
    auto content = r.read(kInteger);
    if (!content || content->size() != 1) return std::nullopt;
    int value = std::to_integer<int>((*content)[0]);
    if (value > 0x7F) return std::nullopt;  // a negative number
    return value;
}

bool read_oid(DerReader& r, std::span<const std::uint8_t> expected) {
    auto content = r.read(kOid);
    return content && same(*content, expected);
}

// The uncompressed point of a BIT STRING's content (no unused bits).
std::optional<Bytes> bit_string_bytes(Bytes content) {
    // The first content byte counts the unused bits at the end; a point is whole bytes, so it has
    // to be 0.
    if (content.empty() || std::to_integer<std::uint8_t>(content[0]) != 0) return std::nullopt;
    return content.subspan(1);
}

// Appends the tag, the shortest length form and the content: 66 bytes of content get the length
// 0x42, 135 bytes get 0x81 0x87. Content may be 65,535 bytes at most, and must not be a view into
// out, which may reallocate.
void put_tlv(WipedBytes& out, std::uint8_t tag, Bytes content) {
    out.push_back(std::byte{tag});
    std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::byte>(n));
    } else if (n <= 0xFF) {
        out.push_back(std::byte{0x81});
        out.push_back(static_cast<std::byte>(n));
    } else {
        out.push_back(std::byte{0x82});
        out.push_back(static_cast<std::byte>(n >> 8));
        out.push_back(static_cast<std::byte>(n & 0xFF));
    }
    out.insert(out.end(), content.begin(), content.end());
}

template <std::size_t N>
Bytes as_bytes(const std::array<std::uint8_t, N>& a) {
    return std::as_bytes(std::span<const std::uint8_t>(a));
}

// The two OIDs take 9 and 10 bytes with their headers, so the result is 21 bytes long.
WipedBytes algorithm_identifier() {
    WipedBytes inner;
    put_tlv(inner, kOid, as_bytes(kEcPublicKeyOid));
    put_tlv(inner, kOid, as_bytes(kP256Oid));
    WipedBytes out;
    put_tlv(out, kSequence, inner);
    return out;
}

struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct GroupFree {
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};

// The pieces a key file may hold, as read; the scalar already padded to 32 bytes.
struct ReadKey {
    SecretBytes scalar{kScalarSize};
    // Both points are views into the DER input, not copies, so a ReadKey must not be used after
    // that input is gone.
    std::optional<Bytes> public_point;         // from the ECPrivateKey
    std::optional<Bytes> outer_public_point;   // from OneAsymmetricKey v2
};

bool read_ec_private_key(Bytes der, ReadKey& key) {
    DerReader outer(der);
    auto body = outer.read(kSequence);
    if (!body || !outer.done()) return false;
    DerReader r(*body);
    if (read_small_integer(r) != 1) return false;
    auto octets = r.read(kOctetString);
    if (!octets || octets->size() < 24 || octets->size() > kScalarSize) return false;
    // Right-aligned, since the scalar is big-endian: a 31-byte one starts at offset 1, and the
    // byte before it has to be zero already.
    std::copy(octets->begin(), octets->end(), key.scalar.data() + (kScalarSize - octets->size()));
    // The curve may be left out here, because read_pkcs8 has already required it in the algorithm;
    // when present it has to be P-256 again.
    if (r.next_is(kContext0)) {
        auto named = r.read(kContext0);
        if (!named) return false;
        DerReader params(*named);
        if (!read_oid(params, kP256Oid) || !params.done()) return false;
    }
    if (r.next_is(kContext1)) {
        auto given = r.read(kContext1);
        if (!given) return false;
        DerReader wrapped(*given);
        auto bits = wrapped.read(kBitString);
        if (!bits || !wrapped.done()) return false;
        key.public_point = bit_string_bytes(*bits);
        if (!key.public_point) return false;
    }
    // Fields that are repeated, unknown or out of order stay unread and fail here.
    return r.done();
}

bool read_pkcs8(Bytes der, ReadKey& key) {
    DerReader outer(der);
    auto body = outer.read(kSequence);
    if (!body || !outer.done()) return false;
    DerReader r(*body);
    std::optional<int> version = read_small_integer(r);
    if (version != 0 && version != 1) return false;
    auto algorithm = r.read(kSequence);
    if (!algorithm) return false;
    DerReader alg(*algorithm);
    // Exactly two OIDs, the key type and the curve. A key for another curve, or one with explicit
    // parameters, stops here.
    if (!read_oid(alg, kEcPublicKeyOid) || !read_oid(alg, kP256Oid) || !alg.done()) return false;
    auto private_key = r.read(kOctetString);
    if (!private_key || !read_ec_private_key(*private_key, key)) return false;
    if (r.next_is(kContext0) && !r.read(kContext0)) return false;  // attributes: not used
    // Only version 1 may carry the outer public key; with version 0 it stays unread and r.done()
    // refuses the input.
    if (*version == 1 && r.next_is(kContext1Primitive)) {
        auto bits = r.read(kContext1Primitive);
        if (!bits) return false;
        key.outer_public_point = bit_string_bytes(*bits);
        if (!key.outer_public_point) return false;
    }
    return r.done();
}

// The uncompressed public point of the scalar, after checking 0 < d < n and
// that every given public key is that point.
std::optional<std::array<std::byte, kPointSize>> derive_point(const ReadKey& key) {
    std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
    std::unique_ptr<BIGNUM, BnFree> d(BN_secure_new());
    if (!group || !ctx || !d) return std::nullopt;
    // Asks OpenSSL for its constant-time paths, because the number is secret.
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    if (!BN_bin2bn(key.scalar.bytes(), static_cast<int>(kScalarSize), d.get())) return std::nullopt;
    const BIGNUM* order = EC_GROUP_get0_order(group.get());
    // Zero would give the point at infinity, and a value of n or more would repeat the point of a
    // smaller scalar: n + 1 gives the same point as 1.
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), order) >= 0) return std::nullopt;

    std::unique_ptr<EC_POINT, PointFree> point(EC_POINT_new(group.get()));
    if (!point || EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, ctx.get()) != 1) {
        return std::nullopt;
    }
    // Points are compared, not bytes, so a given key in compressed form is accepted if it is the
    // same point. One that does not decode to a point on the curve is refused, and an absent one
    // is skipped.
    for (const std::optional<Bytes>& given : {key.public_point, key.outer_public_point}) {
        if (!given) continue;
        std::unique_ptr<EC_POINT, PointFree> other(EC_POINT_new(group.get()));
        if (!other || EC_POINT_oct2point(group.get(), other.get(), reinterpret_cast<const unsigned char*>(given->data()),
                                         given->size(), ctx.get()) != 1) {
            return std::nullopt;
        }
        if (EC_POINT_cmp(group.get(), point.get(), other.get(), ctx.get()) != 0) return std::nullopt;
    }
    std::array<std::byte, kPointSize> out{};
    std::size_t n = EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED,
                                       reinterpret_cast<unsigned char*>(out.data()), out.size(), ctx.get());
    if (n != kPointSize) return std::nullopt;
    return out;
}

SecretBytes to_secret(const WipedBytes& bytes) { return SecretBytes(Bytes(bytes.data(), bytes.size())); }

}  // namespace

std::optional<P256Key> reencode_p256_pkcs8(std::span<const std::byte> der) {
    ReadKey key;
    if (!read_pkcs8(der, key)) return std::nullopt;
    std::optional<std::array<std::byte, kPointSize>> point = derive_point(key);
    if (!point) return std::nullopt;

    WipedBytes bit_string;
    bit_string.push_back(std::byte{0});
    bit_string.insert(bit_string.end(), point->begin(), point->end());
    WipedBytes algorithm = algorithm_identifier();

    WipedBytes ec_body;
    const std::array<std::uint8_t, 1> one = {1};
    const std::array<std::uint8_t, 1> zero = {0};
    // The inner key leaves out the curve, which the algorithm beside it names, and carries the
    // computed public point even if the input had none: 3 + 34 + 70 = 107 bytes.
    put_tlv(ec_body, kInteger, as_bytes(one));
    put_tlv(ec_body, kOctetString, key.scalar.view());
    WipedBytes public_key;
    put_tlv(public_key, kBitString, bit_string);
    put_tlv(ec_body, kContext1, public_key);
    WipedBytes ec_private_key;
    put_tlv(ec_private_key, kSequence, ec_body);

    WipedBytes pkcs8_body;
    // Version 0 whatever the input had; attributes and an outer public key are not carried over.
    put_tlv(pkcs8_body, kInteger, as_bytes(zero));
    pkcs8_body.insert(pkcs8_body.end(), algorithm.begin(), algorithm.end());
    put_tlv(pkcs8_body, kOctetString, ec_private_key);
    WipedBytes pkcs8;
    put_tlv(pkcs8, kSequence, pkcs8_body);

    WipedBytes spki_body = algorithm;
    put_tlv(spki_body, kBitString, bit_string);
    WipedBytes spki;
    put_tlv(spki, kSequence, spki_body);

    // The parts have fixed lengths, so the totals are fixed too: 3 + 21 + 111 = 135 bytes of body
    // become 138 with a three-byte header, and 21 + 68 = 89 become 91 with a two-byte one. A
    // change to the encoding above that alters a length is caught here.
    if (pkcs8.size() != kP256Pkcs8Size || spki.size() != kP256SpkiSize) return std::nullopt;
    return P256Key{to_secret(pkcs8), to_secret(spki)};
}

}  // namespace zolvet::vault
