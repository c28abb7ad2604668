// Shows that every variable follows the reading rules: defaults for unset,
// empty, unparsable and zero values; prefixes and negatives kept.
#include "core/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace tunnel {
namespace {

// Gives one environment variable a value, or removes it, for the length of a scope, and puts back
// what was there when the scope ends. The environment belongs to the whole process, so without
// this a case would leak its value into later cases and tests.
class EnvGuard {
public:
  EnvGuard(const char* name, std::optional<const char*> value) : name_(name) {
    // The old value is copied into a string before anything changes, because the pointer from
    // getenv may stop being valid after setenv or unsetenv. A variable that was not set leaves
    // old_ empty, and the destructor then removes it instead of setting it to "".
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, *value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

private:
  // Only the pointer is kept, so the name must outlive the guard; the callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

struct IntCase {
  // nullopt removes the variable, which is a different case from setting it to "".
  std::optional<const char*> value;
  int64_t expected;
};

TEST(GetEnvInt, FollowsTheScanRules) {
  // Leading blanks and a sign are accepted and reading stops at the first other character, so
  // "8080x" gives 8080 while "x1" has no number at all. "-0" reads as zero and so takes the
  // default. The twenty-digit row does not fit in 64 bits and also takes the default rather than
  // the largest value.
  const IntCase cases[] = {
      {std::nullopt, 6639}, {"", 6639},         {"0", 6639},          {"abc", 6639},
      {"8080x", 8080},      {"8080abc", 8080},  {"-1", -1},           {"  42", 42},
      {"+7", 7},            {"-", 6639},        {"x1", 6639},         {"-0", 6639},
      {"99999999999999999999", 6639},
  };
  for (const auto& c : cases) {
    EnvGuard g("TUNNEL_TEST_INT", c.value);
    EXPECT_EQ(getEnvInt("TUNNEL_TEST_INT", 6639), c.expected) << (c.value ? *c.value : "<unset>");
  }
}

TEST(DefaultConfig, UsesDefaultsWhenUnset) {
  const char* vars[] = {"DB_PATH", "SERVER_PORT", "SUBDOMAIN_PORT", "SUBDOMAIN_BASE",
                        "HTTP_PORT_START", "HTTP_PORT_END", "TCP_PORT_START", "TCP_PORT_END",
                        "LOG_DIR", "HEARTBEAT_PING_INTERVAL", "HEARTBEAT_PONG_TIMEOUT",
                        "DUPLICATE_PROBE_TIMEOUT", "MAX_REQUEST_BODY",
                        "STREAM_STALL_TIMEOUT", "METRICS_ADDR", "HEADER_READ_TIMEOUT",
                        "IDLE_TIMEOUT"};
  // The guards are held by pointer so that a growing vector moves only pointers. Moving an
  // EnvGuard itself would copy it and destroy the original, whose destructor would restore the
  // variable too early.
  std::vector<std::unique_ptr<EnvGuard>> guards;
  for (const char* v : vars) guards.push_back(std::make_unique<EnvGuard>(v, std::nullopt));
  Config c = DefaultConfig();
  EXPECT_EQ(c.DBPath, "data/tunnel.db");
  EXPECT_EQ(c.ServerPort, 6639);
  EXPECT_EQ(c.SubdomainPort, 6640);
  EXPECT_EQ(c.SubdomainBase, kDefaultSubdomainBase);
  EXPECT_EQ(c.HTTPPortStart, 7900);
  EXPECT_EQ(c.HTTPPortEnd, 7999);
  EXPECT_EQ(c.TCPPortStart, 7800);
  EXPECT_EQ(c.TCPPortEnd, 7899);
  EXPECT_EQ(c.LogDir, "../data");
  EXPECT_EQ(c.HeartbeatPingInterval, 30);
  EXPECT_EQ(c.HeartbeatPongTimeout, 120);
  EXPECT_EQ(c.DuplicateProbeTimeout, 10);
  // 100 << 20 is 104857600.
  EXPECT_EQ(c.MaxRequestBody, 100 << 20);
  EXPECT_EQ(c.StreamStallTimeout, 30);
  EXPECT_EQ(c.MetricsAddr, "");
  EXPECT_EQ(c.HeaderReadTimeout, 30);
  EXPECT_EQ(c.IdleTimeout, 120);
}

// A negative time limit would close every connection at once.
TEST(DefaultConfig, ConnectionTimeLimitsFallBackWhenNotPositive) {
  struct Case {
    const char* value;
    int64_t header;
    int64_t idle;
  };
  // The two fallbacks differ, 30 and 120, so a mix-up of the two fields would show even though
  // both variables get the same text.
  const Case cases[] = {{"2", 2, 2}, {"-1", 30, 120}, {"0", 30, 120}, {"junk", 30, 120}};
  for (const auto& c : cases) {
    EnvGuard header("HEADER_READ_TIMEOUT", c.value);
    EnvGuard idle("IDLE_TIMEOUT", c.value);
    Config cfg = DefaultConfig();
    EXPECT_EQ(cfg.HeaderReadTimeout, c.header) << c.value;
    EXPECT_EQ(cfg.IdleTimeout, c.idle) << c.value;
  }
}

// Ports out of range reach the listeners unchanged, which refuse them with
// the number named; clamping or wrapping here would hide the mistake.
TEST(DefaultConfig, PortsAreKeptAsGiven) {
  const char* vars[] = {"SERVER_PORT", "SUBDOMAIN_PORT", "HTTP_PORT_START", "HTTP_PORT_END",
                        "TCP_PORT_START", "TCP_PORT_END"};
  // Cut to 16 bits these would become 65535, 0 and 4464, so comparing as 64-bit numbers tells a
  // kept value from a wrapped one.
  for (const char* value : {"-1", "65536", "70000"}) {
    std::vector<std::unique_ptr<EnvGuard>> guards;
    for (const char* v : vars) guards.push_back(std::make_unique<EnvGuard>(v, value));
    Config c = DefaultConfig();
    const int64_t want = std::stoll(value);
    for (int64_t got : {c.ServerPort, c.SubdomainPort, c.HTTPPortStart, c.HTTPPortEnd,
                        c.TCPPortStart, c.TCPPortEnd}) {
      EXPECT_EQ(got, want) << value;
    }
  }
}

// A negative cap would refuse every body, which nobody means by setting it.
TEST(DefaultConfig, RequestBodyCapFallsBackWhenNotPositive) {
  const IntCase cases[] = {{"1024", 1024}, {"-5", 100 << 20}, {"0", 100 << 20}, {"junk", 100 << 20}};
  for (const auto& c : cases) {
    EnvGuard g("MAX_REQUEST_BODY", c.value);
    // The config is built while the guard still holds the variable. Each row here has a value, so
    // it can be dereferenced for the message, unlike in the getEnvInt test.
    EXPECT_EQ(DefaultConfig().MaxRequestBody, c.expected) << *c.value;
  }
}

TEST(DefaultConfig, TextVariablesAreTakenUnchanged) {
  // The blanks around and inside the path must survive, since text is not trimmed. The empty base
  // below still counts as unset and yields the default.
  EnvGuard db("DB_PATH", " /tmp/x y.db ");
  EnvGuard base("SUBDOMAIN_BASE", "");
  EnvGuard port("SERVER_PORT", "8080x");
  Config c = DefaultConfig();
  EXPECT_EQ(c.DBPath, " /tmp/x y.db ");
  EXPECT_EQ(c.SubdomainBase, kDefaultSubdomainBase);
  EXPECT_EQ(c.ServerPort, 8080);
}

TEST(ParseListenAddress, TakesAnIPAddressAndAPort) {
  struct Case {
    const char* text;
    std::string host;  // empty: refused
    uint16_t port;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:9639", "127.0.0.1", 9639, true},
      {"127.8.9.1:1", "127.8.9.1", 1, true},
      {"[::1]:65535", "::1", 65535, true},
      {"0.0.0.0:9639", "0.0.0.0", 9639, false},
      {"192.168.1.5:80", "192.168.1.5", 80, false},
      {"[2001:db8::1]:9639", "2001:db8::1", 9639, false},
      {"localhost:9639", "", 0, false},
      {"::1:9639", "", 0, false},
      {"127.0.0.1", "", 0, false},
      {"127.0.0.1:", "", 0, false},
      {":9639", "", 0, false},
      {"127.0.0.1:0", "", 0, false},
      {"127.0.0.1:65536", "", 0, false},
      {"127.0.0.1:+80", "", 0, false},
      {"127.0.0.1:80x", "", 0, false},
      {"127.0.0.1:0000080", "", 0, false},
      {"[127.0.0.1]:80", "", 0, false},
      {"[::1:80", "", 0, false},
  };
  for (const auto& c : cases) {
    auto parsed = parseListenAddress(c.text);
    // A refused row must also carry an error text. The continue keeps the checks below from
    // reading a result that does not exist.
    if (c.host.empty()) {
      EXPECT_FALSE(parsed) << c.text;
      EXPECT_FALSE(parsed.error().empty()) << c.text;
      continue;
    }
    // This has to stop the test on failure, because the lines after it dereference the result.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->host, c.host) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
    EXPECT_EQ(parsed->loopback, c.loopback) << c.text;
  }
}

}  // namespace
}  // namespace tunnel
