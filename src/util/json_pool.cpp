#include "util/json_pool.h"

#include <boost/json/memory_resource.hpp>

#include <array>
#include <cstdint>
#include <new>

namespace tunnel {
namespace {

constexpr std::size_t kClasses = 6;  // 16, 32, ... 512 bytes
constexpr std::size_t kSmallest = 16;
constexpr std::size_t kLargest = kSmallest << (kClasses - 1);
// Per class and thread: enough for the messages of a few hundred requests
// in flight, at most about 126 KiB a thread.
constexpr std::uint32_t kKept = 128;

struct Block {
  Block* next;
};

// Trivially destructible, so that it may still be read while the thread
// ends, after the cleaner below has run.
struct Lists {
  std::array<Block*, kClasses> head;
  std::array<std::uint32_t, kClasses> count;
  bool closed;
};
thread_local Lists lists{};

// Gives the thread's blocks back to the heap when the thread ends; frees
// that come later go to the heap directly.
struct Cleaner {
  bool armed = false;
  ~Cleaner() {
    for (std::size_t c = 0; c < kClasses; ++c) {
      while (Block* b = lists.head[c]) {
        lists.head[c] = b->next;
        ::operator delete(b);
      }
      lists.count[c] = 0;
    }
    lists.closed = true;
  }
};
thread_local Cleaner cleaner;

std::size_t classOf(std::size_t bytes) {
  std::size_t c = 0;
  for (std::size_t size = kSmallest; size < bytes; size <<= 1) ++c;
  return c;
}

class PooledResource final : public boost::json::memory_resource {
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    if (bytes > kLargest || align > alignof(std::max_align_t)) return heapAllocate(bytes, align);
    const std::size_t c = classOf(bytes);
    if (Block* b = lists.head[c]) {
      lists.head[c] = b->next;
      --lists.count[c];
      return b;
    }
    // Blocks of the class's full size, so that any of them can serve any
    // request of the class later.
    return ::operator new(kSmallest << c);
  }

  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    if (bytes > kLargest || align > alignof(std::max_align_t)) {
      heapDeallocate(p, align);
      return;
    }
    const std::size_t c = classOf(bytes);
    if (lists.closed || lists.count[c] >= kKept) {
      ::operator delete(p);
      return;
    }
    if (!cleaner.armed) cleaner.armed = true;  // constructs the cleaner on this thread
    auto* b = static_cast<Block*>(p);
    b->next = lists.head[c];
    lists.head[c] = b;
    ++lists.count[c];
  }

  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override { return this == &other; }

  static void* heapAllocate(std::size_t bytes, std::size_t align) {
    if (align > alignof(std::max_align_t)) return ::operator new(bytes, std::align_val_t(align));
    return ::operator new(bytes);
  }
  static void heapDeallocate(void* p, std::size_t align) {
    if (align > alignof(std::max_align_t)) {
      ::operator delete(p, std::align_val_t(align));
    } else {
      ::operator delete(p);
    }
  }
};

}  // namespace

boost::json::storage_ptr pooledJsonStorage() {
  // Never destroyed: trees made with it may outlive any static object.
  static PooledResource* const pool = new PooledResource;
  return boost::json::storage_ptr(pool);
}

std::size_t pooledJsonBytesKept() {
  std::size_t bytes = 0;
  for (std::size_t c = 0; c < kClasses; ++c) bytes += static_cast<std::size_t>(lists.count[c]) * (kSmallest << c);
  return bytes;
}

}  // namespace tunnel
