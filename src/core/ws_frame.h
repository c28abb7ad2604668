// WebSocket frames built by hand, for small messages that a connection
// gathers and hands to its socket in one piece instead of going through the
// library's write, which costs a task and a lock hand-over per message.
#pragma once
#include <sys/random.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

namespace tunnel {

// Appends the header of one unfragmented data message of `size` payload
// bytes. With `mask` (a client's frame) the key follows the length; the
// payload must then be masked with it, as a client must.
inline void appendWsFrameHead(std::string& out, bool binary, size_t size,
                              const std::array<uint8_t, 4>* mask = nullptr) {
  char h[14];
  size_t n = 2;
  h[0] = static_cast<char>(0x80 | (binary ? 0x2 : 0x1));
  const char maskBit = mask ? static_cast<char>(0x80) : 0;
  if (size < 126) {
    h[1] = static_cast<char>(maskBit | static_cast<char>(size));
  } else if (size <= 0xFFFF) {
    h[1] = static_cast<char>(maskBit | 126);
    h[2] = static_cast<char>(size >> 8);
    h[3] = static_cast<char>(size);
    n = 4;
  } else {
    h[1] = static_cast<char>(maskBit | 127);
    for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<char>(uint64_t{size} >> (56 - 8 * i));
    n = 10;
  }
  if (mask) {
    std::memcpy(h + n, mask->data(), 4);
    n += 4;
  }
  out.append(h, n);
}

// Masks `size` bytes at `p` with `mask`, as the bytes of a payload that
// start `offset` bytes into it. Whole words at a time; the key repeats
// every four bytes, so a word is the key over and over (turned by the
// offset), whatever the bytes' alignment.
inline void maskPayload(char* p, size_t size, const std::array<uint8_t, 4>& mask, size_t offset = 0) {
  uint8_t turned[4];
  for (size_t k = 0; k < 4; ++k) turned[k] = mask[(offset + k) % 4];
  uint64_t key;
  std::memcpy(&key, turned, 4);
  std::memcpy(reinterpret_cast<char*>(&key) + 4, turned, 4);
  size_t i = 0;
  // Sixteen bytes to an instruction (SSE2, which every x86-64 has) for the
  // bulk of a large payload: eight at a time cost moleway twice what the
  // library's masking did.
  using Block = uint64_t __attribute__((vector_size(16)));
  const Block keys = {key, key};
  for (; i + 64 <= size; i += 64) {
    Block b[4];
    std::memcpy(b, p + i, 64);
    for (auto& x : b) x ^= keys;
    std::memcpy(p + i, b, 64);
  }
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    word ^= key;
    std::memcpy(p + i, &word, 8);
  }
  for (; i < size; ++i) p[i] = static_cast<char>(p[i] ^ turned[i % 4]);
}

// Appends one unfragmented data message, header and payload (`head` then
// `tail`). With `mask` (a client's frame) the payload is masked with it, as
// a client must; without it the frame is a server's, unmasked.
inline void appendWsFrame(std::string& out, bool binary, std::string_view head, std::string_view tail,
                          const std::array<uint8_t, 4>* mask = nullptr) {
  const size_t size = head.size() + tail.size();
  appendWsFrameHead(out, binary, size, mask);
  const size_t start = out.size();
  out.append(head);
  out.append(tail);
  if (mask) maskPayload(out.data() + start, size, *mask);
}

// Masking keys from the kernel's random source, fetched a thousand at a time
// so that a key costs no system call: a client's keys must be unpredictable
// to whoever supplies the payload.
class MaskKeys {
public:
  std::array<uint8_t, 4> next() {
    if (used_ == pool_.size()) refill();
    std::array<uint8_t, 4> key;
    std::memcpy(key.data(), pool_.data() + used_, 4);
    used_ += 4;
    return key;
  }

private:
  void refill() {
    size_t got = 0;
    while (got < pool_.size()) {
      const ssize_t n = ::getrandom(pool_.data() + got, pool_.size() - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < pool_.size()) {
      // getrandom cannot fail on a kernel that has it; should it, the
      // standard library's device source still beats a predictable key.
      std::random_device device;
      for (size_t i = got; i < pool_.size(); ++i) pool_[i] = static_cast<uint8_t>(device());
    }
    used_ = 0;
  }

  std::array<uint8_t, 4096> pool_{};
  size_t used_ = pool_.size();
};

}  // namespace tunnel
