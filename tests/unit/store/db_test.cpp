// Connection pool set-up and reuse, parameter binding and column reading.
#include "store/db.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store_test_support.h"

namespace tunnel::store {
namespace {

using DbTest = testing::StoreTest;

std::string pragmaValue(Connection& conn, const char* pragma) {
  std::string value;
  auto r = conn.queryOne(pragma, {}, [&](Row& row) -> Status {
    value = row.text(0);
    return row.status();
  });
  EXPECT_TRUE(r.ok()) << pragma << ": " << r.error();
  return value;
}

TEST_F(DbTest, EveryNewConnectionIsSetUpAndDefaultsStayOtherwise) {
  // Two at once, so the second one is certainly opened fresh.
  auto first = db().connection();
  auto second = db().connection();
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(second.ok()) << second.error();
  ASSERT_NE(first->get(), second->get());

  for (Connection* conn : {&*first, &*second}) {
    EXPECT_EQ(pragmaValue(*conn, "PRAGMA busy_timeout"), "5000");
    EXPECT_EQ(pragmaValue(*conn, "PRAGMA locking_mode"), "normal");
    EXPECT_EQ(pragmaValue(*conn, "PRAGMA synchronous"), "1");  // NORMAL
    EXPECT_EQ(pragmaValue(*conn, "PRAGMA foreign_keys"), "0");
    EXPECT_EQ(pragmaValue(*conn, "PRAGMA journal_mode"), "delete");
  }
}

TEST_F(DbTest, ReturnedConnectionsAreReused) {
  sqlite3* a = nullptr;
  sqlite3* b = nullptr;
  {
    auto first = db().connection();
    auto second = db().connection();
    ASSERT_TRUE(first.ok() && second.ok());
    a = first->get();
    b = second->get();
  }
  EXPECT_EQ(db().idleConnections(), 2u);
  auto again = db().connection();
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->get() == a || again->get() == b);
  EXPECT_EQ(db().idleConnections(), 1u);
}

TEST_F(DbTest, ConnectionLeftInsideATransactionIsNotReused) {
  {
    auto conn = db().connection();
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->exec("BEGIN IMMEDIATE").ok());
  }
  EXPECT_EQ(db().idleConnections(), 0u);
  // Had it gone back to the pool, its write lock would block this write for
  // the whole busy timeout and then fail.
  auto r = db().exec("UPDATE server_config SET domain = ?", {"x.example"});
  EXPECT_TRUE(r.ok()) << r.error();
}

TEST_F(DbTest, BindsEachKindOfValue) {
  struct Case {
    const char* label;
    SqlValue value;
    const char* type;
  };
  const Case cases[] = {
      {"null", nullptr, "null"},
      {"integer", int64_t{-7}, "integer"},
      {"text", std::string_view("abc"), "text"},
      // A default view has no data pointer; it must still be an empty text,
      // not NULL, or empty descriptions would be stored as NULL.
      {"default view", std::string_view(), "text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text("SELECT typeof(?)", {c.value}), c.type) << c.label;
  }
}

TEST_F(DbTest, ReadsColumnsStrictly) {
  struct Case {
    const char* expr;
    std::optional<int64_t> asInt;       // nullopt: reading as integer fails
    std::optional<std::string> asText;  // nullopt: reading as text fails
  };
  const Case cases[] = {
      {"42", 42, "42"},
      {"'17'", 17, "17"},
      {"'12abc'", std::nullopt, "12abc"},
      {"3.0", 3, "3.0"},
      {"3.5", std::nullopt, "3.5"},
      {"9223372036854775807", INT64_MAX, "9223372036854775807"},
      {"NULL", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string select = std::string("SELECT ") + c.expr;
    auto asInt = db().queryOne(select, {}, [&](Row& row) -> Status {
      int64_t i = row.int64(0);
      EXPECT_EQ(row.status().ok(), c.asInt.has_value()) << c.expr << " as integer";
      if (c.asInt) {
        EXPECT_EQ(i, *c.asInt) << c.expr;
      }
      return {};
    });
    auto asText = db().queryOne(select, {}, [&](Row& row) -> Status {
      std::string s = row.text(0);
      EXPECT_EQ(row.status().ok(), c.asText.has_value()) << c.expr << " as text";
      if (c.asText) {
        EXPECT_EQ(s, *c.asText) << c.expr;
      }
      return {};
    });
    ASSERT_TRUE(asInt.ok() && asText.ok()) << c.expr;
  }
}

TEST_F(DbTest, NullableReadsGiveNulloptForNull) {
  auto r = db().queryOne("SELECT NULL, NULL, 5, 'x'", {}, [&](Row& row) -> Status {
    EXPECT_EQ(row.nullableInt64(0), std::nullopt);
    EXPECT_EQ(row.nullableText(1), std::nullopt);
    EXPECT_EQ(row.nullableInt64(2), 5);
    EXPECT_EQ(row.nullableText(3), "x");
    return row.status();
  });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(*r);
}

TEST_F(DbTest, RowErrorNamesTheColumnAndStopsTheQuery) {
  int rowsSeen = 0;
  Status st = db().query("SELECT 'x' AS port UNION ALL SELECT 2", {}, [&](Row& row) -> Status {
    ++rowsSeen;
    row.int64(0);
    return row.status();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("port"), std::string::npos) << st.error();
  EXPECT_EQ(rowsSeen, 1);
}

TEST_F(DbTest, RejectsMisusedStatements) {
  struct Case {
    const char* label;
    std::function<Result<int64_t>()> run;
    const char* errorPart;
  };
  const Case cases[] = {
      {"two statements",
       [&] {
         return db().exec(
             "INSERT INTO tunnel_log (id, tunnel_id, action, message, created_at) "
             "VALUES ('a', 't', 'x', 'm', 'c'); DELETE FROM tunnel_log");
       },
       "more than one statement"},
      {"too few parameters", [&] { return db().exec("SELECT ?, ?", {int64_t{1}}); }, "parameters"},
      {"too many parameters",
       [&] {
         return db().exec("SELECT ?", {int64_t{1}, int64_t{2}});
       },
       "parameters"},
      {"engine error passes through", [&] { return db().exec("SELECT * FROM nope"); },
       "no such table: nope"},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r.ok()) << c.label;
    EXPECT_NE(r.error().find(c.errorPart), std::string::npos) << c.label << ": " << r.error();
  }
  // The first half of the refused script must not have run either.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tunnel_log"), 0);
}

TEST_F(DbTest, ExecReportsRowsChanged) {
  sql("INSERT INTO server_config (id, domain, updated_at) VALUES ('other', 'a', 'b')");
  auto r = db().exec("UPDATE server_config SET updated_at = ?", {"now"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 2);
}

// Statements stay prepared on their connection between borrows; what must
// not leak from one use to the next is a bound value, an open read, or a
// compiled form of a table that has since changed.
TEST_F(DbTest, KeptStatementsBehaveLikeFreshOnes) {
  sql("INSERT INTO server_config (id, domain, updated_at) VALUES ('other', 'b.example', 'x')");
  const char* byId = "SELECT domain FROM server_config WHERE id = ?";
  auto domainOf = [&](Connection& conn, std::string_view id) {
    std::optional<std::string> found;
    auto r = conn.queryOne(byId, {id}, [&](Row& row) -> Status {
      found = row.text(0);
      return row.status();
    });
    EXPECT_TRUE(r.ok()) << r.error();
    return found;
  };
  {
    auto conn = db().connection();
    ASSERT_TRUE(conn.ok());
    const size_t kept = conn->cachedStatements();
    EXPECT_EQ(domainOf(*conn, "other"), "b.example");
    EXPECT_EQ(domainOf(*conn, "missing"), std::nullopt);
    EXPECT_EQ(conn->cachedStatements(), kept + 1);

    // The same text run from inside its own row handler gets a statement
    // of its own instead of resetting the one being read.
    int outer = 0;
    auto r = conn->query("SELECT id FROM server_config ORDER BY id", {}, [&](Row& row) -> Status {
      ++outer;
      EXPECT_TRUE(domainOf(*conn, row.text(0)).has_value());
      auto inner = conn->query("SELECT id FROM server_config ORDER BY id", {}, [](Row&) { return Status{}; });
      EXPECT_TRUE(inner.ok()) << inner.error();
      return row.status();
    });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(outer, 2);
  }
  // Back in the pool, the kept read statement must not hold the file: a
  // writer on another connection goes through at once.
  auto other = db().connection();
  auto again = db().connection();
  ASSERT_TRUE(other.ok() && again.ok());
  Connection& cached = other->cachedStatements() > 0 ? *other : *again;
  Connection& plain = &cached == &*other ? *again : *other;
  ASSERT_TRUE(plain.exec("PRAGMA busy_timeout = 0").ok());
  auto w = plain.exec("UPDATE server_config SET domain = ? WHERE id = 'other'", {"c.example"});
  EXPECT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(domainOf(cached, "other"), "c.example");

  // A schema change is picked up by a statement compiled before it.
  ASSERT_TRUE(plain.exec("CREATE TABLE kept (a TEXT)").ok());
  ASSERT_TRUE(plain.exec("INSERT INTO kept (a) VALUES ('first')").ok());
  auto lastColumn = [&](int col) {
    std::string value;
    auto r = cached.queryOne("SELECT * FROM kept", {}, [&](Row& row) -> Status {
      value = row.text(col);
      return row.status();
    });
    EXPECT_TRUE(r.ok()) << r.error();
    return value;
  };
  EXPECT_EQ(lastColumn(0), "first");
  ASSERT_TRUE(plain.exec("ALTER TABLE kept ADD COLUMN b TEXT DEFAULT 'added'").ok());
  EXPECT_EQ(lastColumn(1), "added");
}

TEST_F(DbTest, ConcurrentWritersThroughSeparateConnectionsAllLand) {
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = db().exec(
            "INSERT INTO tunnel_log (id, tunnel_id, action, message, created_at) VALUES "
            "(?, 'T', 'a', 'm', 'c')",
            {std::to_string(t) + "-" + std::to_string(i)});
        if (!r.ok()) errors[t] = r.error();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tunnel_log"), kThreads * kEach);
}

}  // namespace
}  // namespace tunnel::store
