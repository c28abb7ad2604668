// The administrator password file: one Argon2id hash in libsodium's
// self-describing string form. A file that an operator wrote by hand with the
// password itself in plain form is honoured too, so a lost password can be
// reset by editing the file.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace tunnel {

// Argon2id with libsodium's interactive limits (64 MiB, a few tenths of a
// second): slow enough to hurt guessing, quick enough for a login.
Result<std::string> hashPassword(std::string_view password);

// True for a string that libsodium can verify against: an Argon2id hash
// whose parameters, salt and digest all decode.
bool isPasswordHash(std::string_view stored);

// Whether `submitted` (used exactly as sent) matches the stored value: a hash
// is verified by libsodium; anything else is the password in plain form,
// compared through SHA-256 digests in constant time. An empty stored value,
// or an empty submission, never matches.
bool verifyPassword(std::string_view stored, std::string_view submitted);

// The file's content without surrounding white space; "" when it cannot be
// read.
std::string readPasswordFile(const std::string& path);

// Outcome of the exclusive creation of the password file.
enum class CreateOutcome { kCreated, kExists, kFailed };

// Creates `path` only if it does not exist (mode 0600) and writes `content`
// without a line break. A write that fails removes the half-written file, so
// it cannot lock the administrator out. On kFailed, `error` holds the reason.
CreateOutcome createPasswordFile(const std::string& path, std::string_view content,
                                 std::string& error);

// Whether the file's metadata can be read.
bool passwordFileExists(const std::string& path);

}  // namespace tunnel
