// The password file: Argon2id hashes, the hand-written plain form, and the
// exclusive creation that decides between two racing setups.
#include "admin/password.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "admin_test_support.h"

namespace tunnel {
namespace {

using testing::TempDirTest;

// Returns the raw bytes without trimming, unlike readPasswordFile, so a stray line break in the
// file would show. A file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Password, HashVerifiesOnlyTheSamePassword) {
  auto hash = hashPassword("correct horse");
  ASSERT_TRUE(hash.ok()) << hash.error();
  EXPECT_TRUE(hash->starts_with("$argon2id$")) << *hash;
  EXPECT_TRUE(isPasswordHash(*hash));
  EXPECT_TRUE(verifyPassword(*hash, "correct horse"));
  EXPECT_FALSE(verifyPassword(*hash, "correct horse "));
  EXPECT_FALSE(verifyPassword(*hash, "Correct horse"));
  EXPECT_FALSE(verifyPassword(*hash, ""));
  // Salted: the same password never gives the same string twice.
  EXPECT_NE(*hash, *hashPassword("correct horse"));
}

// One stored value, what a user types against it, and whether verifyPassword must accept the pair.
struct PlainCase {
  const char* stored;
  const char* submitted;
  bool matches;
};

class PlainForm : public ::testing::TestWithParam<PlainCase> {};

TEST_P(PlainForm, ComparedExactly) {
  const auto& c = GetParam();
  EXPECT_EQ(verifyPassword(c.stored, c.submitted), c.matches)
      << "stored '" << c.stored << "' submitted '" << c.submitted << "'";
}

// The plain form trims nothing, so a leading space in the submission is a mismatch. An empty
// stored value matches nothing, not even an empty submission; this matters because
// readPasswordFile returns "" for a missing file.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlainForm,
    ::testing::Values(PlainCase{"hunter22", "hunter22", true}, PlainCase{"hunter22", "hunter2", false},
                      PlainCase{"hunter22", "hunter222", false}, PlainCase{"hunter22", " hunter22", false},
                      PlainCase{"hunter22", "", false}, PlainCase{"", "", false},
                      PlainCase{"", "anything", false},
                      // Looks like a hash but does not decode: it is a plain password.
                      PlainCase{"$argon2id$v=19$m=65536,t=2,p=1$bogus", "$argon2id$v=19$m=65536,t=2,p=1$bogus",
                                true}));

TEST(Password, RecognisesOnlyWellFormedHashes) {
  auto hash = hashPassword("abcd");
  ASSERT_TRUE(hash.ok());
  EXPECT_TRUE(isPasswordHash(*hash));
  // The last '$' separates the salt from the digest, so cutting there leaves the rest of the hash
  // intact.
  EXPECT_FALSE(isPasswordHash(hash->substr(0, hash->rfind('$'))));  // no digest
  std::string badDigest = *hash;
  // '*' is not in the base64 alphabet, so the digest can no longer be decoded although its length
  // is unchanged.
  badDigest.back() = '*';
  EXPECT_FALSE(isPasswordHash(badDigest));
  std::string badCost = *hash;
  // Renames the time cost parameter and leaves its value alone. If the hash had no "t=", replace
  // would throw and fail the test instead of letting it pass unnoticed.
  badCost.replace(badCost.find("t="), 2, "x=");
  EXPECT_FALSE(isPasswordHash(badCost));
  EXPECT_FALSE(isPasswordHash("$argon2id$"));
  // A bcrypt string is a hash too, but of another scheme, and only Argon2id counts here.
  EXPECT_FALSE(isPasswordHash("$2b$10$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234"));
  EXPECT_FALSE(isPasswordHash("hunter22"));
}

class PasswordFile : public TempDirTest {};

TEST_F(PasswordFile, ReadTrimsSurroundingWhiteSpaceOnly) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read back. The space inside "pass word" has to survive the trimming.
  std::ofstream(path("pwd.txt"), std::ios::binary) << " \t pass word\r\n\n";
  EXPECT_EQ(readPasswordFile(path("pwd.txt")), "pass word");
  EXPECT_TRUE(verifyPassword(readPasswordFile(path("pwd.txt")), "pass word"));
  EXPECT_EQ(readPasswordFile(path("missing.txt")), "");
}

TEST_F(PasswordFile, CreatedExclusivelyWithOwnerOnlyMode) {
  std::string error;
  ASSERT_EQ(createPasswordFile(path("pwd.txt"), "$argon2id$first", error), CreateOutcome::kCreated) << error;
  EXPECT_EQ(slurp(path("pwd.txt")), "$argon2id$first");  // no line break
  struct stat st {};
  ASSERT_EQ(::stat(path("pwd.txt").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving only the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(passwordFileExists(path("pwd.txt")));

  // The later of two setups gets kExists, and the first content must stay as it was, neither
  // replaced nor appended to.
  EXPECT_EQ(createPasswordFile(path("pwd.txt"), "second", error), CreateOutcome::kExists);
  EXPECT_EQ(slurp(path("pwd.txt")), "$argon2id$first");
}

TEST_F(PasswordFile, UnwritableLocationIsAFailureWithThePath) {
  std::string error;
  // A missing parent directory makes the open fail even for root, whom plain permission bits would
  // not stop.
  std::string where = path("no-such-dir/pwd.txt");
  EXPECT_EQ(createPasswordFile(where, "x", error), CreateOutcome::kFailed);
  EXPECT_EQ(error, "open " + where + ": no such file or directory");
  EXPECT_FALSE(passwordFileExists(where));
}

}  // namespace
}  // namespace tunnel
