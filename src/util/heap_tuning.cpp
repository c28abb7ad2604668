#include "util/heap_tuning.h"

#include <malloc.h>

#include <cstddef>
#include <cstdlib>

// tcmalloc's, when the program is linked with it; null otherwise (the
// sanitizer builds, a build without it).
extern "C" int MallocExtension_SetNumericProperty(const char* name, size_t value) __attribute__((weak));

namespace tunnel {

void tuneHeapForBulkBuffers() {
  // A piece of an answer or of a TCP stream is a quarter megabyte, above
  // glibc's starting limit for mapping an allocation on its own (128 KiB)
  // and above the free memory it keeps at the top of a heap (twice that
  // limit). Each such buffer then came from a fresh mapping or freshly
  // trimmed heap pages, and the first write into it took a page fault per
  // 4 KiB: with 50 concurrent 1 MiB answers those faults cost the server
  // more than all its socket calls. Buffers up to 1 MiB now come from the
  // heap, which keeps up to 8 MiB free for the next ones; larger ones are
  // mapped as before.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);

  // tcmalloc lets the caches of freed blocks that each thread keeps grow to
  // 32 MiB together. With several network threads a request's blocks are
  // often freed on another thread than the one that took them, and those
  // caches went on growing under steady load: a server with four threads
  // grew from 17 to 31 MB over seven million relayed requests and was still
  // growing. Capped at 4 MiB it stays at 18 MB, at no cost per request that
  // a side-by-side run could tell apart. An administrator's own setting in
  // the environment wins.
  if (MallocExtension_SetNumericProperty && !std::getenv("TCMALLOC_MAX_TOTAL_THREAD_CACHE_BYTES")) {
    MallocExtension_SetNumericProperty("tcmalloc.max_total_thread_cache_bytes", size_t{4} << 20);
  }
}

}  // namespace tunnel
