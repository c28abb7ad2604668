// The per-tunnel event log: record shape, pruning at 100 and read limits.
#include "store/logs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store_test_support.h"

namespace tunnel::store {
namespace {

// Exercises the event log through AddLog, AddLogAt and GetLogs against a real database. Rows that
// need fixed times or odd contents are inserted with plain SQL, which also goes round the pruning
// that AddLog does, so a tunnel can be put over the limit on purpose. Reads come back as a JSON
// array, newest first, and the tests compare ids or actions to pin down order and count.
class LogsTest : public testing::StoreTest {
 protected:
  // Rows with distinct, increasing times (one per second from 2024-01-01)
  // and ids "<tunnel>-<n>", so "newest" and "oldest" are unambiguous.
  void seed(const std::string& tunnelId, int rows) {
    // Row 75 gets the time 00:01:15 and, for tunnel A, the id A-75.
    for (int i = 0; i < rows; ++i) {
      sql("INSERT INTO tunnel_log (id, tunnel_id, action, message, ip, bytes_in, bytes_out, "
          "created_at) VALUES (?, ?, 'connect', 'm', NULL, 0, 0, ?)",
          {fmt::format("{}-{}", tunnelId, i), tunnelId,
           fmt::format("2024-01-01T00:{:02d}:{:02d}Z", i / 60, i % 60)});
    }
  }

  std::vector<std::string> ids(const boost::json::array& logs) {
    std::vector<std::string> out;
    for (const auto& v : logs) out.emplace_back(v.as_object().at("id").as_string());
    return out;
  }
};

TEST_F(LogsTest, EntryReadsBackWithItsValues) {
  ASSERT_TRUE(AddLog(db(), "T1", "disconnect", "client left", "10.0.0.7:5123", 1234, 5678).ok());
  ASSERT_TRUE(AddLog(db(), "T1", "create", "created", "", 0, 0).ok());
  sql("INSERT INTO tunnel_log (id, tunnel_id, action, message, created_at) VALUES "
      "('legacy', 'T1', 'connect', 'm', '2000-01-01T00:00:00Z')");

  auto logs = GetLogs(db(), "T1", 0);
  ASSERT_TRUE(logs.ok()) << logs.error();
  ASSERT_EQ(logs->size(), 3u);

  const boost::json::object* disconnect = nullptr;
  const boost::json::object* create = nullptr;
  // Entries are found by action, not position, since both may carry the same second. The pointers
  // lead into *logs, which has to outlive them.
  for (const auto& v : *logs) {
    const auto& o = v.as_object();
    if (o.at("action") == "disconnect") disconnect = &o;
    if (o.at("action") == "create") create = &o;
  }
  ASSERT_NE(disconnect, nullptr);
  ASSERT_NE(create, nullptr);
  // The seven are id, action, message, ip, bytes_in, bytes_out and created_at; an extra key such
  // as tunnel_id would fail here.
  EXPECT_EQ(disconnect->size(), 7u);
  EXPECT_EQ(disconnect->at("message"), "client left");
  EXPECT_EQ(disconnect->at("ip"), "10.0.0.7:5123");
  EXPECT_EQ(disconnect->at("bytes_in"), 1234);
  EXPECT_EQ(disconnect->at("bytes_out"), 5678);
  EXPECT_EQ(disconnect->at("created_at").as_string().size(), 20u);
  EXPECT_EQ(create->at("ip"), "");  // empty stays empty, not null

  // The oldest is the legacy row, whose ip was never written.
  const auto& legacy = logs->back().as_object();
  EXPECT_EQ(legacy.at("id"), "legacy");
  EXPECT_TRUE(legacy.at("ip").is_null());
  // The insert left bytes_in out, so the column default of 0 was stored.
  EXPECT_EQ(legacy.at("bytes_in"), 0);
}

TEST_F(LogsTest, LogForATunnelThatNoLongerExistsIsStillWritten) {
  // tunnel_log declares a foreign key to tunnel, but connections run with foreign_keys off, so a
  // row without a parent is accepted.
  ASSERT_TRUE(AddLog(db(), "deleted-tunnel-id", "disconnect", "bye", "", 0, 0).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM tunnel_log WHERE tunnel_id = 'deleted-tunnel-id'"), 1);
}

TEST_F(LogsTest, TheHundredAndFirstEntryDropsTheOldestOfThatTunnelOnly) {
  seed("A", 100);
  seed("B", 101);  // over the limit already: only B's own next entry may prune it

  // A now has 101 rows, A-0 to A-99 plus this one, so A-0 has to go and A-1 becomes the oldest.
  ASSERT_TRUE(AddLog(db(), "A", "connect", "newest", "", 0, 0).ok());

  EXPECT_EQ(count("SELECT COUNT(*) FROM tunnel_log WHERE tunnel_id = 'A'"), 100);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tunnel_log WHERE id = 'A-0'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tunnel_log WHERE id = 'A-1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tunnel_log WHERE message = 'newest'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tunnel_log WHERE tunnel_id = 'B'"), 101);
}

TEST_F(LogsTest, LimitsAndOrderOfReads) {
  seed("A", 101);
  struct Case {
    int64_t limit;
    size_t want;
  };
  // Zero and negative limits mean the default of 100. A larger limit is not cut down to 100: 500
  // returns all 101 rows.
  const Case cases[] = {{0, 100}, {-5, 100}, {3, 3}, {1, 1}, {500, 101}};
  for (const auto& c : cases) {
    auto logs = GetLogs(db(), "A", c.limit);
    ASSERT_TRUE(logs.ok()) << logs.error();
    auto got = ids(*logs);
    // Has to be fatal, because front() and back() on an empty vector are undefined.
    ASSERT_EQ(got.size(), c.want) << "limit " << c.limit;
    EXPECT_EQ(got.front(), "A-100") << "limit " << c.limit;  // newest first
    // Ids run from A-0 to A-100, so a limit of 3 ends at A-98 and 100 rows end at A-1.
    EXPECT_EQ(got.back(), fmt::format("A-{}", 101 - c.want)) << "limit " << c.limit;
  }
  auto none = GetLogs(db(), "nobody", 0);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->empty());
}

TEST_F(LogsTest, SameSecondRowsReadNewestWrittenFirstAndLateRowsByTheirTime) {
  // A connect and a disconnect within one second, then a row written late
  // with the earlier time it happened.
  const char* second = "2024-01-01T00:00:05Z";
  // The first two share a timestamp, so created_at alone cannot order them; the later written one
  // must come first. The third is written last yet sorts last, because time outranks write order.
  ASSERT_TRUE(AddLogAt(db(), "A", "connect", "in", "", 0, 0, second).ok());
  ASSERT_TRUE(AddLogAt(db(), "A", "disconnect", "out", "", 0, 0, second).ok());
  ASSERT_TRUE(AddLogAt(db(), "A", "create", "made", "", 0, 0, "2024-01-01T00:00:01Z").ok());
  auto logs = GetLogs(db(), "A", 0);
  ASSERT_TRUE(logs.ok()) << logs.error();
  std::vector<std::string> actions;
  for (const auto& v : *logs) actions.emplace_back(v.as_object().at("action").as_string());
  EXPECT_EQ(actions, (std::vector<std::string>{"disconnect", "connect", "create"}));
  EXPECT_EQ(logs->back().as_object().at("created_at").as_string(), "2024-01-01T00:00:01Z");
}

TEST_F(LogsTest, OneUnreadableRowFailsTheRead) {
  seed("A", 3);
  // A column default fills in omitted values but does not replace an explicit NULL, so this row
  // really holds NULL where an integer is read.
  sql("UPDATE tunnel_log SET bytes_in = NULL WHERE id = 'A-1'");
  auto logs = GetLogs(db(), "A", 0);
  // The two readable rows are not returned as a partial result.
  ASSERT_FALSE(logs.ok());
  EXPECT_NE(logs.error().find("bytes_in"), std::string::npos) << logs.error();
}

}  // namespace
}  // namespace tunnel::store
