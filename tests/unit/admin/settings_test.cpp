// Masking of the AccessKey ID, the certificate settings view (which must
// never carry the secret), and the domain rules applied before anything is
// stored or handed to a tool.
#include <gtest/gtest.h>

#include "admin/settings_api.h"
#include "relay/name_rules.h"
#include "util/json_writer.h"

namespace tunnel {
namespace {

// Keys of up to six bytes all give the same four stars, so the mask does not reveal how short the
// key is. A longer key keeps its first four and last two bytes, with one star for each byte
// between: 14 bytes leave 14 - 6 = 8 stars.
TEST(MaskKey, AsLongAsTheKeyBeyondSixBytes) {
  struct Case {
    const char* key;
    const char* mask;
  };
  const Case cases[] = {{"", "****"},
                        {"abc", "****"},
                        {"abcdef", "****"},
                        {"abcdefg", "abcd*fg"},
                        {"LTAI5tAbCdEfGh", "LTAI********Gh"}};
  for (const auto& c : cases) EXPECT_EQ(maskKey(c.key), c.mask) << "'" << c.key << "'";
}

// Without a record only three members are written. The key, path and renewal members are left out
// altogether, not sent empty.
TEST(SslSettingsView, WithoutARecord) {
  EXPECT_EQ(toJSON(sslSettingsView(std::nullopt)), R"({"cert_exists":false,"domain":"","has_config":false})");
}

TEST(SslSettingsView, ShowsTheKeyMaskedAndNeverTheSecret) {
  store::SSLConfig cfg;
  cfg.ID = "1";
  cfg.Domain = "example.com";
  cfg.AliKey = "LTAI5tAbCdEfGh";
  cfg.AliSecret = "TopSecretValue123";
  cfg.CertPath = "/etc/letsencrypt/live/example.com/fullchain.pem";
  cfg.KeyPath = "/etc/letsencrypt/live/example.com/privkey.pem";
  cfg.LastRenew = "2025-03-01T12:00:00Z";
  cfg.RenewLog = "log";
  std::string text = toJSON(sslSettingsView(cfg));
  EXPECT_EQ(text.find("TopSecretValue123"), std::string::npos) << text;
  EXPECT_EQ(text.find("LTAI5tAbCdEfGh"), std::string::npos) << text;
  // Comparing the whole text catches any added member, which the two searches above would miss.
  // cert_exists is false here although both paths are set.
  EXPECT_EQ(text,
            R"({"ali_key_mask":"LTAI********Gh","ali_key_set":true,"cert_exists":false,)"
            R"("cert_path":"/etc/letsencrypt/live/example.com/fullchain.pem","domain":"example.com",)"
            R"("has_config":true,"key_path":"/etc/letsencrypt/live/example.com/privkey.pem",)"
            R"("last_renew":"2025-03-01T12:00:00Z","not_after":"","not_before":"","renew_log":"log"})");

  // A start date alone turns cert_exists true, even while NotAfter is still empty.
  cfg.NotBefore = "Mar  1 12:00:00 2025 GMT";
  cfg.AliKey.clear();
  auto view = sslSettingsView(cfg);
  EXPECT_EQ(view.at("cert_exists"), true);
  EXPECT_EQ(view.at("ali_key_set"), false);
  // A cleared key still shows four stars, the same as a short key would. Only ali_key_set tells
  // whether a key is stored.
  EXPECT_EQ(view.at("ali_key_mask"), "****");
}

struct DomainCase {
  std::string domain;
  const char* message;  // "" when valid
};

class DomainRules : public ::testing::TestWithParam<DomainCase> {};

TEST_P(DomainRules, Judged) {
  const auto& c = GetParam();
  NameCheck got = validateDomain(c.domain);
  // A domain is valid exactly when its message is empty, so one expected text settles both fields.
  EXPECT_EQ(got.valid, std::string(c.message).empty()) << c.domain;
  EXPECT_EQ(got.message, c.message) << c.domain;
}

// The long name is 250 + 4 = 254 characters, one over the limit. A port that is not all digits is
// "invalid", while digits outside 1-65535 are a range error, even with twenty of them. The middle
// piece between colons is dropped from the result but still checked for bad characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, DomainRules,
    ::testing::Values(
        DomainCase{"example.com", ""}, DomainCase{"tunnel.example.com:8080", ""},
        DomainCase{"a.b:1", ""}, DomainCase{"a.b:65535", ""}, DomainCase{"1.2.3.4", ""},
        DomainCase{"", "domain cannot be empty"},
        DomainCase{std::string(250, 'a') + ".com", "domain length exceeds 253 characters"},
        DomainCase{"example.com:", "invalid port number"},
        DomainCase{"example.com:80a", "invalid port number"},
        DomainCase{"example.com:-1", "invalid port number"},
        DomainCase{"example.com:0", "port must be 1-65535"},
        DomainCase{"example.com:65536", "port must be 1-65535"},
        DomainCase{"example.com:99999999999999999999", "port must be 1-65535"},
        // Several colons: the first piece is the host, the last the port.
        DomainCase{"example.com:x:80", ""},
        DomainCase{"example.com:<b>x</b>:80", "domain contains invalid characters"},
        DomainCase{"example.com:x y:80", "domain contains invalid characters"},
        DomainCase{"localhost", "domain must contain at least one dot"},
        DomainCase{"localhost:6639", "domain must contain at least one dot"},
        DomainCase{"*.example.com", "domain contains invalid characters"},
        DomainCase{"-example.com", "domain contains invalid characters"},
        DomainCase{"example.com.", "domain contains invalid characters"},
        DomainCase{"exa mple.com", "domain contains invalid characters"},
        DomainCase{"example.com;reboot", "domain contains invalid characters"}));

}  // namespace
}  // namespace tunnel
