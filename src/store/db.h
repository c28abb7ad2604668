// The shared database handle: a pool of SQLite connections to one file, and
// the small RAII wrappers every query goes through.
//
// Why a pool rather than one connection: the relay, the tunnel sessions and
// the admin API all hit the store at once, and a single fully-mutexed
// connection would queue them all behind one lock. Each operation borrows its
// own connection instead and the engine's file lock (with the busy timeout)
// arbitrates between writers. Connections are opened lazily, so the first
// real file access happens when the first one is borrowed.
//
// Values only ever reach SQL through bound parameters (SqlValue); statement
// texts are fixed strings.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "store/backlog.h"
#include "util/result.h"

namespace tunnel::store {

// One value bound to a '?' placeholder. Text is copied by the engine when it
// is bound, so the view only has to live for the call that binds it.
using SqlValue = std::variant<std::nullptr_t, int64_t, std::string_view>;

// NULL for an absent text, the text otherwise.
SqlValue nullableText(const std::optional<std::string>& value);

// The engine's primary result code (SQLITE_FULL, SQLITE_BUSY, ...) of the
// last call on this thread that failed. Store calls run start to end on one
// thread, so right after a failed one this says what kind of failure it was.
int lastFailureCode();

// Whether a failure with that code says the file cannot take writes now
// (full disk, a lock held elsewhere, an I/O error) rather than that the
// statement itself is wrong: the same write may succeed later.
bool isPassingFailure(int code);

// Reads the columns of the current result row. A column that cannot be read
// as the asked type (NULL where a value is required, text where an integer is
// required) records the first such error and yields an empty value, so a
// mapper reads all its columns and checks status() once at the end.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  bool isNull(int col) const;
  std::string text(int col);
  int64_t int64(int col);
  std::optional<std::string> nullableText(int col);
  std::optional<int64_t> nullableInt64(int col);

  const Status& status() const { return status_; }

 private:
  void fail(int col, std::string_view why);

  sqlite3_stmt* stmt_;
  Status status_;
};

// Called once per result row; a non-OK status stops the query and becomes
// its result.
using RowHandler = std::function<Status(Row&)>;

class StatementCache;

// A prepared statement, finalized when it goes out of scope (or, when it
// came from a connection's cache, reset and handed back to it).
class Statement {
 public:
  // Exactly one statement: trailing SQL would otherwise be silently ignored.
  static Result<Statement> prepare(sqlite3* conn, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // `index` is 1-based, as in the engine.
  Status bind(int index, const SqlValue& value);
  Status bindAll(std::initializer_list<SqlValue> values);
  // true when a row is ready to be read, false when the statement is done.
  Result<bool> step();
  Row row() { return Row(stmt_); }

 private:
  friend class StatementCache;
  Statement(sqlite3* conn, sqlite3_stmt* stmt, bool* lent = nullptr)
      : conn_(conn), stmt_(stmt), lent_(lent) {}
  void release();

  sqlite3* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  // Set while a cached statement is out; cleared when it comes back.
  bool* lent_ = nullptr;
};

// The statements one connection has prepared, kept for its next borrowers.
// The store runs the same few fixed texts over and over (the relay reads a
// tunnel row per request), and compiling them is most of the cost of a
// small query. Only ever used by the connection's current borrower.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* conn) : conn_(conn) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache();

  // The cached statement for `sql`, or a fresh one when it is already out
  // (a query run from inside another's row handler) or the cache is full.
  Result<Statement> take(std::string_view sql);
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool lent = false;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  sqlite3* conn_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
};

class Db;

// A connection borrowed from a Db; goes back to the pool when destroyed. The
// Db must outlive every borrowed connection (store calls are synchronous, so
// this holds as long as the handle lives).
class Connection {
 public:
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* get() const { return conn_; }
  // Statements currently kept prepared on this connection.
  size_t cachedStatements() const { return cache_ ? cache_->size() : 0; }

  // Runs one statement to completion; returns the number of rows it changed.
  Result<int64_t> exec(std::string_view sql, std::initializer_list<SqlValue> params = {});
  // Runs one statement, handing each result row to `onRow`.
  Status query(std::string_view sql, std::initializer_list<SqlValue> params,
               const RowHandler& onRow);
  // Hands only the first row (if any) to `onRow`; true when there was one.
  Result<bool> queryOne(std::string_view sql, std::initializer_list<SqlValue> params,
                        const RowHandler& onRow);
  // Several statements without parameters (the schema script).
  Status execScript(const std::string& script);

 private:
  friend class Db;
  Connection(Db* pool, sqlite3* conn, std::unique_ptr<StatementCache> cache)
      : pool_(pool), conn_(conn), cache_(std::move(cache)) {}
  void release();
  Result<Statement> prepare(std::string_view sql);

  Db* pool_ = nullptr;
  sqlite3* conn_ = nullptr;
  std::unique_ptr<StatementCache> cache_;
};

class Db {
 public:
  // Remembers `path` without touching the file. Fails only when the engine
  // cannot be initialised or the path cannot name a file at all.
  static Result<std::shared_ptr<Db>> open(std::string path);

  explicit Db(std::string path);
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // The path exactly as given to open().
  const std::string& path() const { return path_; }

  // An idle connection, or a newly opened and set-up one when none is free.
  Result<Connection> connection();

  // Borrow, run, return.
  Result<int64_t> exec(std::string_view sql, std::initializer_list<SqlValue> params = {});
  Status query(std::string_view sql, std::initializer_list<SqlValue> params,
               const RowHandler& onRow);
  Result<bool> queryOne(std::string_view sql, std::initializer_list<SqlValue> params,
                        const RowHandler& onRow);

  size_t idleConnections() const;

  // Records kept while the file cannot take them (see Backlog).
  Backlog& backlog() { return backlog_; }

 private:
  friend class Connection;
  struct Pooled {
    sqlite3* conn = nullptr;
    std::unique_ptr<StatementCache> cache;
  };
  Result<sqlite3*> openConnection() const;
  void giveBack(sqlite3* conn, std::unique_ptr<StatementCache> cache);
  static void close(Pooled pooled);

  std::string path_;
  std::string openPath_;
  mutable std::mutex mu_;
  std::vector<Pooled> idle_;
  Backlog backlog_;
};

}  // namespace tunnel::store
