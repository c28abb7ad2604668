// One input is the first bytes a client sends to a shared TCP port. They go
// through the decisions the server takes before routing the connection: how
// much more to read, the server name, the subdomain it asks for.
//
// Beyond the sanitizers, properties a stranger could otherwise break are
// checked: the reader never waits for fewer bytes than it has nor more than
// a TLS record can hold, a name is always bytes the client sent, and every
// byte read is kept for the tunnel.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../fuzz_check.h"

#include "tcp/client_hello.h"
#include "util/ascii.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tunnel;
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  const size_t wanted = clientHelloBytesWanted(bytes);
  FUZZ_CHECK(wanted == 0 || (wanted > bytes.size() && wanted <= kMaxHelloRecord));

  const std::string name = extractSNIFromClientHello(bytes);
  FUZZ_CHECK(name.empty() || name.size() < bytes.size());
  FUZZ_CHECK(asciiLower(bytes).find(name) != std::string::npos);

  PeekResult seen = inspectPeeked(bytes);
  FUZZ_CHECK(seen.Peeked == bytes);
  FUZZ_CHECK(seen.IsTLS == !seen.SNI.empty());
  FUZZ_CHECK(seen.SNI.empty() || seen.SNI == name);

  const std::string subdomain = extractSubdomainFromSNI(name, "tunnel.example");
  FUZZ_CHECK(subdomain.empty() || name == subdomain + ".tunnel.example");
  return 0;
}
