// The server name of shared-port connections comes from bytes a stranger
// sends: real hellos must yield their names, and no cut or corrupted hello
// may yield a wrong name or read out of bounds (ASan watches the latter).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tcp/client_hello.h"
#include "tcp/client_hello.h"

namespace tunnel {
namespace {

std::string readHello(const std::string& name) {
  std::ifstream in(std::string(HELLO_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put16(std::string& out, size_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

std::string extension(uint16_t type, const std::string& body) {
  std::string out;
  put16(out, type);
  put16(out, body.size());
  return out + body;
}

std::string serverNameExtension(const std::string& name) {
  std::string entry;
  entry += '\0';  // host_name
  put16(entry, name.size());
  entry += name;
  std::string list;
  put16(list, entry.size());
  return extension(0, list + entry);
}

// A ClientHello in one record, extensions in the order given.
std::string buildHello(const std::vector<std::string>& extensions) {
  std::string body = "\x03\x03" + std::string(32, 'r');  // legacy version, random
  body += static_cast<char>(32);
  body += std::string(32, 's');  // session id
  put16(body, 4);
  body += "\x13\x01\x13\x02";  // cipher suites
  body += "\x01";
  body += '\0';  // compression: null
  std::string exts;
  for (const auto& e : extensions) exts += e;
  put16(body, exts.size());
  body += exts;
  std::string handshake = "\x01";
  handshake += '\0';
  put16(handshake, body.size());
  handshake += body;
  std::string record = "\x16\x03\x01";
  put16(record, handshake.size());
  return record + handshake;
}

// About the size of a current browser's hello: a hybrid post-quantum key
// share (1216 bytes of ML-KEM plus 32 of X25519) and padding ahead of the
// server name.
std::string largeHello(const std::string& name) {
  std::string keyShare;
  put16(keyShare, 2 + 2 + 1248);
  put16(keyShare, 0x11EC);
  put16(keyShare, 1248);
  keyShare += std::string(1248, 'k');
  return buildHello({extension(0x002B, "\x02\x03\x04"), extension(0x0033, keyShare),
                     extension(0x0010, "\x00\x03\x02h2"), extension(0x0015, std::string(400, '\0')),
                     serverNameExtension(name)});
}

TEST(ClientHello, RealAndBuiltHellosYieldTheirNames) {
  struct Case {
    std::string label;
    std::string bytes;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"Python ssl (name given in capitals)", readHello("python_ssl.bin"), "alice.example.test"},
      {"openssl s_client", readHello("openssl_s_client.bin"), "db.bob.example.test"},
      {"Python ssl without a name", readHello("python_no_sni.bin"), ""},
      {"post-quantum sized", largeHello("carol.example.test"), "carol.example.test"},
      {"server name first", buildHello({serverNameExtension("First.Example")}), "first.example"},
      {"no extensions at all", buildHello({}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(clientHelloBytesWanted(c.bytes), 0u) << "a whole record is enough";
    EXPECT_EQ(extractSNIFromClientHello(c.bytes), c.name);
    PeekResult seen = inspectPeeked(c.bytes);
    EXPECT_EQ(seen.IsTLS, !c.name.empty());
    EXPECT_EQ(seen.SNI, c.name);
    EXPECT_EQ(seen.Peeked, c.bytes) << "every byte read is kept for the tunnel";
  }
}

TEST(ClientHello, LargeHelloNeedsMoreThanOneSmallRead) {
  const std::string hello = largeHello("carol.example.test");
  ASSERT_GT(hello.size(), 1500u);
  const std::string firstSegment = hello.substr(0, 1024);
  // The name lies past the first 1024 bytes: the reader must ask for the
  // whole record rather than route on what one read brought.
  EXPECT_EQ(extractSNIFromClientHello(firstSegment), "");
  EXPECT_EQ(clientHelloBytesWanted(firstSegment), hello.size());
}

TEST(ClientHello, EveryPrefixYieldsTheWholeNameOrNone) {
  for (const std::string& hello :
       {readHello("python_ssl.bin"), readHello("openssl_s_client.bin"), largeHello("carol.example.test")}) {
    const std::string full = extractSNIFromClientHello(hello);
    ASSERT_FALSE(full.empty());
    for (size_t n = 0; n < hello.size(); ++n) {
      const std::string prefix = hello.substr(0, n);
      const std::string name = extractSNIFromClientHello(prefix);
      ASSERT_TRUE(name.empty() || name == full) << "prefix of " << n << " bytes gave " << name;
      ASSERT_GT(clientHelloBytesWanted(prefix), n) << "a cut record asks for more, at " << n;
    }
  }
}

TEST(ClientHello, LengthsPointingPastTheEndYieldNoName) {
  const std::string good = buildHello({serverNameExtension("alice.example.test")});
  const size_t sidAt = 43;
  const size_t csAt = sidAt + 1 + 32;
  const size_t extLenAt = csAt + 2 + 4 + 2;
  const size_t sniAt = extLenAt + 2;  // the server_name extension's type
  struct Case {
    std::string label;
    size_t offset;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"session id length 255", sidAt, "\xFF"},
      {"cipher suites length 0xFFFF", csAt, "\xFF\xFF"},
      {"compression length 255", csAt + 2 + 4, "\xFF"},
      {"extension size 0xFFFF", sniAt + 2, "\xFF\xFF"},
      {"name length 0xFFFF", sniAt + 7, "\xFF\xFF"},
      {"name length one past the end", sniAt + 7, std::string("\x00\x13", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string bad = good;
    bad.replace(c.offset, c.bytes.size(), c.bytes);
    EXPECT_EQ(extractSNIFromClientHello(bad), "");
  }
  // The extensions length is only an upper bound: a larger one is cut to
  // what is there and the name is still found.
  std::string longer = good;
  longer.replace(extLenAt, 2, "\xFF\xFF");
  EXPECT_EQ(extractSNIFromClientHello(longer), "alice.example.test");
}

TEST(ClientHello, BytesWantedDecidesWhenToStopReading) {
  struct Case {
    std::string label;
    std::string peeked;
    size_t wanted;
  };
  std::string header = "\x16\x03\x01";
  put16(header, 600);
  std::string huge = "\x16\x03\x01\xFF\xFF";
  const std::vector<Case> cases = {
      {"nothing yet", "", 5},
      {"part of a TLS record header", "\x16\x03", 5},
      {"a TLS record header", header, 605},
      {"a record longer than TLS allows is capped", huge, kMaxHelloRecord},
      {"ssh", "SSH-2.0-OpenSSH_9.2\r\n", 0},
      {"HTTP", "GET / HTTP/1.1\r\n", 0},
      {"22 followed by no TLS version", "\x16\x01\x01\x00\x10", 0},
      {"a handshake that is not a ClientHello", header + "\x02", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(clientHelloBytesWanted(c.peeked), c.wanted);
    EXPECT_FALSE(inspectPeeked(c.peeked).IsTLS);
  }
}

TEST(SharedPortNames, SubdomainFromServerName) {
  struct Case {
    std::string serverName;
    std::string subdomain;
  };
  const std::vector<Case> cases = {
      {"alice.tunnel.example", "alice"},
      {"ALICE.Tunnel.Example", "alice"},
      {"db.alice.tunnel.example", "db.alice"},
      {"tunnel.example", ""},
      {".tunnel.example", ""},
      {"alice.other.example", ""},
      {"alicetunnel.example", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractSubdomainFromSNI(c.serverName, "Tunnel.Example"), c.subdomain) << c.serverName;
  }
}

}  // namespace
}  // namespace tunnel
