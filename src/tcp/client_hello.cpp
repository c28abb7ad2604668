#include "tcp/client_hello.h"

#include <algorithm>
#include <cstdint>

#include "util/ascii.h"

namespace tunnel {
namespace {

uint8_t byteAt(std::string_view b, size_t i) { return static_cast<uint8_t>(b[i]); }

// Big-endian 16-bit field; the caller has checked that i + 1 is in range.
size_t u16At(std::string_view b, size_t i) {
  return (static_cast<size_t>(byteAt(b, i)) << 8) | byteAt(b, i + 1);
}

}  // namespace

size_t clientHelloBytesWanted(std::string_view peeked) {
  constexpr size_t kRecordHeader = 5;
  if (peeked.empty()) return kRecordHeader;
  if (byteAt(peeked, 0) != kTlsHandshake) return 0;
  // Record versions are 3.x for every TLS version: anything else starting
  // with 22 is some other protocol and must not be kept waiting.
  if (peeked.size() >= 2 && byteAt(peeked, 1) != 3) return 0;
  if (peeked.size() < kRecordHeader) return kRecordHeader;
  if (peeked.size() >= 6 && byteAt(peeked, 5) != 1) return 0;  // not a ClientHello
  const size_t record = kRecordHeader + std::min<size_t>(u16At(peeked, 3), kMaxHelloRecord - kRecordHeader);
  return peeked.size() >= record ? 0 : record;
}

std::string extractSNIFromClientHello(std::string_view b) {
  // Offsets past the record header (5), the handshake header (4), the
  // legacy version (2) and the random (32).
  const size_t n = b.size();
  if (n < 44) return {};
  const size_t sid = byteAt(b, 43);
  if (n < sid + 46) return {};
  const size_t cs = u16At(b, sid + 44);
  if (n <= sid + cs + 46) return {};
  const size_t cm = byteAt(b, sid + cs + 46);
  if (n < sid + cs + cm + 49) return {};
  const size_t ext = u16At(b, sid + cs + cm + 47);
  size_t off = sid + cs + cm + 49;
  const size_t end = std::min(off + ext, n);
  while (off + 4 <= end) {
    const size_t type = u16At(b, off);
    const size_t size = u16At(b, off + 2);
    if (type != 0) {
      off += 4 + size;
      continue;
    }
    // server_name: list length (2), name type (1), name length (2), name,
    // all inside the extension, which must itself lie inside the hello.
    const size_t extensionEnd = off + 4 + size;
    if (extensionEnd > end || off + 9 > extensionEnd) return {};
    const size_t nameLength = u16At(b, off + 7);
    if (off + 9 + nameLength > extensionEnd) return {};
    return asciiLower(b.substr(off + 9, nameLength));
  }
  return {};
}

PeekResult inspectPeeked(std::string peeked) {
  PeekResult result;
  if (peeked.size() >= 6 && static_cast<unsigned char>(peeked[0]) == kTlsHandshake &&
      static_cast<unsigned char>(peeked[5]) == 1) {
    result.SNI = extractSNIFromClientHello(peeked);
    result.IsTLS = !result.SNI.empty();
  }
  result.Peeked = std::move(peeked);
  return result;
}

std::string extractSubdomainFromSNI(std::string_view serverName, std::string_view base) {
  const std::string suffix = "." + asciiLower(base);
  const std::string name = asciiLower(serverName);
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return {};
  return name.substr(0, name.size() - suffix.size());
}

}  // namespace tunnel
