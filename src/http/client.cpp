/*
 * Sends an HTTP request and follows its redirects until a reply can be handed to the caller.
 * Client::send() loops: startTransfer() picks the route and starts a transfer, awaitHeader() waits
 * for the header, and the redirect callback decides whether nextRequest() builds another round.
 * The last transfer moves into a TransferReply, which reads the body on demand under the same
 * context. One deadline covers all rounds, and request copies holding secrets are wiped before
 * they are released.
 */
#include "http/client.h"

#include "base/ascii.h"
#include "base/secret_memory.h"
#include "http/proxy.h"
#include "http/transfer.h"
#include "http/url.h"

namespace halvirvpn::http {
namespace {

constexpr int kStatusMovedPermanently = 301;
constexpr int kStatusFound = 302;
constexpr int kStatusSeeOther = 303;
constexpr int kStatusTemporaryRedirect = 307;
constexpr int kStatusPermanentRedirect = 308;
constexpr std::size_t kReadChunkBytes = 16 * 1024;

bool isRedirect(int status) {
  return status == kStatusMovedPermanently || status == kStatusFound || status == kStatusSeeOther ||
         status == kStatusTemporaryRedirect || status == kStatusPermanentRedirect;
}

// "GET" becomes "Get", as errors name the method.
std::string methodWord(const std::string& method) {
  // An empty method counts as GET, which also guarantees a first character to raise.
  std::string word = base::toLowerAscii(method.empty() ? "GET" : method);
  word[0] = base::toUpperAscii(word[0]);
  return word;
}

// The text in double quotes with backslash escapes.
std::string quotedForMessage(std::string_view text) {
  std::string out = "\"";
  // Read as unsigned so that bytes from 0x80 up are not taken for control characters; they pass
  // through unchanged.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// Credentials follow a redirect only to the same host and port, and never
// from HTTPS down to plain HTTP, where anyone on the path could read them.
bool keepsCredentials(const std::string& from, const std::string& to) {
  auto source = Url::parse(from), target = Url::parse(to);
  // An address that cannot be parsed cannot be shown to be the same host, so credentials are
  // dropped.
  if (!source || !target) return false;
  if (source->scheme == "https" && target->scheme != "https") return false;
  return base::equalsIgnoringAsciiCase(source->host, target->host) && effectivePort(*source) == effectivePort(*target);
}

// Used both to wipe and to erase in nextRequest(), so the two steps pick the same headers. It
// looks at names only, which is why a wiped value still matches.
bool isCredentialHeader(const Header& h) {
  for (std::string_view name : {"Authorization", "Cookie", "Proxy-Authorization", "WWW-Authenticate"})
    if (base::equalsIgnoringAsciiCase(h.name, name)) return true;
  return false;
}

// The request a followed redirect sends next: 301, 302 and 303 turn into a
// GET without body (HEAD stays HEAD); 307 and 308 repeat the request.
// Credentials never travel on to another host or port, nor down to HTTP.
Request nextRequest(const Request& previous, int status, const std::string& target) {
  // What is left out is wiped first: the body and credentials are secrets.
  Request next = previous;
  next.url = target;
  std::string method = base::toUpperAscii(previous.method);
  // Compared in upper case, so "post" is treated like "POST". A POST answered with 303 becomes a
  // GET, while one answered with 307 keeps its method and body.
  if (status != kStatusTemporaryRedirect && status != kStatusPermanentRedirect && method != "GET" && method != "HEAD") {
    next.method = "GET";
    // Must come before the reset, which would free the buffer with the text still in it. The
    // headers erased below described this body.
    if (next.body) base::wipeString(*next.body);
    next.body.reset();
    std::erase_if(next.headers, [](const Header& h) {
      return base::equalsIgnoringAsciiCase(h.name, "Content-Type") ||
             base::equalsIgnoringAsciiCase(h.name, "Content-Length");
    });
  }
  if (!keepsCredentials(previous.url, target)) {
    for (auto& header : next.headers)
      if (isCredentialHeader(header)) base::wipeString(header.value);
    std::erase_if(next.headers, isCredentialHeader);
  }
  return next;
}

// Owns the transfer for as long as the caller reads the reply, and keeps the context because each
// read needs it. The URL is that of the last request sent, not the first.
class TransferReply final : public Reply {
 public:
  TransferReply(std::unique_ptr<Transfer> transfer, base::ContextPtr ctx, std::string url)
      : transfer_(std::move(transfer)), ctx_(std::move(ctx)), url_(std::move(url)) {}

  int status() const override { return transfer_->status(); }
  const std::string& url() const override { return url_; }
  std::optional<std::string> header(std::string_view name) const override { return transfer_->header(name); }
  std::optional<std::uint64_t> contentLength() const override {
    auto value = transfer_->header("Content-Length");
    // Nineteen digits are at most 9999999999999999999, below the 64-bit limit of
    // 18446744073709551615, so the sum below cannot overflow. Longer values, signs and spaces give
    // no length.
    if (!value || value->empty() || value->size() > 19) return std::nullopt;
    std::uint64_t length = 0;
    for (char c : *value) {
      if (c < '0' || c > '9') return std::nullopt;
      length = length * 10 + std::uint64_t(c - '0');
    }
    return length;
  }
  base::Result<std::size_t> read(std::span<std::byte> buffer) override { return transfer_->read(ctx_, buffer); }

 private:
  std::unique_ptr<Transfer> transfer_;
  base::ContextPtr ctx_;
  std::string url_;
};

}  // namespace

struct Client::Impl {
  ClientOptions options;
  // Shared with the transfers started on it, so closeIdleConnections() can put a new one here
  // without ending theirs.
  std::shared_ptr<CurlMulti> multi = std::make_shared<CurlMulti>();
  std::shared_ptr<relay::Relay> relay;  // started at the first dial

  // Routes and starts one request of the exchange; a dial hook connects first.
  base::Result<std::unique_ptr<Transfer>> startTransfer(const base::ContextPtr& ctx, const Request& request,
                                                        base::Clock::time_point deadline) {
    auto url = Url::parse(request.url);
    if (!url) return url.error();
    if (url->scheme != "http" && url->scheme != "https")
      return base::Error(fmt::format("unsupported protocol scheme {}", quotedForMessage(url->scheme)));
    if (url->host.empty()) return base::Error("no host in request URL");
    TransferRoute route;
    route.reuseConnection = options.reuseConnections;
    if (options.dial) {
      // The client's deadline is added for the dial only; ctx stays the caller's own, which lets
      // the checks below tell the two apart.
      auto dialCtx = base::Context::withDeadline(ctx, deadline);
      std::uint16_t port = effectivePort(*url);
      auto connection = options.dial(dialCtx, url->host, port);
      if (!connection) {
        // The dial's own error is reported last, since a cancelled or expired dial fails too and
        // its message would hide the real cause.
        if (ctx->canceled()) return base::Error("context canceled");
        if (ctx->deadlineExceeded()) return base::Error("context deadline exceeded");
        if (base::Clock::now() >= deadline) return base::Error("client timeout exceeded");
        return base::Error(fmt::format("dial tcp {}:{}: {}", url->host, port, connection.error().message()));
      }
      // Made once and then shared by later dials of this client.
      if (!relay) {
        auto started = relay::Relay::start({.workers = 1});
        if (!started) return started.error();
        relay = std::move(*started);
      }
      auto dialRelay = DialRelay::start(relay, std::move(*connection));
      if (!dialRelay) return dialRelay.error();
      route.relay = std::move(*dialRelay);
    } else {
      // A proxy is looked up only without a dial hook; a dialled connection goes to the target
      // host itself.
      route.proxy = proxyFor(*url);
    }
    return Transfer::start(multi, request, std::move(route), deadline);
  }
};

Header bearerAuthorization(std::string_view token) {
  constexpr std::string_view kPrefix = "Bearer ";
  Header header{"Authorization", {}};
  // Room for the whole value up front keeps the appends from moving the token to a new buffer and
  // leaving a piece in the old one.
  header.value.reserve(kPrefix.size() + token.size());
  (header.value += kPrefix) += token;
  return header;
}

// Overwrites in place and keeps the lengths, so the request must not be sent afterwards.
void wipeSecrets(Request& request) {
  if (request.body) base::wipeString(*request.body);
  for (auto& header : request.headers) base::wipeString(header.value);
}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }
Client::~Client() = default;

void Client::closeIdleConnections() {
  // Replies still being read keep the old cache alive until they are done.
  impl_->multi = std::make_shared<CurlMulti>();
}

base::Result<std::unique_ptr<Reply>> Client::send(const base::ContextPtr& ctx, const Request& request) {
  const auto fail = [&](const std::string& reason) {
    return base::Error(fmt::format("{} {}: {}", methodWord(request.method), quotedForMessage(request.url), reason));
  };
  // Taken once before the loop, so redirects share the total time instead of each starting it
  // anew.
  const auto deadline = base::Clock::now() + impl_->options.totalTimeout;
  const HeaderLimits limits{impl_->options.tlsHandshakeTimeout, impl_->options.responseHeaderTimeout};

  // The copy that follows redirects is wiped whenever it is let go.
  Request current = request;
  // Declared after the request it refers to, so it is destroyed first and wipes while the strings
  // still exist.
  struct WipeOnReturn {
    Request& request;
    ~WipeOnReturn() { wipeSecrets(request); }
  } wipeCurrent{current};
  // Counts the requests sent so far, this one included: the redirect callback sees 1 at the first
  // redirect.
  for (int sent = 1;; ++sent) {
    auto transfer = impl_->startTransfer(ctx, current, deadline);
    if (!transfer) return fail(transfer.error().message());
    if (auto status = (*transfer)->awaitHeader(ctx, limits); !status) return fail(status.error().message());

    auto target = (*transfer)->redirectTarget();
    if (!impl_->options.redirect || !isRedirect((*transfer)->status()) || !target) {
      return std::unique_ptr<Reply>(std::make_unique<TransferReply>(std::move(*transfer), ctx, current.url));
    }
    // An error ends the exchange, false hands the redirect reply itself to the caller, and true
    // follows it.
    auto follow = impl_->options.redirect(*target, sent);
    if (!follow) return fail(follow.error().message());
    if (!*follow)
      return std::unique_ptr<Reply>(std::make_unique<TransferReply>(std::move(*transfer), ctx, current.url));
    Request next = nextRequest(current, (*transfer)->status(), *target);
    // After the next request has been copied from it, and before the assignment, which may release
    // the old buffers as they are.
    wipeSecrets(current);
    current = std::move(next);
  }
}

base::Result<std::string> Reply::readUpTo(std::size_t maxBytes) {
  // Gathered in wiping memory: a body may carry a token, and every buffer it
  // outgrows would otherwise keep a piece of it.
  base::SecretString body;
  while (body.size() < maxBytes) {
    // The last chunk is cut to the limit: for 40000 bytes, full reads ask for 16384, 16384 and
    // 7232. A longer body is cut off there without an error.
    std::size_t want = std::min(kReadChunkBytes, maxBytes - body.size());
    std::size_t old = body.size();
    body.resize(old + want);
    auto n = read(std::as_writable_bytes(std::span(body)).subspan(old, want));
    if (!n) return n.error();
    // A read may fill less than it was offered; shrinking to the real count keeps padding out of
    // the result.
    body.resize(old + *n);
    if (*n == 0) break;
  }
  return std::string(body.data(), body.size());
}

}  // namespace halvirvpn::http
