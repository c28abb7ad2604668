// Session records while another process holds the database locked: kept,
// written later in the order they were made, additions made exactly once,
// and what can never succeed dropped instead of blocking the rest.
#include "store/records.h"

#include <gtest/gtest.h>

#include <string>

#include "store/logs.h"
#include "store/tunnels.h"
#include "store_test_support.h"

namespace tunnel::store {
namespace {

class RecordsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto created = CreateTunnel(db(), "web", "", "");
    ASSERT_TRUE(created.ok()) << created.error();
    code_ = std::string(created->at("code").as_string());
    id_ = std::string(created->at("id").as_string());
    // The store's one pooled connection gives up on a lock at once instead
    // of after the busy timeout (the tests run on one thread, so every call
    // borrows that same connection).
    auto conn = db().connection();
    ASSERT_TRUE(conn.ok()) << conn.error();
    ASSERT_TRUE(conn->exec("PRAGMA busy_timeout = 0").ok());
  }
  void TearDown() override {
    unlock();
    StoreTest::TearDown();
  }

  // Another process's exclusive lock, as `BEGIN EXCLUSIVE` in a shell.
  void lock() {
    ASSERT_EQ(sqlite3_open(path("tunnel.db").c_str(), &holder_), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  void unlock() {
    if (holder_ == nullptr) return;
    sqlite3_exec(holder_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder_);
    holder_ = nullptr;
  }

  std::string code_, id_;
  sqlite3* holder_ = nullptr;
};

TEST_F(RecordsTest, WrittenAtOnceWhenTheFileTakesThem) {
  auto r = RecordTunnelTraffic(db(), code_, 10, 20, 1);
  EXPECT_TRUE(r.outcome.written);
  EXPECT_FALSE(r.outcome.kept);
  EXPECT_EQ(db().backlog().size(), 0u);
  EXPECT_EQ(count("SELECT total_bytes_out FROM tunnel WHERE code = ?", {code_}), 20);
}

TEST_F(RecordsTest, KeptWhileLockedThenWrittenInOrderAndOnce) {
  lock();
  auto first = RecordTunnelStatus(db(), code_, "online");
  EXPECT_TRUE(first.outcome.kept);
  EXPECT_TRUE(first.outcome.startRetries);
  EXPECT_EQ(first.outcome.error, "database is locked");
  EXPECT_EQ(first.what, "the status \"online\" of tunnel " + code_);

  auto traffic = RecordTunnelTraffic(db(), code_, 100, 200, 3);
  auto logged = RecordLog(db(), id_, "disconnect", "client disconnected", "127.0.0.1:5");
  auto offline = RecordTunnelStatus(db(), code_, "offline");
  for (const auto* r : {&traffic, &logged, &offline}) {
    // Queued behind the first without a try of their own, and without a
    // second retrier.
    EXPECT_TRUE(r->outcome.kept) << r->what;
    EXPECT_EQ(r->outcome.error, "") << r->what;
    EXPECT_FALSE(r->outcome.startRetries) << r->what;
  }
  EXPECT_EQ(offline.outcome.waiting, 4u);

  // Tries that fail change nothing; the traffic must not count once per try.
  for (int i = 0; i < 3; ++i) {
    auto drained = db().backlog().drain(db());
    EXPECT_EQ(drained.written, 0u);
    EXPECT_EQ(drained.left, 4u);
  }
  EXPECT_TRUE(db().backlog().keepRetrying());

  unlock();
  // Not yet drained: a new record waits its turn instead of overtaking.
  auto again = RecordTunnelStatus(db(), code_, "online");
  EXPECT_TRUE(again.outcome.kept);
  EXPECT_EQ(again.outcome.error, "");

  auto drained = db().backlog().drain(db());
  EXPECT_EQ(drained.written, 5u);
  EXPECT_EQ(drained.left, 0u);
  EXPECT_FALSE(db().backlog().keepRetrying());

  EXPECT_EQ(text("SELECT status FROM tunnel WHERE code = ?", {code_}), "online");
  EXPECT_EQ(count("SELECT total_bytes_in FROM tunnel WHERE code = ?", {code_}), 100);
  EXPECT_EQ(count("SELECT total_bytes_out FROM tunnel WHERE code = ?", {code_}), 200);
  EXPECT_EQ(count("SELECT total_connections FROM tunnel WHERE code = ?", {code_}), 3);
  EXPECT_EQ(text("SELECT message FROM tunnel_log WHERE tunnel_id = ? AND action = 'disconnect'", {id_}),
            "client disconnected");

  // The turn of the retrier ended with the backlog: the next kept record
  // asks for a new one.
  lock();
  EXPECT_TRUE(RecordTunnelStatus(db(), code_, "offline").outcome.startRetries);
}

TEST_F(RecordsTest, FailuresThatCannotPassAreNotKept) {
  // Kept while locked, then found impossible (its table is gone): dropped,
  // and the records behind it still land.
  lock();
  EXPECT_TRUE(RecordLog(db(), id_, "disconnect", "client disconnected", "").outcome.kept);
  EXPECT_TRUE(RecordTunnelStatus(db(), code_, "offline").outcome.kept);
  unlock();
  sql("DROP TABLE tunnel_log");
  auto drained = db().backlog().drain(db());
  EXPECT_EQ(drained.dropped, 1u);
  EXPECT_EQ(drained.error, "no such table: tunnel_log");
  EXPECT_EQ(drained.written, 1u);
  EXPECT_EQ(text("SELECT status FROM tunnel WHERE code = ?", {code_}), "offline");

  // No retry would help such a record, so it is not kept at all.
  auto now = RecordLog(db(), id_, "connect", "client connected", "127.0.0.1:5");
  EXPECT_FALSE(now.outcome.written);
  EXPECT_FALSE(now.outcome.kept);
  EXPECT_EQ(now.outcome.error, "no such table: tunnel_log");
  EXPECT_EQ(db().backlog().size(), 0u);
}

TEST_F(RecordsTest, BacklogHasALimit) {
  Backlog small(2);
  auto write = [this](Db& d) { return UpdateTunnelStatus(d, code_, "offline"); };
  lock();
  EXPECT_TRUE(small.submit(db(), write).kept);
  EXPECT_TRUE(small.submit(db(), write).kept);
  auto third = small.submit(db(), write);
  EXPECT_FALSE(third.kept);
  EXPECT_FALSE(third.written);
  EXPECT_EQ(third.error, "too many writes waiting");
  EXPECT_EQ(small.size(), 2u);
}

TEST_F(RecordsTest, KindOfTheLastFailureOnThisThread) {
  lock();
  EXPECT_FALSE(UpdateTunnelStatus(db(), code_, "x").ok());
  EXPECT_EQ(lastFailureCode(), SQLITE_BUSY);
  EXPECT_TRUE(isPassingFailure(lastFailureCode()));
  unlock();

  // A failure of our own making after it is not taken for the lock.
  EXPECT_FALSE(db().exec("UPDATE tunnel SET status = ?", {}).ok());
  EXPECT_FALSE(isPassingFailure(lastFailureCode()));

  auto dup = CreateTunnel(db(), "twin", "", "same-token");
  ASSERT_TRUE(dup.ok()) << dup.error();
  EXPECT_FALSE(CreateTunnel(db(), "twin", "", "same-token").ok());
  EXPECT_EQ(lastFailureCode(), SQLITE_CONSTRAINT);
  EXPECT_FALSE(isPassingFailure(lastFailureCode()));

  for (int code : {SQLITE_FULL, SQLITE_IOERR, SQLITE_READONLY, SQLITE_LOCKED, SQLITE_CANTOPEN}) {
    EXPECT_TRUE(isPassingFailure(code)) << code;
  }
}

}  // namespace
}  // namespace tunnel::store
