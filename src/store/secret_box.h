// Protection at rest for the one secret the store keeps (the DNS provider's
// API secret): authenticated encryption under a key that lives in its own
// file, outside the database, so a copied or leaked database file alone does
// not reveal the secret.
//
// Stored form: kSealedPrefix followed by base64(nonce || ciphertext) of
// XChaCha20-Poly1305. Values without the prefix were written by releases
// that stored the secret in plain text; they are passed through unchanged
// and sealed at the next save. Error texts never contain the secret.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace tunnel::store {

inline constexpr std::string_view kSealedPrefix = "enc:v1:";
// Overrides where the key file lives (for instance on a separate volume).
inline constexpr const char* kSecretKeyFileEnv = "TUNNEL_SECRET_KEY_FILE";
inline constexpr const char* kSecretKeyFileName = "secret.key";

// The key file for the database at `dbPath`: $TUNNEL_SECRET_KEY_FILE when
// set and non-empty, else "secret.key" in the database's directory.
std::string secretKeyPath(std::string_view dbPath);

// Seals `plain` under the key at `keyPath`, creating the key file (mode
// 0600) when it does not exist yet. An empty secret stays empty and needs no
// key.
Result<std::string> sealSecret(const std::string& keyPath, std::string_view plain);

// The plain secret of a stored value: unsealed when it carries the prefix,
// as it is otherwise. A sealed value that cannot be opened (missing or other
// key, damaged text) is an error, never returned as if it were the secret.
// Never creates a key file: a new key could not open anything.
Result<std::string> openSecret(const std::string& keyPath, std::string_view stored);

}  // namespace tunnel::store
