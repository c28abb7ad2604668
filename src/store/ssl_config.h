// Settings and state of the wildcard certificate: its base domain, the DNS
// provider's access key pair used by the renewal tools, the certificate file
// paths, validity dates and the outcome of the last renewal. One row is in
// use at most (the first one read).
#pragma once

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "store/db.h"
#include "util/result.h"

namespace tunnel::store {

struct SSLConfig {
  std::string ID;
  std::string Domain;
  std::string AliKey;
  // Plain text in memory; only the sealed form is ever written to the file.
  std::string AliSecret;
  std::string CertPath;
  std::string KeyPath;
  // Empty when never set.
  std::string NotBefore;
  std::string NotAfter;
  std::string LastRenew;
  std::string RenewLog;
  std::string UpdatedAt;

  // {"id", "domain", "ali_key", "ali_secret", "cert_path", "key_path",
  // "not_before", "not_after", "last_renew", "renew_log", "updated_at"}
  boost::json::object toJSON() const;
};

// The row in use, with AliSecret unsealed; none when there is no row. A
// sealed secret that cannot be opened fails the call.
Result<std::optional<SSLConfig>> GetSSLConfig(Db& db);

// Updates domain and key pair of the existing row (certificate paths stay as
// they are, even for a new domain), or creates the row with the Let's Encrypt
// paths of `domain`. The secret is sealed before it is written. Returns the
// row as stored afterwards.
Result<SSLConfig> SaveSSLConfig(Db& db, std::string_view domain, std::string_view key,
                                std::string_view secret);

// Records a successful renewal: dates, log, and now as the last-renewal
// time. Without a row nothing is written and none is returned.
Result<std::optional<SSLConfig>> UpdateSSLCertInfo(Db& db, std::string_view notBefore,
                                                   std::string_view notAfter,
                                                   std::string_view renewLog);

// Records a failed renewal: only its log and time. Without a row, nothing.
Status UpdateSSLRenewInfo(Db& db, std::string_view renewLog, std::string_view lastRenew);

}  // namespace tunnel::store
