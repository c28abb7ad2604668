#include "util/heap_tuning.h"

#include <malloc.h>

namespace tunnel {

// A piece of an answer or of a TCP stream is a quarter megabyte, above
// glibc's starting limit for mapping an allocation on its own (128 KiB) and
// above the free memory it keeps at the top of a heap (twice that limit).
// Each such buffer then came from a fresh mapping or freshly trimmed heap
// pages, and the first write into it took a page fault per 4 KiB: with 50
// concurrent 1 MiB answers those faults cost the server more than all its
// socket calls. Buffers up to 1 MiB now come from the heap, which keeps up
// to 8 MiB free for the next ones; larger ones are mapped as before.
void tuneHeapForBulkBuffers() {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

}  // namespace tunnel
