// Queries on the ssl_config table.
//
// The save and the certificate update decide between UPDATE and INSERT on
// the row as stored, without unsealing the secret: a secret sealed under a
// lost or replaced key must not make the row look absent, or a save would
// add a second row behind the first (which would stay the one in use) and
// the settings could never be repaired from the console.
#include "store/ssl_config.h"

#include <fmt/format.h>

#include "store/identifiers.h"
#include "store/secret_box.h"

namespace tunnel::store {
namespace {

// Reads the row in use as stored: AliSecret is still in its sealed form.
Result<std::optional<SSLConfig>> readStoredRow(Db& db) {
  std::optional<SSLConfig> found;
  auto any = db.queryOne(
      "SELECT id, domain, ali_key, ali_secret, cert_path, key_path, not_before, not_after, "
      "last_renew, renew_log, updated_at FROM ssl_config LIMIT 1",
      {}, [&](Row& row) -> Status {
        SSLConfig c{
            .ID = row.text(0),
            .Domain = row.text(1),
            .AliKey = row.text(2),
            .AliSecret = row.text(3),
            .CertPath = row.text(4),
            .KeyPath = row.text(5),
            .NotBefore = row.nullableText(6).value_or(""),
            .NotAfter = row.nullableText(7).value_or(""),
            .LastRenew = row.nullableText(8).value_or(""),
            .RenewLog = row.nullableText(9).value_or(""),
            .UpdatedAt = row.text(10),
        };
        if (!row.status().ok()) return row.status();
        found = std::move(c);
        return {};
      });
  if (!any) return any.status();
  return found;
}

}  // namespace

boost::json::object SSLConfig::toJSON() const {
  return {
      {"id", ID},
      {"domain", Domain},
      {"ali_key", AliKey},
      {"ali_secret", AliSecret},
      {"cert_path", CertPath},
      {"key_path", KeyPath},
      {"not_before", NotBefore},
      {"not_after", NotAfter},
      {"last_renew", LastRenew},
      {"renew_log", RenewLog},
      {"updated_at", UpdatedAt},
  };
}

Result<std::optional<SSLConfig>> GetSSLConfig(Db& db) {
  auto stored = readStoredRow(db);
  if (!stored || !stored->has_value()) return stored;
  SSLConfig config = std::move(**stored);
  auto secret = openSecret(secretKeyPath(db.path()), config.AliSecret);
  if (!secret) return Result<std::optional<SSLConfig>>::Error("read ali_secret: " + secret.error());
  config.AliSecret = std::move(*secret);
  return std::optional<SSLConfig>(std::move(config));
}

Result<SSLConfig> SaveSSLConfig(Db& db, std::string_view domain, std::string_view key,
                                std::string_view secret) {
  auto sealed = sealSecret(secretKeyPath(db.path()), secret);
  if (!sealed) return Result<SSLConfig>::Error("protect ali_secret: " + sealed.error());

  // An unreadable row counts as none: the save then creates one.
  auto current = readStoredRow(db);
  const std::string now = nowUTC();
  Result<int64_t> written = int64_t{0};
  if (current.ok() && current->has_value()) {
    written = db.exec(
        "UPDATE ssl_config SET domain = ?, ali_key = ?, ali_secret = ?, updated_at = ? WHERE "
        "id = ?",
        {domain, key, *sealed, now, (*current)->ID});
  } else {
    written = db.exec(
        "INSERT INTO ssl_config (id, domain, ali_key, ali_secret, cert_path, key_path, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {newUUID(), domain, key, *sealed,
         fmt::format("/etc/letsencrypt/live/{}/fullchain.pem", domain),
         fmt::format("/etc/letsencrypt/live/{}/privkey.pem", domain), now});
  }
  if (!written) return written.status();

  auto saved = GetSSLConfig(db);
  if (!saved) return saved.status();
  if (!saved->has_value()) return Result<SSLConfig>::Error("ssl config row vanished after save");
  return std::move(**saved);
}

Result<std::optional<SSLConfig>> UpdateSSLCertInfo(Db& db, std::string_view notBefore,
                                                   std::string_view notAfter,
                                                   std::string_view renewLog) {
  auto current = readStoredRow(db);
  if (!current || !current->has_value()) return current;
  const std::string now = nowUTC();
  auto written = db.exec(
      "UPDATE ssl_config SET not_before = ?, not_after = ?, last_renew = ?, renew_log = ?, "
      "updated_at = ? WHERE id = ?",
      {notBefore, notAfter, now, renewLog, now, (*current)->ID});
  if (!written) return written.status();
  return GetSSLConfig(db);
}

Status UpdateSSLRenewInfo(Db& db, std::string_view renewLog, std::string_view lastRenew) {
  return db
      .exec(
          "UPDATE ssl_config SET renew_log = ?, last_renew = ?, updated_at = ? WHERE id IN "
          "(SELECT id FROM ssl_config LIMIT 1)",
          {renewLog, lastRenew, nowUTC()})
      .status();
}

}  // namespace tunnel::store
