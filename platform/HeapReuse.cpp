#include "platform/HeapReuse.h"

#include <malloc.h>

void keepFreedHeapForReuse()
{
    // Freed heap beyond this goes back to the system; growth takes this much
    // more at once.
    constexpr int keptBytes = 8 * 1024 * 1024;
    constexpr int growthBytes = 1024 * 1024;
    ::mallopt(M_TRIM_THRESHOLD, keptBytes);
    ::mallopt(M_TOP_PAD, growthBytes);
}
