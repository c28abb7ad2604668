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
#include <variant>
#include <vector>

#include "util/result.h"

namespace tunnel::store {

// One value bound to a '?' placeholder. Text is copied by the engine when it
// is bound, so the view only has to live for the call that binds it.
using SqlValue = std::variant<std::nullptr_t, int64_t, std::string_view>;

// NULL for an absent text, the text otherwise.
SqlValue nullableText(const std::optional<std::string>& value);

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

// A prepared statement, finalized when it goes out of scope.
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
  Statement(sqlite3* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}

  sqlite3* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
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
  Connection(Db* pool, sqlite3* conn) : pool_(pool), conn_(conn) {}
  void release();

  Db* pool_ = nullptr;
  sqlite3* conn_ = nullptr;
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

 private:
  friend class Connection;
  Result<sqlite3*> openConnection() const;
  void giveBack(sqlite3* conn);

  std::string path_;
  std::string openPath_;
  mutable std::mutex mu_;
  std::vector<sqlite3*> idle_;
};

}  // namespace tunnel::store
