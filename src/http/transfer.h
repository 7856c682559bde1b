// One HTTP request and its reply on libcurl, driven step by step: the caller
// decides when the library may run, so the body is pulled through a small
// window and never piles up in memory.
#pragma once

#include <curl/curl.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/secret_memory.h"
#include "http/client.h"
#include "http/dial.h"

namespace halvirvpn::http {

// A multi handle: the event loop of the library, and the cache that keeps
// connections for reuse between transfers.
class CurlMulti {
 public:
  CurlMulti();
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  CURLM* get() const { return multi_; }
  // Lets the library work without waiting, and notes transfers that ended.
  base::Status perform();
  // Waits up to `timeout` for socket activity.
  void poll(std::chrono::milliseconds timeout);
  // The outcome of a transfer that has ended, taken once.
  std::optional<CURLcode> takeResult(CURL* easy);

 private:
  CURLM* multi_;
  std::map<CURL*, CURLcode> finished_;
};

// How one request is carried.
struct TransferRoute {
  std::optional<std::string> proxy;     // none: direct
  std::unique_ptr<DialRelay> relay;     // set: the connection made by the dial hook
  bool reuseConnection = false;
};

// Limits of the phase before the reply's header: each gives its own reason.
struct HeaderLimits {
  std::optional<std::chrono::milliseconds> tlsHandshake;
  std::optional<std::chrono::milliseconds> responseHeader;
};

class Transfer {
 public:
  // Errors carry the bare reason; the client puts the request in front.
  static base::Result<std::unique_ptr<Transfer>> start(std::shared_ptr<CurlMulti> multi, const Request& request,
                                                       TransferRoute route, base::Clock::time_point exchangeDeadline);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Runs until the final reply's header has arrived.
  base::Status awaitHeader(const base::ContextPtr& ctx, const HeaderLimits& limits);
  base::Result<std::size_t> read(const base::ContextPtr& ctx, std::span<std::byte> buffer);

  int status() const { return status_; }
  const std::vector<Header>& headers() const { return headers_; }
  std::optional<std::string> header(std::string_view name) const;
  // The absolute target of a redirect reply's Location, when there is one.
  std::optional<std::string> redirectTarget() const;

 private:
  Transfer(std::shared_ptr<CurlMulti> multi, TransferRoute route, base::Clock::time_point exchangeDeadline);
  base::Status configure(const Request& request);
  // Lets the library run until `ready` holds or the transfer ends, within
  // the context and the exchange's time limit.
  template <typename Ready>
  base::Status drive(const base::ContextPtr& ctx, Ready ready, const HeaderLimits* limits,
                     std::string_view timeoutReason);
  base::Status checkHeaderLimits(const HeaderLimits& limits, base::Clock::time_point now);
  std::string failureReason(CURLcode code) const;
  std::size_t bufferedBytes() const { return body_.size() - bodyOffset_; }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);
  static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);

  struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
  };
  struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };

  std::shared_ptr<CurlMulti> multi_;
  TransferRoute route_;
  const base::Clock::time_point exchangeDeadline_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<curl_slist, ListDeleter> requestHeaders_, connectTo_;
  // Bodies carry passwords and tokens both ways: their memory wipes itself.
  base::SecretString requestBody_;
  bool attached_ = false;
  std::array<char, CURL_ERROR_SIZE> errorText_{};

  std::optional<CURLcode> result_;  // set once the transfer has ended
  int status_ = 0;
  bool headerDone_ = false;
  std::vector<Header> headers_;
  std::vector<std::byte, base::WipingAllocator<std::byte>> body_;
  std::size_t bodyOffset_ = 0;
  bool paused_ = false;

  base::Clock::time_point startedAt_;
  std::optional<base::Clock::time_point> connectedAt_, requestSentAt_;
};

}  // namespace halvirvpn::http
