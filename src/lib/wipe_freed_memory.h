#pragma once

#include <cstddef>

// The programs' allocator replacements (wipe_freed_memory.cpp): every freed
// heap block is zeroed. Linked into the programs and their tests only.
namespace zolvet::lib {

// The bytes realloc has copied out of blocks it moved, since the start:
// what growth costs beyond glibc's own, which grows a block in place or by
// mremap where it can.
std::size_t realloc_copied_bytes_for_test();

}  // namespace zolvet::lib
