// The subdomain rules: which names a tunnel may claim, and the message that
// tells its client why not.
#include "relay/name_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tunnel {
namespace {

struct Case {
  std::string name;
  std::string wantMessage;  // empty: valid
};

TEST(ValidateSubdomain, FirstFailingRuleGivesTheMessage) {
  const std::string onlyAllowed = "subdomain can only contain lowercase letters, digits, and hyphens";
  const std::vector<Case> cases = {
      {"", "subdomain cannot be empty"},
      {"ab", "subdomain must be at least 3 characters"},
      {"mx", "subdomain must be at least 3 characters"},  // reserved, but too short first
      {std::string(64, 'a'), "subdomain cannot exceed 63 characters"},
      {std::string(64, '_'), "subdomain cannot exceed 63 characters"},
      {"-app", onlyAllowed},
      {"app-", onlyAllowed},
      {"my_app", onlyAllowed},
      {"MyApp", onlyAllowed},
      {"a.b.c", onlyAllowed},
      {"app\n", onlyAllowed},
      {"caf\xc3\xa9", onlyAllowed},
      {"www", "subdomain 'www' is reserved"},
      {"admin", "subdomain 'admin' is reserved"},
      {"dns", "subdomain 'dns' is reserved"},
      {"my-app1", ""},
      {"a-b", ""},
      {"123", ""},
      {"wwww", ""},
      {std::string(63, 'z'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("name: " + c.name);
    NameCheck got = validateSubdomain(c.name);
    EXPECT_EQ(got.valid, c.wantMessage.empty());
    EXPECT_EQ(got.message, c.wantMessage);
  }
}

TEST(ValidateSubdomain, LengthsAreCountedInBytes) {
  // Two characters, four bytes: long enough by bytes, refused by the pattern.
  NameCheck got = validateSubdomain("\xc3\xa9\xc3\xa9");
  EXPECT_EQ(got.message, "subdomain can only contain lowercase letters, digits, and hyphens");
}

}  // namespace
}  // namespace tunnel
