// Admin sessions: where the token is taken from, and the 7-day lifetime,
// tested at chosen times instead of by waiting.
#include <mutex>
#include <regex>
#include <set>

#include "admin/auth.h"
#include "admin_test_support.h"

namespace tunnel {
namespace {

using testing::ServerTest;

constexpr int64_t kT0 = 1'700'000'000;

Request requestWith(const std::string& cookieHeader, const std::string& tokenHeader) {
  Request req{http::verb::get, "/api/tunnels", 11};
  if (!cookieHeader.empty()) req.set(http::field::cookie, cookieHeader);
  if (!tokenHeader.empty()) req.set("X-Admin-Token", tokenHeader);
  return req;
}

class Sessions : public ServerTest {
 protected:
  size_t stored() {
    std::shared_lock lock(server_->mu);
    return server_->adminSessions.size();
  }
};

TEST_F(Sessions, LiveForExactlySevenDaysThenRemoved) {
  std::string token = openSession(*server_, kT0);
  Request req = requestWith("tunnel_admin=" + token, "");
  EXPECT_TRUE(checkSessionAt(*server_, req, kT0));
  EXPECT_TRUE(checkSessionAt(*server_, req, kT0 + 604800));
  EXPECT_EQ(stored(), 1u);
  EXPECT_FALSE(checkSessionAt(*server_, req, kT0 + 604801));
  EXPECT_EQ(stored(), 0u);
  // Gone for good, not merely refused at that instant.
  EXPECT_FALSE(checkSessionAt(*server_, req, kT0));
}

TEST_F(Sessions, ExpiryOfOneLeavesTheOthers) {
  std::string old = openSession(*server_, kT0);
  std::string fresh = openSession(*server_, kT0 + 100);
  EXPECT_FALSE(checkSessionAt(*server_, requestWith("tunnel_admin=" + old, ""), kT0 + 604801));
  EXPECT_TRUE(checkSessionAt(*server_, requestWith("tunnel_admin=" + fresh, ""), kT0 + 604801));
  EXPECT_EQ(stored(), 1u);
}

TEST_F(Sessions, TokenSources) {
  std::string good = openSession(*server_, kT0);
  struct Case {
    std::string cookie, header;
    bool live;
  };
  const Case cases[] = {
      {"tunnel_admin=" + good, "", true},
      {"", good, true},
      {"theme=dark; tunnel_admin=" + good + "; lang=en", "", true},
      {"tunnel_admin=\"" + good + "\"", "", true},
      // The cookie alone decides when it carries a token.
      {"tunnel_admin=" + good, "unknown", true},
      {"tunnel_admin=unknown", good, false},
      // An empty cookie falls back to the header.
      {"tunnel_admin=", good, true},
      // The first cookie of that name counts.
      {"tunnel_admin=unknown; tunnel_admin=" + good, "", false},
      {"other_admin=" + good, "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkSessionAt(*server_, requestWith(c.cookie, c.header), kT0 + 1), c.live)
        << "cookie '" << c.cookie << "' header '" << c.header << "'";
  }
}

TEST(SessionToken, SixtyFourHexDigitsFromTheSecureSource) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string t = genSessionToken();
    EXPECT_TRUE(std::regex_match(t, std::regex("^[0-9a-f]{64}$"))) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace tunnel
