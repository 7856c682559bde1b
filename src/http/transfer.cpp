#include "http/transfer.h"

#include <openssl/x509.h>

#include <algorithm>
#include <mutex>

#include "base/ascii.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/socket.h"

namespace halvirvpn::http {
namespace {

using std::chrono::milliseconds;

// The body is pulled through this window: the library pauses once it holds
// this much that the caller has not read yet.
constexpr std::size_t kBodyWindowBytes = 64 * 1024;
// Longest wait for socket activity before the context and timers are checked again.
constexpr milliseconds kPollInterval{50};
constexpr std::string_view kClientTimeout = "client timeout exceeded";

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// OpenSSL's default verify locations, which SSL_CERT_FILE and SSL_CERT_DIR
// override; the library's own built-in bundle path is not used.
std::pair<std::string, std::string> trustedRoots() {
  auto pick = [](const char* envName, const char* fallback) {
    const auto value = platform::environmentVariable(envName);
    return value && !value->empty() ? *value : std::string(fallback);
  };
  return {pick(X509_get_default_cert_file_env(), X509_get_default_cert_file()),
          pick(X509_get_default_cert_dir_env(), X509_get_default_cert_dir())};
}

milliseconds until(base::Clock::time_point deadline, base::Clock::time_point now) {
  return std::max(milliseconds(0), std::chrono::ceil<milliseconds>(deadline - now));
}

}  // namespace

CurlMulti::CurlMulti() {
  initCurlOnce();
  multi_ = curl_multi_init();
}

CurlMulti::~CurlMulti() {
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

base::Status CurlMulti::perform() {
  if (multi_ == nullptr) return base::Error("cannot start the HTTP library");
  int running = 0;
  if (CURLMcode code = curl_multi_perform(multi_, &running); code != CURLM_OK)
    return base::Error(curl_multi_strerror(code));
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg == CURLMSG_DONE) finished_[message->easy_handle] = message->data.result;
  }
  return base::Status::success();
}

void CurlMulti::poll(milliseconds timeout) { curl_multi_poll(multi_, nullptr, 0, int(timeout.count()), nullptr); }

std::optional<CURLcode> CurlMulti::takeResult(CURL* easy) {
  auto it = finished_.find(easy);
  if (it == finished_.end()) return std::nullopt;
  CURLcode code = it->second;
  finished_.erase(it);
  return code;
}

Transfer::Transfer(std::shared_ptr<CurlMulti> multi, TransferRoute route, base::Clock::time_point exchangeDeadline)
    : multi_(std::move(multi)),
      route_(std::move(route)),
      exchangeDeadline_(exchangeDeadline),
      easy_(curl_easy_init()) {}

Transfer::~Transfer() {
  // The library lets go of the connection before the relay behind it stops.
  if (attached_) curl_multi_remove_handle(multi_->get(), easy_.get());
  // A later handle may get this one's address: no outcome may stay behind.
  (void)multi_->takeResult(easy_.get());
  easy_.reset();
  route_.relay.reset();
}

base::Result<std::unique_ptr<Transfer>> Transfer::start(std::shared_ptr<CurlMulti> multi, const Request& request,
                                                        TransferRoute route, base::Clock::time_point exchangeDeadline) {
  std::unique_ptr<Transfer> transfer(new Transfer(std::move(multi), std::move(route), exchangeDeadline));
  if (!transfer->easy_ || transfer->multi_->get() == nullptr) return base::Error("cannot start the HTTP library");
  HALVIRVPN_TRY(transfer->configure(request));
  if (curl_multi_add_handle(transfer->multi_->get(), transfer->easy_.get()) != CURLM_OK) {
    return base::Error("cannot start the HTTP library");
  }
  transfer->attached_ = true;
  transfer->startedAt_ = base::Clock::now();
  return transfer;
}

base::Status Transfer::configure(const Request& request) {
  CURL* e = easy_.get();
  bool ok = true;
  auto set = [&](CURLoption option, auto value) { ok = curl_easy_setopt(e, option, value) == CURLE_OK && ok; };
  auto append = [&](curl_slist* head, const char* line) {
    curl_slist* grown = curl_slist_append(head, line);
    ok = grown != nullptr && ok;
    return grown != nullptr ? grown : head;
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, errorText_.data());
  set(CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  auto [caFile, caDir] = trustedRoots();
  set(CURLOPT_CAINFO, platform::existsAs(caFile, platform::FileKind::Regular) ? caFile.c_str() : nullptr);
  set(CURLOPT_CAPATH, platform::existsAs(caDir, platform::FileKind::Directory) ? caDir.c_str() : nullptr);
  // Also the system's own store where it keeps one apart from files (the
  // Windows ROOT store); nothing changes where the roots are files.
  set(CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
  set(CURLOPT_CONNECTTIMEOUT_MS, long(std::max(milliseconds(1), until(exchangeDeadline_, base::Clock::now())).count()));
  set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  set(CURLOPT_WRITEDATA, this);
  // A proxy's answer to CONNECT is not the server's reply header.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // An empty proxy turns off the library's own reading of the environment.
  set(CURLOPT_PROXY, route_.proxy ? route_.proxy->c_str() : "");
  if (!route_.reuseConnection || route_.relay) {
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
  }
  if (route_.relay) {
    // Every host and port leads to the relay's loopback rendezvous, so the
    // library resolves nothing, while TLS still checks the URL's host.
    connectTo_.reset(append(nullptr, fmt::format("::127.0.0.1:{}", route_.relay->port()).c_str()));
    set(CURLOPT_CONNECT_TO, connectTo_.get());
    set(CURLOPT_OPENSOCKETFUNCTION, &Transfer::onOpenSocket);
    set(CURLOPT_OPENSOCKETDATA, this);
  }

  const std::string method = base::toUpperAscii(request.method);
  bool sendsBody = request.body || method == "POST" || method == "PUT" || method == "PATCH";
  if (sendsBody) {
    if (request.body) requestBody_.assign(*request.body);
    set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(requestBody_.size()));
    set(CURLOPT_POSTFIELDS, requestBody_.c_str());
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  bool hasContentType = false;
  for (const auto& h : request.headers) {
    // A line break would smuggle a header of its own into the request.
    if (h.name.find_first_of("\r\n:") != std::string::npos || h.value.find_first_of("\r\n") != std::string::npos) {
      return base::Error("invalid header field");
    }
    hasContentType = hasContentType || base::equalsIgnoringAsciiCase(h.name, "Content-Type");
    // "Name;" is the library's way of sending a header with an empty value.
    // The line may hold a token, so it is built in wiping memory.
    base::SecretString line(h.name);
    line += h.value.empty() ? ";" : ": ";
    line += h.value;
    requestHeaders_.reset(append(requestHeaders_.release(), line.c_str()));
  }
  // No form content type nor "Expect: 100-continue" that the caller did not ask for.
  if (sendsBody && !hasContentType) requestHeaders_.reset(append(requestHeaders_.release(), "Content-Type:"));
  requestHeaders_.reset(append(requestHeaders_.release(), "Expect:"));
  set(CURLOPT_HTTPHEADER, requestHeaders_.get());
  if (!ok) return base::Error("invalid request");
  return base::Status::success();
}

std::size_t Transfer::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::string_view line(data, size * count);
  std::string_view trimmed = base::trimAsciiSpace(line);
  if (line.starts_with("HTTP/")) {
    // A new reply header: after a 1xx interim reply, or the first one.
    t->headers_.clear();
    auto space = line.find(' ');
    t->status_ = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
  } else if (trimmed.empty()) {
    if (t->status_ >= 200 || t->status_ == 101) t->headerDone_ = true;
  } else if (auto colon = line.find(':');
             colon != std::string_view::npos && line.front() != ' ' && line.front() != '\t') {
    t->headers_.push_back(
        {std::string(line.substr(0, colon)), std::string(base::trimAsciiSpace(line.substr(colon + 1)))});
  }
  return size * count;
}

std::size_t Transfer::onBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  if (t->bufferedBytes() >= kBodyWindowBytes) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;  // the library keeps these bytes and offers them again
  }
  if (t->bodyOffset_ == t->body_.size()) {
    t->body_.clear();
    t->bodyOffset_ = 0;
  }
  auto* bytes = reinterpret_cast<const std::byte*>(data);
  t->body_.insert(t->body_.end(), bytes, bytes + size * count);
  return size * count;
}

curl_socket_t Transfer::onOpenSocket(void* self, curlsocktype, curl_sockaddr*) {
  auto socket = static_cast<Transfer*>(self)->route_.relay->openLibrarySocket();
  return socket ? curl_socket_t(*socket) : CURL_SOCKET_BAD;
}

template <typename Ready>
base::Status Transfer::drive(const base::ContextPtr& ctx, Ready ready, const HeaderLimits* limits,
                             std::string_view timeoutReason) {
  for (;;) {
    if (!result_) result_ = multi_->takeResult(easy_.get());
    if (ready() || result_) return base::Status::success();
    switch (ctx->state()) {
      case base::Context::State::Canceled: return base::Error("context canceled");
      case base::Context::State::DeadlineExceeded: return base::Error("context deadline exceeded");
      case base::Context::State::Active: break;
    }
    auto now = base::Clock::now();
    if (now >= exchangeDeadline_) return base::Error(std::string(timeoutReason));
    if (limits != nullptr) HALVIRVPN_TRY(checkHeaderLimits(*limits, now));

    HALVIRVPN_TRY(multi_->perform());
    if (!result_) result_ = multi_->takeResult(easy_.get());
    if (ready() || result_) return base::Status::success();
    multi_->poll(std::min(kPollInterval, until(exchangeDeadline_, now)));
  }
}

base::Status Transfer::checkHeaderLimits(const HeaderLimits& limits, base::Clock::time_point now) {
  curl_off_t connectTime = 0, tlsTime = 0, pretransferTime = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_CONNECT_TIME_T, &connectTime);
  curl_easy_getinfo(easy_.get(), CURLINFO_APPCONNECT_TIME_T, &tlsTime);
  curl_easy_getinfo(easy_.get(), CURLINFO_PRETRANSFER_TIME_T, &pretransferTime);
  // The library fills in the peer's address once the socket has connected;
  // with TLS in between, the connect time itself waits for the handshake.
  char* peerAddress = nullptr;
  curl_easy_getinfo(easy_.get(), CURLINFO_PRIMARY_IP, &peerAddress);
  if (!connectedAt_ && (connectTime > 0 || (peerAddress != nullptr && peerAddress[0] != '\0'))) connectedAt_ = now;
  if (!requestSentAt_ && pretransferTime > 0) requestSentAt_ = now;

  if (limits.tlsHandshake && connectedAt_ && !requestSentAt_ && tlsTime == 0 &&
      now - *connectedAt_ > *limits.tlsHandshake) {
    return base::Error("tls handshake timeout");
  }
  if (limits.responseHeader && requestSentAt_ && now - *requestSentAt_ > *limits.responseHeader) {
    return base::Error("timeout awaiting response headers");
  }
  return base::Status::success();
}

base::Status Transfer::awaitHeader(const base::ContextPtr& ctx, const HeaderLimits& limits) {
  HALVIRVPN_TRY(drive(ctx, [this] { return headerDone_; }, &limits, kClientTimeout));
  if (headerDone_) return base::Status::success();
  if (result_ && *result_ != CURLE_OK) return base::Error(failureReason(*result_));
  return base::Error("server closed the connection without a reply");
}

base::Result<std::size_t> Transfer::read(const base::ContextPtr& ctx, std::span<std::byte> buffer) {
  if (buffer.empty()) return std::size_t(0);
  for (;;) {
    if (bufferedBytes() > 0) {
      std::size_t n = std::min(buffer.size(), bufferedBytes());
      std::memcpy(buffer.data(), body_.data() + bodyOffset_, n);
      bodyOffset_ += n;
      return n;
    }
    if (result_) {
      if (*result_ != CURLE_OK) return base::Error(failureReason(*result_));
      return std::size_t(0);
    }
    if (paused_) {
      paused_ = false;
      curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
      continue;
    }
    HALVIRVPN_TRY(drive(
        ctx, [this] { return bufferedBytes() > 0; }, nullptr, "client timeout exceeded while reading body"));
  }
}

std::optional<std::string> Transfer::header(std::string_view name) const {
  for (const auto& h : headers_)
    if (base::equalsIgnoringAsciiCase(h.name, name)) return h.value;
  return std::nullopt;
}

std::optional<std::string> Transfer::redirectTarget() const {
  char* target = nullptr;
  if (curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &target) != CURLE_OK || target == nullptr)
    return std::nullopt;
  return std::string(target);
}

std::string Transfer::failureReason(CURLcode code) const {
  long osError = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_OS_ERRNO, &osError);
  std::string detail = errorText_[0] != '\0' ? errorText_.data() : curl_easy_strerror(code);
  // The library's TLS errors begin with the TLS library's name and version.
  if (auto colon = detail.find(": "); detail.starts_with("OpenSSL/") && colon != std::string::npos)
    detail.erase(0, colon + 2);
  detail = base::lowerFirstWord(detail);
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return osError != 0 ? platform::socketErrorText(osError) : detail;
    case CURLE_COULDNT_RESOLVE_HOST: return "no such host";
    case CURLE_COULDNT_RESOLVE_PROXY: return "proxy host not found";
    case CURLE_OPERATION_TIMEDOUT: return std::string(kClientTimeout);
    case CURLE_GOT_NOTHING: return "server closed the connection without a reply";
    case CURLE_PARTIAL_FILE: return "unexpected end of body";
    case CURLE_PEER_FAILED_VERIFICATION: return "tls: " + detail;
    case CURLE_SSL_CONNECT_ERROR: return "tls handshake failed: " + detail;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return osError != 0 ? platform::socketErrorText(osError) : detail;
    default: return detail;
  }
}

}  // namespace halvirvpn::http
