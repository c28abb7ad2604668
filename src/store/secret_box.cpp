// Key file handling and the seal/open of stored secrets.
#include "store/secret_box.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace tunnel::store {
namespace {

constexpr size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;

// Binds a sealed value to what it is, so a ciphertext made for some other
// purpose under the same key is not accepted here.
constexpr std::string_view kAssociatedData = "tunnel-server ssl_config.ali_secret v1";

// Wiped when it goes out of scope.
struct Key {
  std::array<unsigned char, kKeyBytes> bytes{};
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

Status fileError(const std::string& path, int err) {
  return Status::Error(fmt::format("secret key file {}: {}", path, std::strerror(err)));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Status readKey(const std::string& path, Key& key) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fileError(path, errno);
  // One byte more than a key, to tell "exactly a key" from "longer".
  std::array<unsigned char, kKeyBytes + 1> buf{};
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      sodium_memzero(buf.data(), buf.size());
      return fileError(path, err);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != kKeyBytes) {
    sodium_memzero(buf.data(), buf.size());
    return Status::Error(fmt::format("secret key file {}: must hold exactly {} bytes{}", path,
                                     kKeyBytes, got > kKeyBytes ? ", holds more" : ""));
  }
  std::memcpy(key.bytes.data(), buf.data(), kKeyBytes);
  sodium_memzero(buf.data(), buf.size());
  return {};
}

Status writeAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Error(std::strerror(errno));
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// Creates the key file holding a fresh key, unless one already exists, and
// leaves the key to use in `key`. The key is written completely to a private
// temporary file and then hard-linked into place: the link is the exclusive
// create, so a concurrent first use sees either no file or a whole key, never
// a half-written one.
Status createOrReadKey(const std::string& path, Key& key) {
  if (::access(path.c_str(), F_OK) == 0) return readKey(path, key);

  Key fresh;
  crypto_aead_xchacha20poly1305_ietf_keygen(fresh.bytes.data());

  std::string tmpl = path + ".tmpXXXXXX";
  int raw = ::mkstemp(tmpl.data());  // mode 0600
  if (raw < 0) return fileError(path, errno);
  Fd fd(raw);
  struct TmpRemover {
    const std::string& name;
    ~TmpRemover() { ::unlink(name.c_str()); }
  } remover{tmpl};

  if (::fchmod(fd.get(), 0600) != 0) return fileError(path, errno);
  if (auto st = writeAll(fd.get(), fresh.bytes.data(), fresh.bytes.size()); !st) {
    return Status::Error(fmt::format("secret key file {}: {}", path, st.error()));
  }
  // The key must survive a crash once anything sealed with it may be stored.
  if (::fsync(fd.get()) != 0) return fileError(path, errno);

  if (::link(tmpl.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return readKey(path, key);
    return fileError(path, errno);
  }
  std::string dir = std::filesystem::path(path).parent_path().string();
  Fd dirFd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0) (void)::fsync(dirFd.get());

  key.bytes = fresh.bytes;
  return {};
}

Status ensureSodium() {
  if (sodium_init() < 0) return Status::Error("crypto library cannot be initialised");
  return {};
}

}  // namespace

std::string secretKeyPath(std::string_view dbPath) {
  if (const char* env = std::getenv(kSecretKeyFileEnv); env && *env) return env;
  return (std::filesystem::path(dbPath).parent_path() / kSecretKeyFileName).string();
}

Result<std::string> sealSecret(const std::string& keyPath, std::string_view plain) {
  if (plain.empty()) return std::string();
  if (auto st = ensureSodium(); !st) return st;
  Key key;
  if (auto st = createOrReadKey(keyPath, key); !st) return st;

  std::vector<unsigned char> box(kNonceBytes + plain.size() + kTagBytes);
  unsigned char* nonce = box.data();
  randombytes_buf(nonce, kNonceBytes);
  unsigned long long cipherLen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      box.data() + kNonceBytes, &cipherLen, reinterpret_cast<const unsigned char*>(plain.data()),
      plain.size(), reinterpret_cast<const unsigned char*>(kAssociatedData.data()),
      kAssociatedData.size(), nullptr, nonce, key.bytes.data());
  box.resize(kNonceBytes + cipherLen);

  const int variant = sodium_base64_VARIANT_ORIGINAL;
  std::string encoded(sodium_base64_ENCODED_LEN(box.size(), variant), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), box.data(), box.size(), variant);
  encoded.resize(std::strlen(encoded.c_str()));
  return std::string(kSealedPrefix) + encoded;
}

Result<std::string> openSecret(const std::string& keyPath, std::string_view stored) {
  if (stored.substr(0, kSealedPrefix.size()) != kSealedPrefix) return std::string(stored);
  if (auto st = ensureSodium(); !st) return st;
  std::string_view encoded = stored.substr(kSealedPrefix.size());

  std::vector<unsigned char> box(encoded.size() / 4 * 3 + 3);
  size_t boxLen = 0;
  const char* end = nullptr;
  if (sodium_base642bin(box.data(), box.size(), encoded.data(), encoded.size(), nullptr, &boxLen,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != encoded.data() + encoded.size()) {
    return Result<std::string>::Error("sealed secret is not valid base64");
  }
  if (boxLen < kNonceBytes + kTagBytes) {
    return Result<std::string>::Error("sealed secret is too short");
  }

  Key key;
  if (auto st = readKey(keyPath, key); !st) return st;

  std::string plain(boxLen - kNonceBytes - kTagBytes, '\0');
  unsigned long long plainLen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.data()), &plainLen, nullptr,
          box.data() + kNonceBytes, boxLen - kNonceBytes,
          reinterpret_cast<const unsigned char*>(kAssociatedData.data()), kAssociatedData.size(),
          box.data(), key.bytes.data()) != 0) {
    return Result<std::string>::Error("sealed secret cannot be opened with the key in " + keyPath +
                                      " (other key or damaged value)");
  }
  plain.resize(plainLen);
  return plain;
}

}  // namespace tunnel::store
