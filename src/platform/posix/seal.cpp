#include "platform/seal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include <sodium.h>

#include "platform/files.h"
#include "platform/posix/fd.h"
#include "platform/posix/system_error.h"

namespace halvirvpn::platform {
namespace {

constexpr std::size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t kSealAttempts = 8;

// The per-user key; wiped when it goes away.
struct SealKey {
  std::array<unsigned char, kKeyBytes> bytes{};
  ~SealKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

// The key's path, once the folders on the way to it are the user's own.
base::Result<std::string> sealKeyPath() {
  auto data = userDataDir();
  if (!data) return base::Error("cannot locate the per-user data directory for the seal key");
  std::string path = *data + "/halvirvpn/seal.key";
  HALVIRVPN_TRY(checkOwnFolders(path));
  return path;
}

// Errors about the key never carry the kind of the system error: a missing
// key is a failure to unseal, not a missing file of the caller's.
base::Error keyError(std::string_view operation, const std::string& path, int code = errno) {
  return base::Error(fmt::format("{} seal key {}: {}", operation, path, posix::errnoText(code)));
}

// Reads the key and refuses one that another user owns or could read or
// change; `fd` is the open key file.
base::Status readKey(const posix::FileDescriptor& fd, const std::string& path, SealKey& key) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return keyError("stat", path);
  if (!S_ISREG(st.st_mode)) return base::Error(fmt::format("seal key {} is not a regular file", path));
  if (st.st_uid != ::geteuid()) return base::Error(fmt::format("seal key {} belongs to another user", path));
  if ((st.st_mode & 077) != 0) return base::Error(fmt::format("seal key {} is accessible to other users", path));
  if (st.st_size != off_t(kKeyBytes)) return base::Error(fmt::format("seal key {} is damaged", path));
  std::size_t got = 0;
  while (got < kKeyBytes) {
    ssize_t n = ::read(fd.get(), key.bytes.data() + got, kKeyBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return keyError("read", path);
    if (n == 0) return base::Error(fmt::format("seal key {} is damaged", path));
    got += std::size_t(n);
  }
  return base::Status::success();
}

// The key file itself, never a link to one; errno tells why when it fails.
posix::FileDescriptor openKey(const std::string& path) {
  return posix::FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
}

base::Status loadKey(const std::string& path, SealKey& key) {
  posix::FileDescriptor fd = openKey(path);
  if (!fd) return keyError("open", path);
  return readKey(fd, path, key);
}

// Writes a fresh key under a temporary name and links it into place, so that
// a reader never sees a half-written key and two first seals agree on one key.
base::Status createKey(const std::string& path, SealKey& key) {
  std::string folder = parentDirectory(path);
  HALVIRVPN_TRY(createDirectories(folder, kPrivateFolderMode));
  randombytes_buf(key.bytes.data(), key.bytes.size());
  for (std::size_t attempt = 0; attempt < kSealAttempts; ++attempt) {
    std::string temp = fmt::format("{}/.seal.key-{}", folder, randombytes_random());
    auto file = createExclusive(temp, kPrivateFileMode);
    if (!file) {
      if (file.error().kind() == base::Error::Kind::AlreadyExists) continue;
      return file.error();
    }
    auto status = file->write(std::as_bytes(std::span(key.bytes)));
    if (status) status = file->sync();
    if (auto closed = file->close(); status && !closed) status = closed;
    if (status && ::link(temp.c_str(), path.c_str()) != 0) {
      // Another process created the key first: use that one.
      status = errno == EEXIST ? loadKey(path, key) : keyError("create", path);
    }
    ::unlink(temp.c_str());
    return status;
  }
  return base::Error(fmt::format("create seal key {}: no free temporary name", path));
}

// Only a missing key is created; the decision rests on the failed open
// itself, so a key that another process links in meanwhile is still used.
base::Status loadOrCreateKey(const std::string& path, SealKey& key) {
  posix::FileDescriptor fd = openKey(path);
  if (fd) return readKey(fd, path, key);
  if (errno != ENOENT) return keyError("open", path);
  return createKey(path, key);
}

}  // namespace

base::Result<std::vector<std::byte>> sealForCurrentUser(std::span<const std::byte> plaintext) {
  auto path = sealKeyPath();
  if (!path) return path.error();
  SealKey key;
  HALVIRVPN_TRY(loadOrCreateKey(*path, key));

  std::vector<std::byte> sealed(kNonceBytes + plaintext.size() + kTagBytes);
  auto* nonce = reinterpret_cast<unsigned char*>(sealed.data());
  randombytes_buf(nonce, kNonceBytes);
  unsigned long long cipherLength = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceBytes, &cipherLength,
                                             reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
                                             nullptr, 0, nullptr, nonce, key.bytes.data());
  return sealed;
}

base::Result<std::vector<std::byte>> unsealForCurrentUser(std::span<const std::byte> sealed) {
  if (sealed.size() < kNonceBytes + kTagBytes) return base::Error("sealed data is too short");
  auto path = sealKeyPath();
  if (!path) return path.error();
  SealKey key;
  HALVIRVPN_TRY(loadKey(*path, key));

  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  std::vector<std::byte> plaintext(sealed.size() - kNonceBytes - kTagBytes);
  unsigned long long plainLength = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plaintext.data()), &plainLength,
                                                 nullptr, nonce + kNonceBytes, sealed.size() - kNonceBytes, nullptr, 0,
                                                 nonce, key.bytes.data()) != 0) {
    sodium_memzero(plaintext.data(), plaintext.size());
    return base::Error("sealed data is damaged or was sealed under another key");
  }
  return plaintext;
}

}  // namespace halvirvpn::platform
