// A small threaded HTTP/1.1 server on loopback for tests, plain or over TLS.
// A handler answers each request by writing raw bytes, so a test can script
// any status, header, body, delay, stall or broken reply. Every request is
// recorded.
#pragma once

#include <openssl/ssl.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_socket.h"

namespace halvirvpn::testing {

// An acceptor thread takes connections and gives each a worker thread, which parses requests one
// after another, records them and passes each to the handler with an exchange to answer on. Bytes
// read beyond one request stay buffered for the next, so a connection can carry several. One mutex
// guards the stop flag, the open sockets and the recorded requests. Shutdown sets the flag,
// unblocks whatever waits, then joins the acceptor before the workers.
struct HttpTestRequest {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (names compared in lower case).
  std::string header(std::string name) const {
    // Only the wanted name needs lowering, since readRequest() stores header names in lower case.
    for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    // An absent header reads the same as an empty one; hasHeader() tells them apart.
    return {};
  }
  bool hasHeader(const std::string& name) const {
    std::string lower = name;
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& h : headers)
      if (h.first == lower) return true;
    return false;
  }
};

class HttpTestServer;

// One accepted connection, with TLS on top when the server has a context.
struct HttpTestPeer {
  Socket socket = kNoSocket;
  SSL* ssl = nullptr;

  long send(const char* data, std::size_t size) {
    if (ssl != nullptr) return SSL_write(ssl, data, int(size));
    return sendSome(socket, data, size);
  }
  long recv(char* data, std::size_t size) {
    if (ssl != nullptr) return SSL_read(ssl, data, int(size));
    return receiveSome(socket, data, size);
  }
};

// The connection a handler answers on.
class HttpTestExchange {
 public:
  HttpTestExchange(HttpTestPeer& peer, HttpTestServer& server) : peer_(peer), server_(server) {}

  // Writes raw bytes; false once the client has gone.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      // One send may take only part of the bytes, so the loop goes on with the rest.
      long n = peer_.send(bytes.data(), bytes.size());
      if (n <= 0) return false;
      bytes.remove_prefix(std::size_t(n));
    }
    return true;
  }
  // A complete reply with Content-Length.
  bool respond(int status, std::string_view body = {}, std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
    for (const auto& [n, v] : headers) head += n + ": " + v + "\r\n";
    // Replies with these two statuses carry no body in HTTP, so they announce no length.
    if (status != 204 && status != 304) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += "\r\n";
    return write(head) && write(body);
  }
  // Blocks until the server shuts down: a peer that stops answering.
  void stall();
  // Ends the connection after this reply.
  void close() { closeAfter_ = true; }
  bool closeAfter() const { return closeAfter_; }

 private:
  HttpTestPeer& peer_;
  HttpTestServer& server_;
  bool closeAfter_ = false;
};

class HttpTestServer {
 public:
  using Handler = std::function<void(const HttpTestRequest&, HttpTestExchange&)>;

  // With `tls`, every connection speaks TLS with that server context.
  explicit HttpTestServer(Handler handler, SSL_CTX* tls = nullptr) : handler_(std::move(handler)), tls_(tls) {
    // OpenSSL writes to the socket itself, without MSG_NOSIGNAL; a client
    // that hangs up mid-handshake must not end the test process.
#ifdef SIGPIPE
    if (tls_ != nullptr) std::signal(SIGPIPE, SIG_IGN);
#endif
    // The port must be known before the acceptor starts and before url() is used.
    listener_ = listenTcp(64, port_);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~HttpTestServer() {
    {
      // Setting the flag and shutting the sockets down under one lock leaves no gap: acceptLoop()
      // has either listed a connection already, or sees the flag and closes it.
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (Socket s : openSockets_) shutdownBoth(s);
    }
    stopped_.notify_all();
    wakeAcceptor(port_);
    // Only the acceptor adds workers, so once it has ended the list can be walked without the
    // lock. Holding the lock here would deadlock, as each worker takes it to finish.
    acceptor_.join();
    for (auto& t : workers_) t.join();
    closeSocket(listener_);
  }

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
  }

  std::vector<HttpTestRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Counts connections as accepted, so one whose TLS handshake fails is included.
  int connections() const { return connections_; }

 private:
  friend class HttpTestExchange;

  void acceptLoop() {
    for (;;) {
      const Socket s = acceptConnection(listener_);
      if (s == kNoSocket) return;
      std::lock_guard lock(mu_);
      if (stopping_) {
        closeSocket(s);
        return;
      }
      ++connections_;
      openSockets_.push_back(s);
      workers_.emplace_back([this, s] { serve(s); });
    }
  }

  void serve(Socket s) {
    HttpTestPeer peer{s, nullptr};
    if (tls_ != nullptr) {
      peer.ssl = SSL_new(tls_);
      SSL_set_fd(peer.ssl, int(s));
    }
    // A plain connection has no SSL object and goes straight to its requests; a failed handshake
    // skips to the cleanup.
    if (peer.ssl == nullptr || SSL_accept(peer.ssl) == 1) answerRequests(peer);
    if (peer.ssl != nullptr) SSL_free(peer.ssl);
    std::lock_guard lock(mu_);
    // Delisting and closing share the lock because the system may reuse a closed socket's number,
    // and the destructor would then shut down a stranger's socket.
    std::erase(openSockets_, s);
    closeSocket(s);
  }

  void answerRequests(HttpTestPeer& peer) {
    std::string pending;
    for (;;) {
      HttpTestRequest request;
      if (!readRequest(peer, pending, request)) return;
      {
        std::lock_guard lock(mu_);
        // Recorded before the handler runs, so a test that has seen the reply also finds the
        // request.
        requests_.push_back(request);
      }
      HttpTestExchange exchange(peer, *this);
      handler_(request, exchange);
      if (exchange.closeAfter() || request.header("connection") == "close") return;
    }
  }

  static bool readMore(HttpTestPeer& peer, std::string& pending) {
    char chunk[16384];
    long n = peer.recv(chunk, sizeof chunk);
    if (n <= 0) return false;
    pending.append(chunk, std::size_t(n));
    return true;
  }

  static bool readRequest(HttpTestPeer& peer, std::string& pending, HttpTestRequest& request) {
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos)
      if (!readMore(peer, pending)) return false;
    std::string head = pending.substr(0, end);
    pending.erase(0, end + 4);

    std::size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    auto firstSpace = requestLine.find(' ');
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4,
    // "/a".
    auto secondSpace = requestLine.rfind(' ');
    request.method = requestLine.substr(0, firstSpace);
    request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    while (lineEnd != std::string::npos) {
      std::size_t start = lineEnd + 2;
      // The last header has no line break after it, as the head was cut before the blank line; the
      // search then gives npos and this pass is the last.
      lineEnd = head.find("\r\n", start);
      std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers.emplace_back(name, value);
    }
    // Without Content-Length the body is taken as empty; chunked bodies are not decoded.
    std::size_t length = request.hasHeader("content-length") ? std::stoul(request.header("content-length")) : 0;
    while (pending.size() < length)
      if (!readMore(peer, pending)) return false;
    request.body = pending.substr(0, length);
    // With a length of 5 and 8 bytes pending, 3 remain as the start of the next request.
    pending.erase(0, length);
    return true;
  }

  Handler handler_;
  SSL_CTX* tls_ = nullptr;
  Socket listener_ = kNoSocket;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<Socket> openSockets_;
  std::vector<std::thread> workers_;
  std::vector<HttpTestRequest> requests_;
  std::atomic<int> connections_ = 0;
};

// Defined down here because it needs the complete server class.
inline void HttpTestExchange::stall() {
  std::unique_lock lock(server_.mu_);
  // Waiting releases the lock, so other connections carry on; a shutdown that has already begun
  // returns at once.
  server_.stopped_.wait(lock, [&] { return server_.stopping_; });
}

}  // namespace halvirvpn::testing
