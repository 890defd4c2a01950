#include "platform/HeapReuse.h"

#include <malloc.h>

void keepFreedHeapForReuse()
{
    // Freed heap beyond this goes back to the system; growth takes this much
    // more at once. Setting these ends the allocator's own raising of the
    // size from which blocks get mappings of their own, so that size is set
    // too: a transfer's buffers stay in the heap rather than being mapped
    // and unmapped, page by page, for every file.
    constexpr int keptBytes = 8 * 1024 * 1024;
    constexpr int growthBytes = 1024 * 1024;
    constexpr int ownMappingBytes = 4 * 1024 * 1024;
    ::mallopt(M_TRIM_THRESHOLD, keptBytes);
    ::mallopt(M_TOP_PAD, growthBytes);
    ::mallopt(M_MMAP_THRESHOLD, ownMappingBytes);
}

void handFreedHeapBack()
{
    // Every arena, and the free pages inside the heap as well as its top.
    ::malloc_trim(0);
}
