// Asking the kernel to back a large buffer with huge pages. A buffer that
// receives tens of MiB at once (a long call line, the text decoded from it)
// otherwise takes a page fault and a zeroed page per 4 KiB as it is first
// written, which costs more than writing it. Any thread.
#pragma once

#include <cstddef>

namespace zolvet {

// Advises huge pages for the whole huge pages inside [p, p + size) of an
// anonymous private mapping (a heap block or a mapping of one's own). Small
// buffers are left alone, and a kernel that refuses changes nothing: the
// memory works the same, only its first touch is cheaper.
void prefer_huge_pages(void* p, std::size_t size);

}  // namespace zolvet
