// Allocator settings for a long-running process that moves bulk data
// through buffers of a few hundred kilobytes.
#pragma once

namespace tunnel {

// Call once at the start of main, before any thread exists.
void tuneHeapForBulkBuffers();

}  // namespace tunnel
