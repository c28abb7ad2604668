/*
 * Hashes and checks the administrator password, and reads and creates the file that holds it.
 * verifyPassword() lets isPasswordHash() choose between libsodium's own check and the comparison
 * of plain text. The functions that use libsodium each call ensureSodium() first, so callers need
 * no set-up step.
 */
#include "admin/password.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "wire/wire_format.h"

namespace tunnel {
namespace {

// Platform errors read like the rest of our error texts ("open x: permission denied").
std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

void ensureSodium() {
  // sodium_init() may be called again and again; it returns 1 once the library is ready, and only
  // a negative result is fatal.
  if (sodium_init() < 0) std::abort();
}

}  // namespace

Result<std::string> hashPassword(std::string_view password) {
  ensureSodium();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return Result<std::string>::Error("hash password: out of memory");
  }
  return std::string(out);
}

// A hash made with other cost limits still counts: needs_rehash answers 1 for it and 0 for a
// current one, and both pass the test.
bool isPasswordHash(std::string_view stored) {
  ensureSodium();
  if (!stored.starts_with(crypto_pwhash_argon2id_STRPREFIX)) return false;
  // STRBYTES includes the terminating zero, so a text of that length is already too long.
  if (stored.size() >= crypto_pwhash_STRBYTES) return false;
  std::string text(stored);  // libsodium wants a terminated string
  // needs_rehash decodes every field and answers -1 for anything malformed.
  return crypto_pwhash_str_needs_rehash(text.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                        crypto_pwhash_MEMLIMIT_INTERACTIVE) >= 0;
}

bool verifyPassword(std::string_view stored, std::string_view submitted) {
  ensureSodium();
  if (stored.empty() || submitted.empty()) return false;
  if (isPasswordHash(stored)) {
    std::string text(stored);
    return crypto_pwhash_str_verify(text.c_str(), submitted.data(), submitted.size()) == 0;
  }
  // Digests have a fixed length, so neither the position of the first
  // difference nor the lengths show in the time taken.
  unsigned char want[crypto_hash_sha256_BYTES];
  unsigned char got[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(want, reinterpret_cast<const unsigned char*>(stored.data()), stored.size());
  crypto_hash_sha256(got, reinterpret_cast<const unsigned char*>(submitted.data()), submitted.size());
  return sodium_memcmp(want, got, sizeof want) == 0;
}

std::string readPasswordFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream content;
  // An empty file sets the fail bit on `content`, not on `in`, and ends as the same "" as an
  // unreadable one.
  content << in.rdbuf();
  if (in.bad()) return {};
  return std::string(wire::trimSpace(content.str()));
}

CreateOutcome createPasswordFile(const std::string& path, std::string_view content, std::string& error) {
  // O_EXCL makes the test and the creation one step: of two callers at the same moment only one
  // gets kCreated, and an existing file is left untouched.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return CreateOutcome::kExists;
    error = fmt::format("open {}: {}", path, errnoText(errno));
    return CreateOutcome::kFailed;
  }
  size_t done = 0;
  int err = 0;
  while (done < content.size()) {
    // write() may take only part of the data; the next round goes on from `done`.
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // Closed even after an error, so the descriptor is not leaked; the first error is the one
  // reported.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    error = fmt::format("write {}: {}", path, errnoText(err));
    return CreateOutcome::kFailed;
  }
  return CreateOutcome::kCreated;
}

bool passwordFileExists(const std::string& path) {
  // Anything at the path counts, a directory too.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace tunnel
