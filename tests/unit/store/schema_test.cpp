// Opening the database: directory creation, failures of each step, the
// on-disk layout, idempotent restarts and the migration of older files.
#include "store/schema.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "store/settings.h"
#include "store/tunnels.h"
#include "store_test_support.h"

namespace tunnel::store {
namespace {

using InitDBTest = testing::TempDirTest;

// Renders each column as one line, such as "status TEXT NOT NULL DEFAULT 'offline'", in table
// order, so a whole table compares with a list of strings. An unknown table yields an empty list,
// not an error.
std::vector<std::string> columnsOf(Db& db, const std::string& table) {
  std::vector<std::string> out;
  Status st = db.query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)",
                       {table}, [&](Row& row) -> Status {
                         std::string line = row.text(0) + " " + row.text(1);
                         if (row.int64(2)) line += " NOT NULL";
                         // SQLite hands back the default as SQL text, quotes included, and NULL
                         // when there is none. The nullable read therefore keeps DEFAULT '' apart
                         // from no default.
                         if (auto d = row.nullableText(3)) line += " DEFAULT " + *d;
                         // pk is the column's place in the primary key, counted from 1, and 0
                         // outside it. A TEXT key reports no NOT NULL of its own, which is why the
                         // expected line is "id TEXT PK".
                         if (row.int64(4)) line += " PK";
                         out.push_back(line);
                         return row.status();
                       });
  EXPECT_TRUE(st.ok()) << st.error();
  return out;
}

// Each UNIQUE / PRIMARY KEY of `table` as its comma-joined column list.
std::set<std::string> uniqueKeysOf(Db& db, const std::string& table) {
  // SQLite backs UNIQUE constraints and TEXT primary keys with unique indexes. Their names are
  // gathered first, then each is resolved to its columns, so generated index names stay out of the
  // comparison.
  std::vector<std::string> indexes;
  Status st = db.query("SELECT name FROM pragma_index_list(?) WHERE \"unique\" = 1", {table},
                       [&](Row& row) -> Status {
                         indexes.push_back(row.text(0));
                         return row.status();
                       });
  EXPECT_TRUE(st.ok()) << st.error();
  std::set<std::string> keys;
  for (const auto& index : indexes) {
    std::string cols;
    // seqno is the position inside the index; ordering by it gives "tunnel_code,local_port" and
    // not the reverse.
    st = db.query("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {index},
                  [&](Row& row) -> Status {
                    cols += (cols.empty() ? "" : ",") + row.text(0);
                    return row.status();
                  });
    EXPECT_TRUE(st.ok()) << st.error();
    keys.insert(cols);
  }
  return keys;
}

// Lists the type, name and stored SQL of each schema object, sorted by name, so two snapshots are
// equal when nothing was created, dropped or altered between them.
std::vector<std::string> schemaSnapshot(Db& db) {
  std::vector<std::string> out;
  // Automatic indexes have NULL as their SQL. Joining NULL with || would make the entire line
  // NULL, hence the IFNULL.
  Status st = db.query(
      "SELECT type || ' ' || name || ' ' || IFNULL(sql, '') FROM sqlite_master "
      "ORDER BY name",
      {}, [&](Row& row) -> Status {
        out.push_back(row.text(0));
        return row.status();
      });
  EXPECT_TRUE(st.ok()) << st.error();
  return out;
}

TEST_F(InitDBTest, CreatesTheMissingDirectoryChainWithMode0755) {
  // With no umask a directory made with a wider mode would show it.
  testing::ScopedUmask noMask(0);
  const std::string dbPath = path("a/b/c/tunnel.db");

  auto db = InitDB(dbPath);
  ASSERT_TRUE(db.ok()) << db.error();

  EXPECT_TRUE(std::filesystem::is_regular_file(dbPath));
  for (const char* dir : {"a", "a/b", "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat(path(dir).c_str(), &st), 0) << dir;
    // The mask keeps the set-id and sticky bits as well as the permissions, so an extra one of
    // those would also fail. Each level is checked, not just the innermost.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
  }
}

TEST_F(InitDBTest, ReportsTheFailingStep) {
  std::ofstream(path("plain-file")) << "not a directory";
  std::filesystem::create_directory(path("a-directory.db"));
  // Long enough to hold a database header but without SQLite's signature, so the engine refuses it
  // once it reads the file.
  std::ofstream(path("garbage.db")) << std::string(4096, 'x');

  struct Case {
    const char* label;
    std::string dbPath;
    std::string wantError;
  };
  // The first message names plain-file, the component that blocks the chain, and not the sub
  // directory below it. The other two get past directory creation and carry the engine's own text
  // behind the prefix of the schema step.
  const Case cases[] = {
      {"parent is a file", path("plain-file/sub/tunnel.db"),
       "create db directory: mkdir " + path("plain-file") + ": Not a directory"},
      {"path is a directory", path("a-directory.db"), "exec schema: unable to open database file"},
      {"file is not a database", path("garbage.db"), "exec schema: file is not a database"},
  };
  for (const auto& c : cases) {
    auto db = InitDB(c.dbPath);
    ASSERT_FALSE(db.ok()) << c.label;
    EXPECT_EQ(db.error(), c.wantError) << c.label;
  }
}

TEST_F(InitDBTest, CreatesTheSevenTablesWithTheirColumnsAndKeys) {
  auto opened = InitDB(path("tunnel.db"));
  ASSERT_TRUE(opened.ok()) << opened.error();
  Db& db = **opened;

  // Written in the format of columnsOf and in declaration order, so moving a column fails the test
  // as surely as changing one.
  const std::map<std::string, std::vector<std::string>> wantColumns = {
      {"server_config",
       {"id TEXT PK", "domain TEXT NOT NULL DEFAULT 'localhost:6639'", "updated_at TEXT NOT NULL"}},
      {"tunnel",
       {"id TEXT PK", "name TEXT NOT NULL", "code TEXT NOT NULL", "local_port INTEGER",
        "local_host TEXT", "auth_token TEXT NOT NULL", "status TEXT NOT NULL DEFAULT 'offline'",
        "public_url TEXT", "p2p_info TEXT", "description TEXT",
        "total_bytes_in INTEGER NOT NULL DEFAULT 0", "total_bytes_out INTEGER NOT NULL DEFAULT 0",
        "total_connections INTEGER NOT NULL DEFAULT 0", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL"}},
      {"tunnel_tcp_port",
       {"id TEXT PK", "tunnel_code TEXT NOT NULL", "local_port INTEGER NOT NULL",
        "public_port INTEGER NOT NULL", "name TEXT NOT NULL DEFAULT ''",
        "created_at TEXT NOT NULL"}},
      {"tunnel_http_port",
       {"id TEXT PK", "tunnel_code TEXT NOT NULL", "local_port INTEGER NOT NULL",
        "public_port INTEGER NOT NULL", "created_at TEXT NOT NULL"}},
      {"tunnel_log",
       {"id TEXT PK", "tunnel_id TEXT NOT NULL", "action TEXT NOT NULL", "message TEXT NOT NULL",
        "ip TEXT", "bytes_in INTEGER DEFAULT 0", "bytes_out INTEGER DEFAULT 0",
        "created_at TEXT NOT NULL"}},
      {"tunnel_subdomain",
       {"id TEXT PK", "tunnel_code TEXT NOT NULL", "subdomain TEXT NOT NULL",
        "local_port INTEGER NOT NULL", "created_at TEXT NOT NULL"}},
      {"ssl_config",
       {"id TEXT PK", "domain TEXT NOT NULL", "ali_key TEXT NOT NULL DEFAULT ''",
        "ali_secret TEXT NOT NULL DEFAULT ''", "cert_path TEXT NOT NULL DEFAULT ''",
        "key_path TEXT NOT NULL DEFAULT ''", "not_before TEXT", "not_after TEXT", "last_renew TEXT",
        "renew_log TEXT DEFAULT ''", "updated_at TEXT NOT NULL"}},
  };
  // Needs the same table names as wantColumns, because at() throws for a missing one. A comma
  // inside a string marks one key over two columns, not two keys.
  const std::map<std::string, std::set<std::string>> wantUniqueKeys = {
      {"server_config", {"id"}},
      {"tunnel", {"id", "code", "auth_token"}},
      {"tunnel_tcp_port", {"id", "tunnel_code,local_port", "public_port"}},
      {"tunnel_http_port", {"id", "tunnel_code", "public_port"}},
      {"tunnel_log", {"id"}},
      {"tunnel_subdomain", {"id", "subdomain", "tunnel_code"}},
      {"ssl_config", {"id"}},
  };
  for (const auto& [table, columns] : wantColumns) {
    EXPECT_EQ(columnsOf(db, table), columns) << table;
    EXPECT_EQ(uniqueKeysOf(db, table), wantUniqueKeys.at(table)) << table;
  }
  // Nothing beyond the tables and the indexes their keys imply.
  std::set<std::string> tables;
  for (const auto& entry : schemaSnapshot(db)) {
    // These come from the UNIQUE and PRIMARY KEY clauses already compared through uniqueKeysOf. An
    // index created by name does not match the prefix and fails the next check.
    if (entry.rfind("index sqlite_autoindex_", 0) == 0) continue;
    ASSERT_EQ(entry.rfind("table ", 0), 0u) << entry;
    // Skips the six characters of "table " and reads up to the next space: "table tunnel CREATE
    // ..." has that space at 12, so six characters, "tunnel", are taken.
    tables.insert(entry.substr(6, entry.find(' ', 6) - 6));
  }
  // Comparing counts is enough, since the loop above found each expected table with its columns; a
  // surplus one would raise the count.
  EXPECT_EQ(tables.size(), wantColumns.size());

  // The declared cascade exists even though it is never enforced.
  auto fk = db.queryOne(
      "SELECT \"table\", \"from\", \"to\", on_delete FROM "
      "pragma_foreign_key_list('tunnel_log')",
      {}, [&](Row& row) -> Status {
        EXPECT_EQ(row.text(0), "tunnel");
        EXPECT_EQ(row.text(1), "tunnel_id");
        EXPECT_EQ(row.text(2), "id");
        EXPECT_EQ(row.text(3), "CASCADE");
        return row.status();
      });
  ASSERT_TRUE(fk.ok()) << fk.error();
  // The checks in the handler run only if a row arrives. This one makes a missing foreign key fail
  // instead of passing unnoticed.
  EXPECT_TRUE(*fk);
}

TEST_F(InitDBTest, SecondStartOnTheSameFileChangesNothing) {
  const std::string dbPath = path("tunnel.db");
  std::vector<std::string> before;
  {
    // The inner scope destroys the first Db before the file is opened again, as a restart would.
    auto first = InitDB(dbPath);
    ASSERT_TRUE(first.ok()) << first.error();
    // Replaces the default domain, so a second start that wrote its defaults again would be caught
    // by the check at the end.
    ASSERT_TRUE(SetConfig(**first, "tunnel.example.com").ok());
    before = schemaSnapshot(**first);
  }
  auto second = InitDB(dbPath);
  ASSERT_TRUE(second.ok()) << second.error();
  Db& db = **second;

  // An ALTER TABLE or a re-created table would show in the stored SQL.
  EXPECT_EQ(schemaSnapshot(db), before);
  // Starts at a value COUNT(*) cannot give, so a handler that never ran cannot look like a correct
  // count.
  int64_t rows = -1;
  ASSERT_TRUE(db.queryOne("SELECT COUNT(*) FROM server_config", {}, [&](Row& row) -> Status {
                  rows = row.int64(0);
                  return row.status();
                }).ok());
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(GetConfig(db).at("domain"), "tunnel.example.com");
}

// Files written by older releases lack some of the later tunnel columns.
TEST_F(InitDBTest, MigratesAnOlderTunnelTable) {
  struct Case {
    const char* label;
    const char* oldTable;
    std::vector<std::string> wantAddedInOrder;
  };
  // The two tables differ in where the later columns start to be absent: the first lacks five, the
  // second has public_url and p2p_info and lacks just the three totals.
  const Case cases[] = {
      {"before public addresses and totals",
       "CREATE TABLE tunnel (id TEXT PRIMARY KEY, name TEXT NOT NULL, code TEXT UNIQUE NOT "
       "NULL, local_port INTEGER, local_host TEXT, auth_token TEXT UNIQUE NOT NULL, status TEXT "
       "NOT NULL DEFAULT 'offline', description TEXT, created_at TEXT NOT NULL, updated_at TEXT "
       "NOT NULL)",
       {"public_url", "p2p_info", "total_bytes_in", "total_bytes_out", "total_connections"}},
      {"before totals only",
       "CREATE TABLE tunnel (id TEXT PRIMARY KEY, name TEXT NOT NULL, code TEXT UNIQUE NOT "
       "NULL, local_port INTEGER, local_host TEXT, auth_token TEXT UNIQUE NOT NULL, status TEXT "
       "NOT NULL DEFAULT 'offline', public_url TEXT, p2p_info TEXT, description TEXT, "
       "created_at TEXT NOT NULL, updated_at TEXT NOT NULL)",
       {"total_bytes_in", "total_bytes_out", "total_connections"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The label doubles as the file name, giving each case a database of its own.
    const std::string dbPath = path(std::string(c.label) + ".db");
    std::vector<std::string> oldColumns;
    {
      // Db::open is used instead of InitDB so that the old table is the one thing in the file;
      // InitDB would have created the current layout first.
      auto old = Db::open(dbPath);
      ASSERT_TRUE(old.ok());
      ASSERT_TRUE((*old)->exec(c.oldTable).ok());
      ASSERT_TRUE((*old)
                      ->exec("INSERT INTO tunnel (id, name, code, local_port, local_host, "
                             "auth_token, status, description, created_at, updated_at) VALUES "
                             "('id1', 'old one', 'OLD00001', 8080, '127.0.0.1', 'tok', 'online', "
                             "'kept', '2024-01-01T00:00:00Z', '2024-01-02T00:00:00Z')")
                      .ok());
      // Keeps the part before the first space, so "local_port INTEGER" becomes local_port.
      for (const auto& col : columnsOf(**old, "tunnel")) {
        oldColumns.push_back(col.substr(0, col.find(' ')));
      }
    }

    auto db = InitDB(dbPath);
    ASSERT_TRUE(db.ok()) << db.error();

    std::vector<std::string> names;
    for (const auto& col : columnsOf(**db, "tunnel")) names.push_back(col.substr(0, col.find(' ')));
    std::vector<std::string> want = oldColumns;
    // SQLite appends added columns at the end. In a migrated file description therefore stands
    // before public_url, while a fresh file has it after p2p_info, so code must address these
    // columns by name and not by position.
    want.insert(want.end(), c.wantAddedInOrder.begin(), c.wantAddedInOrder.end());
    EXPECT_EQ(names, want);

    auto t = GetTunnel(**db, "OLD00001");
    ASSERT_TRUE(t.ok()) << t.error();
    ASSERT_TRUE(t->has_value());
    const auto& rec = **t;
    // The row existed before these columns did. The totals are NOT NULL DEFAULT 0 and read as 0,
    // while public_url and p2p_info have no default and read as null.
    EXPECT_EQ(rec.at("total_bytes_in"), 0);
    EXPECT_EQ(rec.at("total_bytes_out"), 0);
    EXPECT_EQ(rec.at("total_connections"), 0);
    EXPECT_TRUE(rec.at("public_url").is_null());
    EXPECT_TRUE(rec.at("p2p_info").is_null());
    EXPECT_EQ(rec.at("description"), "kept");
    EXPECT_EQ(rec.at("local_port"), 8080);
    EXPECT_EQ(rec.at("status"), "online");
  }
}

TEST_F(InitDBTest, RelativePathStartingWithFileIsAPlainFileName) {
  // With a null buffer getcwd allocates the string itself, so it has to be released with free.
  char* previous = ::getcwd(nullptr, 0);
  ASSERT_NE(previous, nullptr);
  // The relative name resolves against the working directory, so the process moves into the
  // temporary directory for the call.
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  // Read as a URI this would open read-only and fail the schema step.
  auto db = InitDB("file:tunnel.db?mode=ro");
  bool created = std::filesystem::exists(dir_ / "file:tunnel.db?mode=ro");
  bool plainCreated = std::filesystem::exists(dir_ / "tunnel.db");
  // Goes back before the result is asserted: a failing ASSERT leaves the function at once, and
  // later tests in this process would then run in the wrong directory.
  ASSERT_EQ(::chdir(previous), 0);
  std::free(previous);

  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_TRUE(created);
  EXPECT_FALSE(plainCreated);
}

}  // namespace
}  // namespace tunnel::store
