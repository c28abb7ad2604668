// Reading the server name out of the first bytes of a TLS connection. Pure
// byte handling: the bytes come from a stranger, so every length field is
// checked against what is there, and a malformed hello only yields no name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tunnel {

// The largest first record we wait for: a TLS record carries at most 16 KiB
// of payload after its 5-byte header.
inline constexpr size_t kMaxHelloRecord = 5 + 16384;

// The content type of a TLS handshake record, the first byte a TLS client
// sends.
inline constexpr unsigned char kTlsHandshake = 22;

// How many bytes of the connection's start are worth waiting for, given
// what has arrived: 0 when nothing more is (not a TLS handshake, or the
// whole first record is in), otherwise the total wanted so far.
size_t clientHelloBytesWanted(std::string_view peeked);

// The first name of the first server_name extension of a ClientHello that
// starts at the first byte of `bytes` (record header included), lowercased;
// "" when there is none or the hello is malformed or cut short.
std::string extractSNIFromClientHello(std::string_view bytes);

struct PeekResult {
  bool IsTLS = false;  // a ClientHello with a non-empty server name
  std::string SNI;     // that name, lowercased
  std::string Peeked;  // every byte read, to be replayed first
};

// What the first bytes of a connection say.
PeekResult inspectPeeked(std::string peeked);

// The subdomain a server name asks for: what comes before "." + `base`
// (compared without case), "" when the name is not under `base`.
std::string extractSubdomainFromSNI(std::string_view serverName, std::string_view base);

}  // namespace tunnel
