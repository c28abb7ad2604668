// The certificate settings row: save/update rules, renewal records and the
// protection of the stored API secret.
#include "store/ssl_config.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "store/secret_box.h"
#include "store_test_support.h"

namespace tunnel::store {
namespace {

// Follows the certificate settings row from its first save through later saves and renewal
// records, checking both the returned struct and the raw columns. Saving seals the API secret into
// the row and reading opens it again, so the tests depend on the key file beside the database or
// at the path from the environment. The table holds at most one row here: a save creates or
// updates it, while the renewal calls change it only if it exists. The last test checks the JSON
// form without a database.
class SSLConfigTest : public testing::StoreTest {
 protected:
  // Googletest's ASSERT macros cannot be used in a function that returns a value, so a failed save
  // is recorded with EXPECT and yields an empty config.
  SSLConfig save(std::string_view domain, std::string_view key, std::string_view secret) {
    auto saved = SaveSSLConfig(db(), domain, key, secret);
    EXPECT_TRUE(saved.ok()) << saved.error();
    return saved.ok() ? *saved : SSLConfig{};
  }

  // A failed read is recorded as a test failure and then looks like a missing row, so tests about
  // read errors call GetSSLConfig directly.
  std::optional<SSLConfig> load() {
    auto got = GetSSLConfig(db());
    EXPECT_TRUE(got.ok()) << got.error();
    return got.ok() ? *got : std::nullopt;
  }
};

TEST_F(SSLConfigTest, FirstSaveCreatesTheRowWithPathsFromItsDomain) {
  EXPECT_FALSE(load().has_value());

  auto saved = save("example.com", "LTAIkey", "secret-1");
  EXPECT_EQ(saved.Domain, "example.com");
  EXPECT_EQ(saved.AliKey, "LTAIkey");
  EXPECT_EQ(saved.AliSecret, "secret-1");
  EXPECT_EQ(saved.CertPath, "/etc/letsencrypt/live/example.com/fullchain.pem");
  EXPECT_EQ(saved.KeyPath, "/etc/letsencrypt/live/example.com/privkey.pem");
  EXPECT_EQ(saved.NotBefore, "");
  EXPECT_EQ(saved.NotAfter, "");
  EXPECT_EQ(saved.LastRenew, "");
  EXPECT_EQ(saved.RenewLog, "");
  EXPECT_FALSE(saved.ID.empty());
  EXPECT_EQ(saved.UpdatedAt.size(), 20u);
}

TEST_F(SSLConfigTest, LaterSaveUpdatesTheSameRowAndKeepsItsPaths) {
  auto first = save("example.com", "key-1", "secret-1");
  auto second = save("other.org", "key-2", "secret-2");

  EXPECT_EQ(count("SELECT COUNT(*) FROM ssl_config"), 1);
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.Domain, "other.org");
  EXPECT_EQ(second.AliKey, "key-2");
  EXPECT_EQ(second.AliSecret, "secret-2");
  // The paths were fixed by the first save and do not follow the domain: other.org still points at
  // the example.com files.
  EXPECT_EQ(second.CertPath, "/etc/letsencrypt/live/example.com/fullchain.pem");
  EXPECT_EQ(second.KeyPath, "/etc/letsencrypt/live/example.com/privkey.pem");
}

TEST_F(SSLConfigTest, SecretIsStoredSealedAndReadBackPlain) {
  save("example.com", "key", "very-secret-value");

  auto stored = text("SELECT ali_secret FROM ssl_config");
  ASSERT_TRUE(stored.has_value());
  // Raw SQL shows the column as stored; going through GetSSLConfig would open the secret and hide
  // whether it was sealed.
  EXPECT_EQ(stored->rfind(kSealedPrefix, 0), 0u) << *stored;
  EXPECT_EQ(stored->find("very-secret"), std::string::npos);
  EXPECT_EQ(load()->AliSecret, "very-secret-value");
  // The key sits beside the database, not in it.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "secret.key"));
}

TEST_F(SSLConfigTest, KeyFileFromTheEnvironmentIsUsed) {
  const std::string keyFile = path("elsewhere.key");
  ::setenv(kSecretKeyFileEnv, keyFile.c_str(), 1);
  // The database was already opened in SetUp, so this also shows that the variable takes effect
  // when it is set after opening.
  save("example.com", "key", "value");
  EXPECT_TRUE(std::filesystem::exists(keyFile));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "secret.key"));
  EXPECT_EQ(load()->AliSecret, "value");
}

TEST_F(SSLConfigTest, EmptySecretIsStoredEmpty) {
  save("example.com", "key", "");
  // The helper returns nullopt for NULL, so this equality proves that empty text was stored.
  EXPECT_EQ(text("SELECT ali_secret FROM ssl_config"), "");
  EXPECT_EQ(load()->AliSecret, "");
}

TEST_F(SSLConfigTest, PlainSecretFromAnOlderReleaseIsReturnedUnchanged) {
  save("example.com", "key", "new");
  // Raw SQL bypasses sealing and leaves a value without the prefix, which the read hands back as
  // it is.
  sql("UPDATE ssl_config SET ali_secret = 'legacy-plain'");
  EXPECT_EQ(load()->AliSecret, "legacy-plain");
}

TEST_F(SSLConfigTest, SecretSealedUnderALostKeyFailsTheReadAndASaveRepairsIt) {
  save("example.com", "key", "original-secret");
  const auto sealed = text("SELECT ali_secret FROM ssl_config");
  ASSERT_TRUE(sealed.has_value());
  // The old key has to go first: sealSecret reuses an existing key file, so without this step the
  // secret would still open.
  std::filesystem::remove(dir_ / "secret.key");
  ASSERT_TRUE(sealSecret(path("secret.key"), "x").ok());  // a new, different key

  auto got = GetSSLConfig(db());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().find("original-secret"), std::string::npos) << got.error();
  EXPECT_EQ(got.error().find(sealed->substr(kSealedPrefix.size())), std::string::npos);

  // Saving must work even though the old secret cannot be opened, otherwise the row could not be
  // repaired by entering the secret again.
  auto saved = SaveSSLConfig(db(), "example.com", "key", "re-entered");
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->AliSecret, "re-entered");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ssl_config"), 1);
}

TEST_F(SSLConfigTest, CertInfoNeedsARowAndRecordsTheRenewal) {
  // Without a row the call succeeds with an empty optional and inserts nothing.
  auto none = UpdateSSLCertInfo(db(), "a", "b", "log");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM ssl_config"), 0);

  save("example.com", "key", "secret");
  sql("UPDATE ssl_config SET updated_at = '2000-01-01T00:00:00Z'");
  auto updated =
      UpdateSSLCertInfo(db(), "Jan  1 00:00:00 2025 GMT", "Apr  1 00:00:00 2025 GMT", "renewed ok");
  ASSERT_TRUE(updated.ok()) << updated.error();
  ASSERT_TRUE(updated->has_value());
  // The first dereference unwraps the result, the second the optional inside it.
  const auto& c = **updated;
  EXPECT_EQ(c.NotBefore, "Jan  1 00:00:00 2025 GMT");
  EXPECT_EQ(c.NotAfter, "Apr  1 00:00:00 2025 GMT");
  EXPECT_EQ(c.RenewLog, "renewed ok");
  EXPECT_EQ(c.LastRenew.size(), 20u);
  // One timestamp serves both fields, so they match even if the clock ticks during the call.
  EXPECT_EQ(c.LastRenew, c.UpdatedAt);
  EXPECT_NE(c.UpdatedAt, "2000-01-01T00:00:00Z");
  EXPECT_EQ(c.AliSecret, "secret");
  EXPECT_EQ(c.Domain, "example.com");
}

TEST_F(SSLConfigTest, RenewInfoRecordsOnlyLogAndTime) {
  // With no row to update this call also reports success, so the count is what shows that nothing
  // was created.
  ASSERT_TRUE(UpdateSSLRenewInfo(db(), "log", "2025-03-01T12:00:00Z").ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM ssl_config"), 0);

  save("example.com", "key", "secret");
  ASSERT_TRUE(UpdateSSLCertInfo(db(), "nb", "na", "first log").ok());
  ASSERT_TRUE(UpdateSSLRenewInfo(db(), "failed log", "2025-03-01T12:00:00Z").ok());
  auto c = load();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->RenewLog, "failed log");
  // The caller's time is stored as given, whereas UpdateSSLCertInfo supplies its own; the validity
  // dates from that earlier call must survive.
  EXPECT_EQ(c->LastRenew, "2025-03-01T12:00:00Z");
  EXPECT_EQ(c->NotBefore, "nb");
  EXPECT_EQ(c->NotAfter, "na");
}

TEST(SSLConfigJSONTest, UsesTheWireKeys) {
  // The fields are filled by position, so this depends on the declaration order in SSLConfig. Each
  // value is distinct, which makes two swapped keys show up.
  SSLConfig c{"i", "d", "k", "s", "c", "p", "nb", "na", "lr", "rl", "u"};
  EXPECT_EQ(c.toJSON(), (boost::json::object{{"id", "i"},
                                             {"domain", "d"},
                                             {"ali_key", "k"},
                                             {"ali_secret", "s"},
                                             {"cert_path", "c"},
                                             {"key_path", "p"},
                                             {"not_before", "nb"},
                                             {"not_after", "na"},
                                             {"last_renew", "lr"},
                                             {"renew_log", "rl"},
                                             {"updated_at", "u"}}));
}

}  // namespace
}  // namespace tunnel::store
