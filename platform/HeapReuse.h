#pragma once

// Has the allocator keep a few MiB of freed heap for reuse instead of giving
// the top of the heap back to the system whenever 128 KiB of it are free. A
// walk takes and frees a few pages for every folder it visits: given back
// and taken again each time, they cost system calls, page faults and a
// flush of the address space on every processor, folder after folder (half
// the time of an unchanged pass over a deep tree). Idempotent; process-wide.
void keepFreedHeapForReuse();

// Gives the heap freed since back to the system, every thread's, wherever it
// lies (the allocator alone returns only the top of the main heap, and
// keeps what keepFreedHeapForReuse() asks it to keep). For the end of a
// burst of work, once what it held has gone: a pass over a big folder frees
// far more than it keeps, and at rest nothing takes it again.
void handFreedHeapBack();
