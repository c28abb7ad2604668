#include <gtest/gtest.h>

#include "core/http_server.h"

namespace tunnel {
namespace {

// The caller's address as relayed headers and logs show it: an IPv4 caller
// on a dual-stack listener arrives mapped into IPv6 and is shown as IPv4.
TEST(EndpointText, ShowsEachFamilyAsCallersExpect) {
  const struct {
    const char* address;
    unsigned short port;
    const char* text;
  } cases[] = {
      {"127.0.0.1", 54321, "127.0.0.1:54321"},
      {"0.0.0.0", 0, "0.0.0.0:0"},
      {"255.255.255.255", 65535, "255.255.255.255:65535"},
      {"10.20.3.4", 80, "10.20.3.4:80"},
      {"::ffff:192.168.1.200", 443, "192.168.1.200:443"},
      {"::1", 8080, "[::1]:8080"},
      {"2001:db8::7", 1, "[2001:db8::7]:1"},
  };
  for (const auto& c : cases) {
    const tcp::endpoint ep(net::ip::make_address(c.address), c.port);
    EXPECT_EQ(formatEndpoint(ep), c.text) << c.address;
  }
}

}  // namespace
}  // namespace tunnel
