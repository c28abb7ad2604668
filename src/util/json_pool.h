// Memory for short-lived JSON trees, such as one control message.
//
// A parsed message is a tree of a few dozen small nodes (its strings longer
// than a handful of bytes, its objects and arrays), built and freed once per
// message on a busy channel. From the general heap each node was a malloc
// and a free, about a tenth of the server's instructions per relayed
// request. The pool keeps freed blocks of six sizes (16 to 512 bytes) on a
// list per thread, up to a bound, and takes them back first; anything
// larger, or beyond the bound, goes to the heap as before.
//
// The storage is not reference-counted (the resource lives for the
// process), so trees made with it copy and move as cheaply as with the
// default, and may be freed on any thread.
#pragma once

#include <boost/json/storage_ptr.hpp>

#include <cstddef>

namespace tunnel {

boost::json::storage_ptr pooledJsonStorage();

// The blocks the calling thread keeps for reuse, in bytes; for tests.
std::size_t pooledJsonBytesKept();

}  // namespace tunnel
