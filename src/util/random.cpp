#include "util/random.h"

#include <sodium.h>

#include <random>

namespace tunnel {
namespace {

// One generator per thread, each seeded from the secure source: no lock on
// the hot paths (stream and request ids) and nothing predictable across runs.
std::mt19937_64& generator() {
  thread_local std::mt19937_64 gen = [] {
    if (sodium_init() < 0) std::abort();
    std::seed_seq seq{randombytes_random(), randombytes_random(), randombytes_random(),
                      randombytes_random()};
    return std::mt19937_64(seq);
  }();
  return gen;
}

}  // namespace

uint64_t randomUint63() { return generator()() >> 1; }

uint32_t randomUint31() { return static_cast<uint32_t>(generator()() >> 33); }

uint32_t randomBelow(uint32_t bound) {
  std::uniform_int_distribution<uint32_t> dist(0, bound - 1);
  return dist(generator());
}

std::string secureRandomString(std::string_view alphabet, size_t length) {
  if (sodium_init() < 0) std::abort();
  std::string out(length, '\0');
  for (auto& c : out) c = alphabet[randombytes_uniform(static_cast<uint32_t>(alphabet.size()))];
  return out;
}

std::string secureRandomHex(size_t bytes) {
  if (sodium_init() < 0) std::abort();
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                 raw.size());
  hex.pop_back();
  return hex;
}

}  // namespace tunnel
