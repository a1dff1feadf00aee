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
#include "wipe_freed_memory.h"

#include <malloc.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>
#include <stdint.h>
#include <errno.h>
#include <string.h>

#include <atomic>

// Under ThreadSanitizer the replacements below run where the runtime has not
// yet set up the calling thread (glibc allocates while a new thread starts),
// so they are left uninstrumented.
#if defined(__SANITIZE_THREAD__)
#define ZOLVET_UNINSTRUMENTED __attribute__((no_sanitize("thread")))
#else
#define ZOLVET_UNINSTRUMENTED
#endif

namespace {

// Counted on the moves only, which copy anyway: free stays without a shared
// write.
std::atomic<size_t> realloc_copied_bytes{0};

[[maybe_unused]] ZOLVET_UNINSTRUMENTED void count_copied(size_t bytes) {
    realloc_copied_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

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
    count_copied(had < size ? had : size);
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
constexpr size_t kIsMmapped = 0x2;
bool mapped_by_itself(const void* p) {
    return (static_cast<const size_t*>(p)[-1] & kIsMmapped) != 0;
}

// A block a realloc grows past this size moves to a mapping of its own, as
// glibc itself maps a request this large until its first large free: from
// then on glibc places blocks of up to 32 MiB on the heap, where a block
// cannot grow in place here and is copied whole at each move.
constexpr size_t kMapGrowthFrom = 128 * 1024;

// A block in the form glibc gives a request it maps by itself: whole pages,
// the chunk at their start (no offset before it, in the word glibc reads
// it from) and its size word marked as mapped. glibc's free unmaps it, its
// realloc grows it by mremap, and malloc_usable_size reads its size, as for
// a block of glibc's own. (glibc's count of its mappings, kept for its
// statistics and its limit of 65,536 of them, does not see this one come,
// only go.)
void* mapped_block(size_t size) {
    constexpr size_t kHeader = 2 * sizeof(size_t);
    const size_t page = static_cast<size_t>(getpagesize());
    size_t total = 0;
    if (__builtin_add_overflow(size, kHeader + page - 1, &total)) return nullptr;
    total &= ~(page - 1);
    void* start = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start == MAP_FAILED) return nullptr;
    auto* header = static_cast<size_t*>(start);
    header[0] = 0;
    header[1] = total | kIsMmapped;
    return header + 2;
}

// Before main, and so before any thread of the program starts. glibc gives
// each thread that allocates under contention an arena of its own and keeps
// every arena at its peak: with dozens of pool threads a long-running
// program would hold gigabytes it no longer uses. A few shared arenas keep
// memory close to what is live; MALLOC_ARENA_MAX still wins.
__attribute__((constructor)) void limit_arenas() {
    if (!getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 2);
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
    const size_t had = malloc_usable_size(p);
    if (kept_as_is(had, size)) return p;
    if (mapped_by_itself(p)) {
        // Grown or shrunk by mremap, or moved and unmapped: nothing stays
        // behind. glibc remaps a growing block to the page its new size
        // needs, so growth in small steps would make a system call for
        // every page (each moving the whole mapping where the addresses
        // above it are taken); with room to grow, a few. The room is only
        // addresses until it is written.
        if (size > had) {
            if (void* grown = __libc_realloc(p, grown_size(had, size))) return grown;
        }
        return __libc_realloc(p, size);
    }
    if (size <= had) {
        // Shrunk in place: the part given back is wiped first.
        explicit_bzero(static_cast<char*>(p) + size, had - size);
        return __libc_realloc(p, size);
    }
    // glibc cannot be asked to grow a heap block only where it can do so in
    // place (it would move it and free the old one unwiped), and whether the
    // space beside it is free cannot be known from here while other threads
    // allocate, so the block is moved here, with room to grow (grown_size).
    // Past kMapGrowthFrom it moves to a mapping, whose later growth is
    // mremap's: the copies stay below that size.
    const size_t roomy = grown_size(had, size);
    void* moved = roomy >= kMapGrowthFrom ? mapped_block(roomy) : __libc_malloc(roomy);
    if (!moved) moved = __libc_malloc(size);
    if (!moved) return nullptr;
    memcpy(moved, p, had);
    count_copied(had);
    free(p);
    return moved;
}
}

#endif

size_t zolvet::lib::realloc_copied_bytes_for_test() { return realloc_copied_bytes.load(std::memory_order_relaxed); }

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
