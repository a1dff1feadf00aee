// Key material: a non-copyable heap buffer wiped on destruction and when
// moved from. Pass views (std::span<const std::byte>), never copies.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

namespace zolvet {

// Owns one heap block and its length, which change together: an empty object holds a null pointer
// and size 0. Moves hand the block over without duplicating the bytes, while clone() and the span
// constructor allocate a second block that is wiped on its own.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : data_(size ? new std::byte[size]() : nullptr), size_(size) {}
    // Converts implicitly and copies; the source keeps its bytes, so clearing them stays with the
    // caller.
    SecretBytes(std::span<const std::byte> bytes) : SecretBytes(bytes.size()) {
        if (size_) std::copy(bytes.begin(), bytes.end(), data_.get());
    }
    static SecretBytes from_text(std::string_view text) {
        return SecretBytes(std::as_bytes(std::span<const char>(text.data(), text.size())));
    }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    // Moving the pointer nulls the source but would leave its size_ behind, so view() would pair
    // null with the old length; exchange zeroes it.
    SecretBytes(SecretBytes&& o) noexcept : data_(std::move(o.data_)), size_(std::exchange(o.size_, 0)) {}
    SecretBytes& operator=(SecretBytes&& o) noexcept {
        // Without this test, self-assignment would wipe the key it is meant to keep.
        if (this != &o) {
            wipe();
            data_ = std::move(o.data_);
            size_ = std::exchange(o.size_, 0);
        }
        return *this;
    }
    ~SecretBytes() { wipe(); }

    std::byte* data() { return data_.get(); }
    const std::byte* data() const { return data_.get(); }
    unsigned char* bytes() { return reinterpret_cast<unsigned char*>(data_.get()); }
    const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(data_.get()); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<const std::byte> view() const { return {data_.get(), size_}; }
    std::span<std::byte> span() { return {data_.get(), size_}; }
    SecretBytes clone() const { return SecretBytes(view()); }

private:
    void wipe() {
        // Must precede reset(); unlike a plain memset before a free, OPENSSL_cleanse is not
        // optimised away.
        if (data_ && size_) OPENSSL_cleanse(data_.get(), size_);
        data_.reset();
        size_ = 0;
    }
    std::unique_ptr<std::byte[]> data_;
    std::size_t size_ = 0;
};

// Constant-time comparison of equal-length byte strings; unequal lengths
// answer false without looking at the contents.
inline bool constant_time_equal(std::span<const std::byte> a, std::span<const std::byte> b) {
    // Keeps the read below within both spans; two empty spans compare equal.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zolvet
