// Start-up of the store: the schema every query relies on, and the column
// migrations that bring a file written by an older release up to date.
//
// Only the tunnel table has ever gained columns, so only it is migrated. The
// seed insert and the migrations are best effort: a failure there leaves the
// server running on whatever schema exists rather than refusing to start.
#include "store/schema.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string_view>
#include <utility>

#include "store/identifiers.h"
#include "store/settings.h"

namespace tunnel::store {
namespace {

// The default address is a compile-time constant, not a caller's value; a
// column DEFAULT cannot be a bound parameter, so it is part of the text.
const std::string& schemaScript() {
  static const std::string script = std::string(R"(
CREATE TABLE IF NOT EXISTS server_config (
    id TEXT PRIMARY KEY,
    domain TEXT NOT NULL DEFAULT ')") +
                                    std::string(kDefaultPublicAddress) +
                                    R"(',
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS tunnel (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    code TEXT UNIQUE NOT NULL,
    local_port INTEGER,
    local_host TEXT,
    auth_token TEXT UNIQUE NOT NULL,
    status TEXT NOT NULL DEFAULT 'offline',
    public_url TEXT,
    p2p_info TEXT,
    description TEXT,
    total_bytes_in INTEGER NOT NULL DEFAULT 0,
    total_bytes_out INTEGER NOT NULL DEFAULT 0,
    total_connections INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS tunnel_tcp_port (
    id TEXT PRIMARY KEY,
    tunnel_code TEXT NOT NULL,
    local_port INTEGER NOT NULL,
    public_port INTEGER NOT NULL,
    name TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    UNIQUE(tunnel_code, local_port),
    UNIQUE(public_port)
);

CREATE TABLE IF NOT EXISTS tunnel_http_port (
    id TEXT PRIMARY KEY,
    tunnel_code TEXT NOT NULL,
    local_port INTEGER NOT NULL,
    public_port INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE(tunnel_code),
    UNIQUE(public_port)
);

CREATE TABLE IF NOT EXISTS tunnel_log (
    id TEXT PRIMARY KEY,
    tunnel_id TEXT NOT NULL,
    action TEXT NOT NULL,
    message TEXT NOT NULL,
    ip TEXT,
    bytes_in INTEGER DEFAULT 0,
    bytes_out INTEGER DEFAULT 0,
    created_at TEXT NOT NULL,
    FOREIGN KEY (tunnel_id) REFERENCES tunnel(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS tunnel_subdomain (
    id TEXT PRIMARY KEY,
    tunnel_code TEXT NOT NULL,
    subdomain TEXT UNIQUE NOT NULL,
    local_port INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE(tunnel_code)
);

CREATE TABLE IF NOT EXISTS ssl_config (
    id TEXT PRIMARY KEY,
    domain TEXT NOT NULL,
    ali_key TEXT NOT NULL DEFAULT '',
    ali_secret TEXT NOT NULL DEFAULT '',
    cert_path TEXT NOT NULL DEFAULT '',
    key_path TEXT NOT NULL DEFAULT '',
    not_before TEXT,
    not_after TEXT,
    last_renew TEXT,
    renew_log TEXT DEFAULT '',
    updated_at TEXT NOT NULL
);
)";
  return script;
}

// Columns added to `tunnel` after its first release, in the order they
// were added.
constexpr std::pair<std::string_view, std::string_view> kTunnelMigrations[] = {
    {"public_url", "ALTER TABLE tunnel ADD COLUMN public_url TEXT"},
    {"p2p_info", "ALTER TABLE tunnel ADD COLUMN p2p_info TEXT"},
    {"total_bytes_in", "ALTER TABLE tunnel ADD COLUMN total_bytes_in INTEGER NOT NULL DEFAULT 0"},
    {"total_bytes_out", "ALTER TABLE tunnel ADD COLUMN total_bytes_out INTEGER NOT NULL DEFAULT 0"},
    {"total_connections",
     "ALTER TABLE tunnel ADD COLUMN total_connections INTEGER NOT NULL DEFAULT 0"},
};

Status mkdirError(const std::string& dir, int err) {
  return Status::Error("mkdir " + dir + ": " + std::strerror(err));
}

// Like `mkdir -p` with mode 0755 (before the umask). An existing directory
// is fine; an existing non-directory in the chain is an error.
Status makeDirectories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  const std::string text = dir.string();
  struct stat st {};
  if (::stat(text.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return mkdirError(text, ENOTDIR);
  }
  std::filesystem::path parent = dir.parent_path();
  if (parent != dir && !parent.empty()) {
    if (auto status = makeDirectories(parent); !status) return status;
  }
  if (::mkdir(text.c_str(), 0755) != 0) {
    int err = errno;
    // Someone else may have created it in the meantime.
    if (err == EEXIST && ::stat(text.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return mkdirError(text, err);
  }
  return {};
}

void migrateTunnelTable(Connection& conn) {
  std::set<std::string, std::less<>> columns;
  Status listed = conn.query("PRAGMA table_info(tunnel)", {}, [&](Row& row) -> Status {
    std::string name = row.text(1);
    if (row.status().ok()) columns.insert(std::move(name));
    return {};
  });
  if (!listed.ok()) return;
  for (const auto& [column, statement] : kTunnelMigrations) {
    if (!columns.contains(column)) (void)conn.exec(statement);
  }
}

}  // namespace

Result<std::shared_ptr<Db>> InitDB(const std::string& path) {
  using R = Result<std::shared_ptr<Db>>;
  if (path.find('\0') != std::string::npos) {
    return R::Error("create db directory: path contains a NUL byte");
  }
  if (auto status = makeDirectories(std::filesystem::path(path).parent_path()); !status) {
    return R::Error("create db directory: " + status.error());
  }

  auto opened = Db::open(path);
  if (!opened) return R::Error("open db: " + opened.error());
  std::shared_ptr<Db> db = *opened;

  // Connections open lazily, so a file that cannot be opened at all is
  // first noticed here.
  auto conn = db->connection();
  if (!conn) return R::Error("exec schema: " + conn.error());
  if (auto status = conn->execScript(schemaScript()); !status) {
    return R::Error("exec schema: " + status.error());
  }

  // INSERT OR IGNORE: an existing row, with whatever domain it holds, wins.
  (void)conn->exec("INSERT OR IGNORE INTO server_config (id, domain, updated_at) VALUES (?, ?, ?)",
                   {"default", kDefaultPublicAddress, nowUTC()});
  migrateTunnelTable(*conn);
  return db;
}

}  // namespace tunnel::store
