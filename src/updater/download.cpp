/*
 * Fetches the update archive into a new file under the root and returns its path only when the
 * SHA-256 matches. downloadUpdate rejects a bad status or an excessive declared length before
 * creating the file, then copyBody feeds each chunk to both the digest and the file. The file is
 * synced and closed before the digest is compared, and keep() is reached only after a match.
 */
#include "updater/download.h"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "base/ascii.h"
#include "base/codec.h"
#include "platform/files.h"
#include "updater/layout.h"
#include "updater/temporary_path.h"

namespace halvirvpn::updater {
namespace {

constexpr std::size_t kCopyBufferBytes = 256 * 1024;
constexpr unsigned kDownloadFileMode = 0600;
base::Error tooLarge() { return base::makeError("update download exceeds 100 MiB limit"); }

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// An incremental SHA-256 over OpenSSL's digest context. Check ok() before anything else, since
// update() and finishHex() use the context without testing it. finishHex() ends the computation,
// so call it once, after the last update().
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    // A context that fails to initialise is dropped, so ok() reports both allocation and setup
    // failures.
    if (ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) ctx_.reset();
  }
  bool ok() const { return ctx_ != nullptr; }
  bool update(std::span<const std::byte> data) {
    return EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) == 1;
  }
  std::string finishHex() {
    std::array<std::byte, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // A failure here comes back as an empty string, not as an error.
    if (EVP_DigestFinal_ex(ctx_.get(), reinterpret_cast<unsigned char*>(digest.data()), &length) != 1) return {};
    return base::hexEncode(std::span(digest.data(), length));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx_;
};

// Copies the body into the file and the digest, reading at most one byte
// more than the limit; returns the bytes copied.
base::Result<std::uint64_t> copyBody(http::Reply& reply, platform::WritableFile& file, Sha256& digest,
                                     const DownloadProgress& progress) {
  std::vector<std::byte> buffer(kCopyBufferBytes);
  std::uint64_t copied = 0;
  const auto report = [&] {
    if (progress) progress(copied, reply.contentLength());
  };
  report();
  while (copied <= kDownloadLimitBytes) {
    // The extra byte tells a body of exactly the limit from a longer one. After 104857600 bytes
    // `want` is 1: a read of 0 ends the body normally, while one more byte ends the loop with a
    // count above the limit. That count is returned as a success, so the caller has to compare it.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), kDownloadLimitBytes + 1 - copied));
    auto got = reply.read(std::span(buffer.data(), want));
    if (!got) return got.error();
    if (*got == 0) break;
    const std::span<const std::byte> chunk(buffer.data(), *got);
    if (!digest.update(chunk)) return base::makeError("SHA-256 computation failed");
    HALVIRVPN_TRY(file.write(chunk));
    copied += *got;
    report();
  }
  return copied;
}

}  // namespace

base::Result<std::string> downloadUpdate(const base::ContextPtr& ctx, http::Client& client,
                                         const std::string& root, const std::string& url,
                                         const std::string& expectedSHA256, const DownloadProgress& progress) {
  http::Request request;
  request.url = url;
  auto reply = client.send(ctx, request);
  if (!reply) return reply.error().wrap("could not download update");
  const int status = (*reply)->status();
  if (status < 200 || status > 299) return base::errorf("update server returned HTTP {}", status);
  // Spares the transfer when the server admits the size. A reply without a declared length passes
  // here and is bounded by copyBody.
  if (const auto declared = (*reply)->contentLength(); declared && *declared > kDownloadLimitBytes) return tooLarge();

  const std::string path = joinPath(root, temporaryName(".update-download-", ".tmp"));
  auto file = platform::createExclusive(path, kDownloadFileMode);
  if (!file) return file.error().wrap("could not create update download");
  // Declared after `file`, so it is destroyed first; the error branches below therefore close the
  // file explicitly before returning.
  TemporaryPath temporary(path);

  Sha256 digest;
  if (!digest.ok()) return base::makeError("could not store update download: SHA-256 is unavailable");
  auto copied = copyBody(**reply, *file, digest, progress);
  if (!copied) {
    (void)file->close();
    return copied.error().wrap("could not store update download");
  }
  if (*copied > kDownloadLimitBytes) {
    (void)file->close();
    return tooLarge();
  }
  if (auto synced = file->sync(); !synced) {
    (void)file->close();
    return synced.error().wrap("could not sync update download");
  }
  if (auto closed = file->close(); !closed) return closed.error().wrap("could not close update download");

  // Hex digits are compared without regard to case, so the expected digest may be written in
  // either.
  if (!base::equalsIgnoringAsciiCase(digest.finishHex(), expectedSHA256)) return base::makeError("update archive SHA-256 mismatch");
  return temporary.keep();
}

}  // namespace halvirvpn::updater
