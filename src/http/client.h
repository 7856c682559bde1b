// The one HTTP(S) client of the program, on libcurl. Every caller builds a
// Client with the rules of its own exchange (time limits, redirects, proxy or
// dial hook) and sends requests through it.
//
// Threads: a request runs on the caller's thread, which drives the library
// step by step; nothing runs between calls. A client with a dial hook starts
// a relay (relay/relay.h: its watcher thread and one worker) at its first
// dial, which carries every dialled connection to and from the library's
// socket (http/dial.h). The client and its transfers share it: each transfer
// ends its own flow as it ends, and the last of them to go stops the relay
// and joins its threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/connection.h"
#include "base/context.h"
#include "base/error.h"

namespace halvirvpn::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;  // sent as is; none means no body
};

// "Authorization: Bearer <token>", built without a temporary copy of the token.
Header bearerAuthorization(std::string_view token);

// Wipes the body and the header values, which may carry passwords and tokens.
void wipeSecrets(Request& request);

// Asked before a redirect would be followed, with the absolute target URL and
// the number of requests of this exchange sent so far. An error ends the
// exchange (its message becomes the reason in send()'s error); false hands
// the redirect reply itself to the caller.
using RedirectHook = std::function<base::Result<bool>(const std::string& target, int requestsSent)>;

// Makes the connection for host:port instead of the system; the client then
// resolves nothing and uses no proxy (the hook resolves names itself).
using DialHook = std::function<base::Result<std::unique_ptr<base::StreamConnection>>(
    const base::ContextPtr& ctx, const std::string& host, std::uint16_t port)>;

struct ClientOptions {
  // The whole exchange: connecting, TLS, every redirect, headers and body.
  std::chrono::milliseconds totalTimeout{std::chrono::seconds(12)};
  std::optional<std::chrono::milliseconds> tlsHandshakeTimeout;
  // From the end of the request until the reply header has arrived.
  std::optional<std::chrono::milliseconds> responseHeaderTimeout;
  RedirectHook redirect;  // unset: a redirect reply is returned as the reply
  DialHook dial;          // unset: direct connections, proxies from the environment
  bool reuseConnections = false;  // keep connections between requests of this client
};

class Reply;

// TLS 1.2 or later with the system's roots (OpenSSL defaults, SSL_CERT_FILE /
// SSL_CERT_DIR), HTTP/1.1, proxies from HTTPS_PROXY / HTTP_PROXY / NO_PROXY
// (also lower case; loopback never proxied) unless a dial hook is set.
class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and returns once the final reply's header has arrived;
  // the body is then read from the Reply. Errors read
  // `<Method> "<url>": <reason>` with the method as Get, Post, Put... The
  // context's cancellation or deadline aborts the exchange at any point.
  base::Result<std::unique_ptr<Reply>> send(const base::ContextPtr& ctx, const Request& request);

  void closeIdleConnections();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A reply whose header has arrived; the body streams through read(). The
// time limits of the exchange keep running while the body is read.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual int status() const = 0;
  virtual const std::string& url() const = 0;  // of the final reply
  // The first header of that name, compared without letter case.
  virtual std::optional<std::string> header(std::string_view name) const = 0;
  // The body length the server declared, when it did.
  virtual std::optional<std::uint64_t> contentLength() const = 0;
  // Reads the next body bytes; 0 at the end of the body.
  virtual base::Result<std::size_t> read(std::span<std::byte> buffer) = 0;
  // Reads until the end of the body or until `maxBytes` bytes are held,
  // whichever comes first (pass limit + 1 to detect an oversized body).
  base::Result<std::string> readUpTo(std::size_t maxBytes);
};

}  // namespace halvirvpn::http
