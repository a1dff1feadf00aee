// An allocator that overwrites every block with zeros before it is freed, so
// a growing buffer leaves no stale copy of its contents behind. SecretText is
// the buffer for plaintexts and other secret texts that are built piecewise
// (no small-string storage: every byte lives in a block this allocator owns).
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zolvet {

template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        if (p && n) OPENSSL_cleanse(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

using SecretText = std::vector<char, WipingAllocator<char>>;

// A string whose heap blocks are wiped when released. Short texts live in
// the object itself (small-string storage) and are not wiped: use it for
// texts that hold a secret among other content (a whole answer line).
using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

inline std::string_view as_view(const SecretText& text) { return {text.data(), text.size()}; }

}  // namespace zolvet
