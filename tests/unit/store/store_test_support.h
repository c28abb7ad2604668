// Shared fixtures of the store tests: a private temporary directory per test,
// a database initialised in it, and small raw-SQL helpers for arranging and
// inspecting rows the public operations do not expose.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/db.h"
#include "store/schema.h"
#include "store/secret_box.h"

namespace tunnel::store::testing {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key file location must come from the database directory unless a
    // test says otherwise.
    if (const char* v = std::getenv(kSecretKeyFileEnv)) savedKeyEnv_ = v;
    ::unsetenv(kSecretKeyFileEnv);
    std::string tmpl = (std::filesystem::temp_directory_path() / "store-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }

  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (savedKeyEnv_) {
      ::setenv(kSecretKeyFileEnv, savedKeyEnv_->c_str(), 1);
    } else {
      ::unsetenv(kSecretKeyFileEnv);
    }
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;

 private:
  std::optional<std::string> savedKeyEnv_;
};

class StoreTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto opened = InitDB(path("tunnel.db"));
    ASSERT_TRUE(opened.ok()) << opened.error();
    db_ = *opened;
  }

  void TearDown() override {
    db_.reset();
    TempDirTest::TearDown();
  }

  Db& db() { return *db_; }

  // Runs arranging SQL and fails the test if it does not work.
  void sql(std::string_view statement, std::initializer_list<SqlValue> params = {}) {
    auto r = db_->exec(statement, params);
    ASSERT_TRUE(r.ok()) << statement << ": " << r.error();
  }

  int64_t count(std::string_view query, std::initializer_list<SqlValue> params = {}) {
    int64_t n = -1;
    auto r = db_->queryOne(query, params, [&](Row& row) -> Status {
      n = row.int64(0);
      return row.status();
    });
    EXPECT_TRUE(r.ok()) << query << ": " << r.error();
    return n;
  }

  // First column of the first row; nullopt for NULL or no row.
  std::optional<std::string> text(std::string_view query,
                                  std::initializer_list<SqlValue> params = {}) {
    std::optional<std::string> out;
    auto r = db_->queryOne(query, params, [&](Row& row) -> Status {
      out = row.nullableText(0);
      return row.status();
    });
    EXPECT_TRUE(r.ok()) << query << ": " << r.error();
    return out;
  }

  std::shared_ptr<Db> db_;
};

// True when every character of `s` is one of `allowed`.
inline bool onlyChars(std::string_view s, std::string_view allowed) {
  return s.find_first_not_of(allowed) == std::string_view::npos;
}

inline constexpr std::string_view kUpperAndDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Restores the process umask when it goes out of scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

}  // namespace tunnel::store::testing
