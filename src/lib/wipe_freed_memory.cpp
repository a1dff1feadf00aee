// Every heap block of the program is overwritten with zeros as it is freed.
//
// A secret (a vault item read or written, an export's plaintext, an AI key
// written into a request) passes through buffers that cannot be told to wipe
// themselves: the JSON library's strings and its reader's token buffer,
// libstdc++'s temporaries, libcurl's request and header copies. A freed
// block keeps its bytes until the allocator hands it out again, and so shows
// up in a core dump or a swapped-out page long after the vault was locked.
// Wiping at the one place every such block passes through covers them all,
// including copies nobody here knows of. Linked into the programs only
// (zolvet-host, the desktop program), never into the libraries.
#include <malloc.h>
#include <stdlib.h>
#include <stdint.h>
#include <errno.h>
#include <string.h>

// Under ThreadSanitizer the replacements below run where the runtime has not
// yet set up the calling thread (glibc allocates while a new thread starts),
// so they are left uninstrumented.
#if defined(__SANITIZE_THREAD__)
#define ZOLVET_UNINSTRUMENTED __attribute__((no_sanitize("thread")))
#else
#define ZOLVET_UNINSTRUMENTED
#endif

namespace {

// How a realloc that cannot keep the block sizes the new one. The old block
// is copied out and wiped where the allocator would often have grown it in
// place (next to free space) at no cost, so a caller growing a buffer in
// small steps would pay a copy of the whole buffer per step: quadratic in
// its final size. With half the block again as room, copies stay linear.
[[maybe_unused]] ZOLVET_UNINSTRUMENTED size_t grown_size(size_t had, size_t size) {
    size_t roomy = 0;
    if (__builtin_add_overflow(had, had / 2, &roomy)) return size;
    return roomy > size ? roomy : size;
}

// A size the block holds keeps it as it is unless more than half of it
// would come free: the room a growth left (a third of the block at most)
// stays for the next steps, and a real shrink still gives its memory back.
[[maybe_unused]] ZOLVET_UNINSTRUMENTED bool kept_as_is(size_t had, size_t size) {
    return size <= had && size >= had / 2;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)

// AddressSanitizer owns malloc and free, and fills a freed block itself when
// asked to (past its first 8 bytes, where it keeps who freed it). The
// program's default; ASAN_OPTIONS can still override it.
extern "C" const char* __asan_default_options() { return "max_free_fill_size=2147483647:free_fill_byte=0"; }

#elif defined(__SANITIZE_THREAD__)

// ThreadSanitizer owns malloc and free; its free hook runs while the block
// is still allocated.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}

namespace {

ZOLVET_UNINSTRUMENTED void on_malloc(const volatile void*, size_t) {}

ZOLVET_UNINSTRUMENTED void wipe_before_free(const volatile void* p) {
    if (!p) return;
    // explicit_bzero is not intercepted: the write is not reported as a
    // race with the block's last user, who has handed the block over to free.
    explicit_bzero(const_cast<void*>(p), __sanitizer_get_allocated_size(p));
}

// The runtime takes the two hooks together or not at all.
[[maybe_unused]] const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, wipe_before_free);

}  // namespace

extern "C" {

// The runtime's own realloc runs the free hook on the old block before it
// copies the block out, so with the wipe in place it would hand back zeros.
// Here the copy comes first and the old block then goes through free.
ZOLVET_UNINSTRUMENTED void* realloc(void* p, size_t size) {
    if (!p) return malloc(size);
    if (size == 0) {
        free(p);
        return nullptr;
    }
    const size_t had = __sanitizer_get_allocated_size(p);
    if (kept_as_is(had, size)) return p;
    void* moved = size > had ? malloc(grown_size(had, size)) : nullptr;
    if (!moved) moved = malloc(size);
    if (!moved) return nullptr;
    // The runtime's own copy records no access, and neither does glibc's
    // mempcpy, which it does not intercept: libraries built without
    // ThreadSanitizer (gRPC) order their reallocs by means it cannot see. The
    // call goes through a pointer so that the compiler does not turn it into
    // memcpy.
    static void* (*const volatile unrecorded_copy)(void*, const void*, size_t) = mempcpy;
    unrecorded_copy(moved, p, had < size ? had : size);
    free(p);
    return moved;
}
}

#else

// glibc's allocator stays in charge; free and the calls that free a block
// on the way (realloc moving it, reallocarray) wipe it first. Every library
// reaches free through the dynamic linker, so this definition replaces the
// C library's for all of them (operator delete included).
namespace {

// A block glibc took from the kernel by itself (a large one) goes back with
// munmap, and the kernel hands out only zeroed pages: wiping it first would
// only touch pages that were perhaps never used. glibc keeps this mark in
// the size word in front of every block.
bool mapped_by_itself(const void* p) {
    constexpr size_t kIsMmapped = 0x2;
    return (static_cast<const size_t*>(p)[-1] & kIsMmapped) != 0;
}

}  // namespace

extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* p);
void* __libc_realloc(void* p, size_t size);

void free(void* p) {
    if (!p) return;
    if (!mapped_by_itself(p)) explicit_bzero(p, malloc_usable_size(p));
    __libc_free(p);
}

void* realloc(void* p, size_t size) {
    if (!p) return __libc_malloc(size);
    if (size == 0) {
        free(p);
        return nullptr;
    }
    // Moved by mremap or unmapped: nothing stays behind.
    if (mapped_by_itself(p)) return __libc_realloc(p, size);
    const size_t had = malloc_usable_size(p);
    if (kept_as_is(had, size)) return p;
    if (size <= had) {
        // Shrunk in place: the part given back is wiped first.
        explicit_bzero(static_cast<char*>(p) + size, had - size);
        return __libc_realloc(p, size);
    }
    // glibc cannot be asked to grow a block only where it can do so in
    // place (it would move it and free the old one unwiped), so the block is
    // moved here, with room to grow (grown_size). A new size past glibc's
    // mmap threshold gets a mapped block, whose later growth is mremap's.
    void* moved = __libc_malloc(grown_size(had, size));
    if (!moved) moved = __libc_malloc(size);
    if (!moved) return nullptr;
    memcpy(moved, p, had);
    free(p);
    return moved;
}
}

#endif

#if !defined(__SANITIZE_ADDRESS__)
// The same way as realloc, with the product checked.
extern "C" ZOLVET_UNINSTRUMENTED void* reallocarray(void* p, size_t count, size_t size) {
    size_t total = 0;
    if (__builtin_mul_overflow(count, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(p, total);
}
#endif
