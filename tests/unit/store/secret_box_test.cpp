// Sealing of the stored API secret and the handling of its key file.
#include "store/secret_box.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "store_test_support.h"

namespace tunnel::store {
namespace {

// Checks sealSecret and openSecret against real key files in a per-test temporary directory, along
// with the choice of the key file's path. The first seal of a non-empty value creates the key;
// later seals and opens read that same file, so most tests seal first and then change the key or
// the sealed text. Expected failures come back as results carrying an error text, which is itself
// checked for leaked data. The fixture adds a fixed key path and a raw byte reader for comparing
// key files before and after a call.
class SecretBoxTest : public testing::TempDirTest {
 protected:
  std::string keyPath() const { return path("secret.key"); }

  std::string fileBytes(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(SecretBoxTest, KeyFileLocation) {
  // The key path is the database's directory plus secret.key; a bare database name has no
  // directory, so the key path stays relative too.
  EXPECT_EQ(secretKeyPath("/var/lib/tunnel/tunnel.db"), "/var/lib/tunnel/secret.key");
  EXPECT_EQ(secretKeyPath("tunnel.db"), "secret.key");

  ::setenv(kSecretKeyFileEnv, "/etc/tunnel/key.bin", 1);
  EXPECT_EQ(secretKeyPath("/var/lib/tunnel/tunnel.db"), "/etc/tunnel/key.bin");
  ::setenv(kSecretKeyFileEnv, "", 1);
  // An empty variable counts as unset, so the path falls back to the database's directory.
  EXPECT_EQ(secretKeyPath("/var/lib/tunnel/tunnel.db"), "/var/lib/tunnel/secret.key");
}

TEST_F(SecretBoxTest, FirstSealCreatesAPrivateKeyAndValuesRoundTrip) {
  testing::ScopedUmask noMask(0);  // the file mode must not depend on the umask
  auto sealed = sealSecret(keyPath(), "s3cr3t-value");
  ASSERT_TRUE(sealed.ok()) << sealed.error();

  struct stat st {};
  ASSERT_EQ(::stat(keyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  EXPECT_EQ(sealed->rfind(kSealedPrefix, 0), 0u) << *sealed;
  EXPECT_EQ(sealed->find("s3cr3t"), std::string::npos);
  auto opened = openSecret(keyPath(), *sealed);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(*opened, "s3cr3t-value");

  // A fresh nonce each time; the existing key is reused, not replaced.
  const std::string key = fileBytes(keyPath());
  auto again = sealSecret(keyPath(), "s3cr3t-value");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_NE(*again, *sealed);
  EXPECT_EQ(fileBytes(keyPath()), key);
  EXPECT_EQ(*openSecret(keyPath(), *again), "s3cr3t-value");
}

TEST_F(SecretBoxTest, ValuesWithoutThePrefixPassThroughWithoutAKey) {
  // The prefix match is exact: a different version or letter case makes the value plain text,
  // returned unchanged.
  for (const char* stored : {"", "plain-old-secret", "enc:v2:abc", "ENC:V1:abc"}) {
    auto opened = openSecret(keyPath(), stored);
    ASSERT_TRUE(opened.ok()) << stored << ": " << opened.error();
    EXPECT_EQ(*opened, stored);
  }
  // An empty secret seals to an empty string, so it needs no key and must not create one.
  auto empty = sealSecret(keyPath(), "");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(*empty, "");
  EXPECT_FALSE(std::filesystem::exists(keyPath()));
}

TEST_F(SecretBoxTest, SealedValuesThatCannotBeOpenedAreErrors) {
  auto sealed = sealSecret(keyPath(), "hunter2");
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  ASSERT_EQ(sealed->rfind(kSealedPrefix, 0), 0u) << "not sealed";
  // Guards the index used below: position prefix + 40 has to exist before it is overwritten.
  ASSERT_GT(sealed->size(), kSealedPrefix.size() + 40);
  std::string flipped = *sealed;
  // 'A' becomes 'B' and anything else becomes 'A', so the character is sure to change yet stays
  // within the base64 alphabet.
  flipped[kSealedPrefix.size() + 40] = flipped[kSealedPrefix.size() + 40] == 'A' ? 'B' : 'A';

  const std::string otherKey = path("other.key");
  ASSERT_TRUE(sealSecret(otherKey, "x").ok());  // creates a different key

  struct Case {
    const char* label;
    std::string key;
    std::string stored;
  };
  const Case cases[] = {
      {"other key", otherKey, *sealed},
      {"damaged ciphertext", keyPath(), flipped},
      {"cut short", keyPath(), sealed->substr(0, kSealedPrefix.size() + 20)},
      {"not base64", keyPath(), std::string(kSealedPrefix) + "!!!!"},
      {"key file missing", path("missing.key"), *sealed},
  };
  for (const auto& c : cases) {
    auto opened = openSecret(c.key, c.stored);
    ASSERT_FALSE(opened.ok()) << c.label;
    EXPECT_EQ(opened.error().find("hunter2"), std::string::npos) << c.label;
    // The error must not quote the stored text either; the prefix is cut off first because only
    // the part after it is sensitive.
    EXPECT_EQ(opened.error().find(c.stored.substr(kSealedPrefix.size())), std::string::npos)
        << c.label;
  }
  // Reading never invents a key: it could not open anything anyway.
  EXPECT_FALSE(std::filesystem::exists(path("missing.key")));
}

TEST_F(SecretBoxTest, KeyFileOfTheWrongSizeIsRefused) {
  // An empty file, one byte short and one byte over: only exactly 32 bytes make a key.
  for (size_t size : {0u, 31u, 33u}) {
    std::ofstream(keyPath(), std::ios::binary | std::ios::trunc) << std::string(size, 'k');
    auto sealed = sealSecret(keyPath(), "v");
    EXPECT_FALSE(sealed.ok()) << size << " bytes";
    EXPECT_NE(sealed.error().find(keyPath()), std::string::npos) << sealed.error();
    // Refusing must not mean replacing: the file may be the only copy of a key.
    EXPECT_EQ(fileBytes(keyPath()).size(), size);
  }
}

TEST_F(SecretBoxTest, AnExistingKeyFileIsUsedAsItIs) {
  const std::string fixedKey(32, '\x42');
  std::ofstream(keyPath(), std::ios::binary) << fixedKey;
  auto sealed = sealSecret(keyPath(), "value");
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  EXPECT_EQ(fileBytes(keyPath()), fixedKey);

  // Another file with the same key bytes opens it: the key is the file's content.
  std::ofstream(path("copy.key"), std::ios::binary) << fixedKey;
  auto opened = openSecret(path("copy.key"), *sealed);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(*opened, "value");
}

}  // namespace
}  // namespace tunnel::store
