// Connection pool and statement wrappers behind every store operation.
#include "store/db.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace tunnel::store {
namespace {

// Idle connections kept for reuse. More may be open at once under load (there
// is no cap on borrowing); the surplus is closed when it comes back so that a
// burst does not pin file handles and page caches for the life of the process.
constexpr size_t kMaxIdleConnections = 16;
// The store's texts are fixed, so this only guards against a caller that
// builds them on the fly.
constexpr size_t kMaxCachedStatements = 64;

constexpr const char* kConnectionSetup[] = {
    "PRAGMA busy_timeout = 5000",
    "PRAGMA locking_mode = NORMAL",
    "PRAGMA synchronous = NORMAL",
};

thread_local int lastFailure = SQLITE_OK;

// Every failure passes through here, which notes its kind for
// lastFailureCode().
std::string errorOf(sqlite3* conn, int rc) {
  lastFailure = rc & 0xff;
  return conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
}

bool onlyWhitespace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') return false;
  }
  return true;
}

}  // namespace

SqlValue nullableText(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return std::string_view(*value);
}

int lastFailureCode() { return lastFailure; }

bool isPassingFailure(int code) {
  switch (code) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_NOMEM:
    case SQLITE_PROTOCOL:
      return true;
    default:
      return false;
  }
}

// ---- Row -------------------------------------------------------------------

bool Row::isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

void Row::fail(int col, std::string_view why) {
  if (!status_.ok()) return;
  const char* name = sqlite3_column_name(stmt_, col);
  status_ = Status::Error(fmt::format("read column {} ({}): {}", col, name ? name : "?", why));
}

std::string Row::text(int col) {
  if (isNull(col)) {
    fail(col, "NULL where text is required");
    return {};
  }
  const auto* data = sqlite3_column_text(stmt_, col);
  int size = sqlite3_column_bytes(stmt_, col);
  if (!data) {
    fail(col, "out of memory");
    return {};
  }
  return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
}

int64_t Row::int64(int col) {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt_, col);
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(stmt_, col);
      // Only a whole number that fits is taken; anything else would be a
      // silently rounded counter or port.
      if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return static_cast<int64_t>(d);
      }
      fail(col, "not a whole number");
      return 0;
    }
    case SQLITE_NULL:
      fail(col, "NULL where an integer is required");
      return 0;
    default: {
      const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
      size_t size = static_cast<size_t>(sqlite3_column_bytes(stmt_, col));
      int64_t value = 0;
      if (data) {
        auto [end, ec] = std::from_chars(data, data + size, value);
        if (ec == std::errc() && end == data + size) return value;
      }
      fail(col, "not an integer");
      return 0;
    }
  }
}

std::optional<std::string> Row::nullableText(int col) {
  if (isNull(col)) return std::nullopt;
  return text(col);
}

std::optional<int64_t> Row::nullableInt64(int col) {
  if (isNull(col)) return std::nullopt;
  return int64(col);
}

// ---- Statement -------------------------------------------------------------

Result<Statement> Statement::prepare(sqlite3* conn, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Result<Statement>::Error(errorOf(conn, rc));
  }
  Statement out(conn, stmt);
  if (!stmt) return Result<Statement>::Error("empty statement");
  if (tail && !onlyWhitespace(std::string_view(tail, sql.data() + sql.size() - tail))) {
    return Result<Statement>::Error("more than one statement in one query");
  }
  return out;
}

Statement::Statement(Statement&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      lent_(std::exchange(other.lent_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::exchange(other.conn_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    lent_ = std::exchange(other.lent_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (lent_ == nullptr) {
    sqlite3_finalize(stmt_);
  } else if (stmt_ != nullptr) {
    // Resetting ends the statement's read transaction; clearing drops the
    // copies of the bound texts, which may be secrets.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *lent_ = false;
  }
  stmt_ = nullptr;
  lent_ = nullptr;
}

// ---- StatementCache --------------------------------------------------------

StatementCache::~StatementCache() {
  for (auto& [sql, entry] : entries_) sqlite3_finalize(entry.stmt);
}

Result<Statement> StatementCache::take(std::string_view sql) {
  auto it = entries_.find(sql);
  if (it != entries_.end()) {
    if (it->second.lent) return Statement::prepare(conn_, sql);
    it->second.lent = true;
    return Statement(conn_, it->second.stmt, &it->second.lent);
  }
  if (entries_.size() >= kMaxCachedStatements) return Statement::prepare(conn_, sql);
  auto fresh = Statement::prepare(conn_, sql);
  if (!fresh) return fresh;
  Statement& stmt = *fresh;
  auto [slot, inserted] = entries_.emplace(std::string(sql), Entry{stmt.stmt_, true});
  stmt.lent_ = &slot->second.lent;
  return fresh;
}

Status Statement::bind(int index, const SqlValue& value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(value)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (const auto* i = std::get_if<int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else {
    auto text = std::get<std::string_view>(value);
    // A default-constructed view has no data pointer, which the engine would
    // store as NULL; an empty text must stay an empty text.
    const char* data = text.data() ? text.data() : "";
    rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) return Status::Error(errorOf(conn_, rc));
  return {};
}

Status Statement::bindAll(std::initializer_list<SqlValue> values) {
  int expected = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<size_t>(expected) != values.size()) {
    return Status::Error(
        fmt::format("statement takes {} parameters, {} given", expected, values.size()));
  }
  int index = 1;
  for (const auto& v : values) {
    if (auto st = bind(index++, v); !st) return st;
  }
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Result<bool>::Error(errorOf(conn_, rc));
}

// ---- Connection ------------------------------------------------------------

Connection::Connection(Connection&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      conn_(std::exchange(other.conn_, nullptr)),
      cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::exchange(other.pool_, nullptr);
    conn_ = std::exchange(other.conn_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { release(); }

void Connection::release() {
  if (pool_ && conn_) pool_->giveBack(conn_, std::move(cache_));
  pool_ = nullptr;
  conn_ = nullptr;
  cache_.reset();
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (!cache_) cache_ = std::make_unique<StatementCache>(conn_);
  return cache_->take(sql);
}

Result<int64_t> Connection::exec(std::string_view sql, std::initializer_list<SqlValue> params) {
  auto stmt = prepare(sql);
  if (!stmt) return stmt.status();
  if (auto st = stmt->bindAll(params); !st) return st;
  for (;;) {
    auto more = stmt->step();
    if (!more) return more.status();
    if (!*more) break;
  }
  return static_cast<int64_t>(sqlite3_changes64(conn_));
}

Status Connection::query(std::string_view sql, std::initializer_list<SqlValue> params,
                         const RowHandler& onRow) {
  auto stmt = prepare(sql);
  if (!stmt) return stmt.status();
  if (auto st = stmt->bindAll(params); !st) return st;
  for (;;) {
    auto more = stmt->step();
    if (!more) return more.status();
    if (!*more) return {};
    Row row = stmt->row();
    if (auto st = onRow(row); !st) return st;
  }
}

Result<bool> Connection::queryOne(std::string_view sql, std::initializer_list<SqlValue> params,
                                  const RowHandler& onRow) {
  auto stmt = prepare(sql);
  if (!stmt) return stmt.status();
  if (auto st = stmt->bindAll(params); !st) return st;
  auto more = stmt->step();
  if (!more) return more.status();
  if (!*more) return false;
  Row row = stmt->row();
  if (auto st = onRow(row); !st) return st;
  return true;
}

Status Connection::execScript(const std::string& script) {
  char* err = nullptr;
  int rc = sqlite3_exec(conn_, script.c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  std::string message = errorOf(conn_, rc);
  if (err) message = err;
  sqlite3_free(err);
  return Status::Error(std::move(message));
}

// ---- Db --------------------------------------------------------------------

Result<std::shared_ptr<Db>> Db::open(std::string path) {
  if (path.find('\0') != std::string::npos) {
    return Result<std::shared_ptr<Db>>::Error("database path contains a NUL byte");
  }
  if (int rc = sqlite3_initialize(); rc != SQLITE_OK) {
    return Result<std::shared_ptr<Db>>::Error(sqlite3_errstr(rc));
  }
  return std::make_shared<Db>(std::move(path));
}

Db::Db(std::string path) : path_(std::move(path)), openPath_(path_) {
  // The engine here is built to read "file:..." names as URIs, which would
  // turn parts of a plain relative path into connection options. "./" keeps
  // it the same file while making it an ordinary path.
  if (openPath_.rfind("file:", 0) == 0) openPath_ = "./" + openPath_;
}

Db::~Db() {
  for (auto& pooled : idle_) close(std::move(pooled));
}

void Db::close(Pooled pooled) {
  // Cached statements first: a connection closed with statements still
  // prepared would linger as a zombie until they were finalized.
  pooled.cache.reset();
  sqlite3_close_v2(pooled.conn);
}

Result<sqlite3*> Db::openConnection() const {
  sqlite3* conn = nullptr;
  int rc =
      sqlite3_open_v2(openPath_.c_str(), &conn,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = errorOf(conn, rc);
    sqlite3_close_v2(conn);
    return Result<sqlite3*>::Error(std::move(message));
  }
  for (const char* pragma : kConnectionSetup) {
    char* err = nullptr;
    rc = sqlite3_exec(conn, pragma, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      std::string message = errorOf(conn, rc);
      if (err) message = err;
      sqlite3_free(err);
      sqlite3_close_v2(conn);
      return Result<sqlite3*>::Error(std::move(message));
    }
  }
  return conn;
}

Result<Connection> Db::connection() {
  // Every operation starts here: a failure of its own (not the engine's)
  // must not be taken for an earlier operation's kind of failure.
  lastFailure = SQLITE_OK;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      Pooled pooled = std::move(idle_.back());
      idle_.pop_back();
      return Connection(this, pooled.conn, std::move(pooled.cache));
    }
  }
  auto conn = openConnection();
  if (!conn) return conn.status();
  return Connection(this, *conn, nullptr);
}

void Db::giveBack(sqlite3* conn, std::unique_ptr<StatementCache> cache) {
  Pooled pooled{conn, std::move(cache)};
  // A connection left inside a transaction would hold the file lock for
  // whoever borrows it next; such a connection is not reused.
  if (!sqlite3_get_autocommit(conn)) {
    close(std::move(pooled));
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleConnections) {
      idle_.push_back(std::move(pooled));
      return;
    }
  }
  close(std::move(pooled));
}

size_t Db::idleConnections() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

Result<int64_t> Db::exec(std::string_view sql, std::initializer_list<SqlValue> params) {
  auto conn = connection();
  if (!conn) return conn.status();
  return conn->exec(sql, params);
}

Status Db::query(std::string_view sql, std::initializer_list<SqlValue> params,
                 const RowHandler& onRow) {
  auto conn = connection();
  if (!conn) return conn.status();
  return conn->query(sql, params, onRow);
}

Result<bool> Db::queryOne(std::string_view sql, std::initializer_list<SqlValue> params,
                          const RowHandler& onRow) {
  auto conn = connection();
  if (!conn) return conn.status();
  return conn->queryOne(sql, params, onRow);
}

}  // namespace tunnel::store
