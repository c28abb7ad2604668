// Large read buffers of streams that went quiet, kept for the next stream
// that has data. A stream holds its buffer only while data flows; busy
// streams then reuse a few buffers instead of asking the allocator each
// time, and quiet ones hold none. Usable from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace tunnel {

template <std::size_t Bytes, std::size_t Kept>
class BufferShelf {
public:
  static constexpr std::size_t kBytes = Bytes;

  static BufferShelf& shared() {
    static BufferShelf shelf;
    return shelf;
  }
  // Not zeroed: pages only become resident as reads fill them.
  std::unique_ptr<char[]> take() {
    {
      std::lock_guard lock(mu_);
      if (!spare_.empty()) {
        auto buffer = std::move(spare_.back());
        spare_.pop_back();
        return buffer;
      }
    }
    return std::make_unique_for_overwrite<char[]>(Bytes);
  }
  void give(std::unique_ptr<char[]> buffer) {
    if (!buffer) return;
    std::lock_guard lock(mu_);
    if (spare_.size() < Kept) spare_.push_back(std::move(buffer));
  }

private:
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> spare_;
};

}  // namespace tunnel
