#include "localproxy/handshake.h"

#include <array>
#include <span>
#include <string_view>

namespace halvirvpn::localproxy {
namespace {

constexpr std::size_t kReadBytes = 4096;
constexpr std::string_view kTunnelEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

// The client's bytes not yet given to a reader.
class ClientInput {
 public:
  explicit ClientInput(base::StreamConnection& client) : client_(client) {}

  // Feeds the reader until it is done or has failed; nullopt once the
  // client has gone (end of stream, an error, the deadline). After Done,
  // what followed the message stays here.
  template <typename Reader>
  auto read(Reader& reader) -> std::optional<decltype(reader.feed(std::span<const std::byte>()))> {
    for (;;) {
      if (!pending_.empty()) {
        auto step = reader.feed(pending_);
        if (std::holds_alternative<proxy::NeedMore>(step)) {
          pending_.clear();
        } else {
          std::visit(
              [this](const auto& s) {
                if constexpr (requires { s.consumed; }) pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(s.consumed));
              },
              step);
          return step;
        }
      }
      std::array<std::byte, kReadBytes> buffer;
      auto n = client_.read(buffer);
      if (!n || *n == 0) return std::nullopt;
      pending_.assign(buffer.begin(), buffer.begin() + std::ptrdiff_t(*n));
    }
  }

  std::vector<std::byte> take() { return std::move(pending_); }

 private:
  base::StreamConnection& client_;
  std::vector<std::byte> pending_;
};

bool send(base::StreamConnection& client, std::span<const std::byte> bytes) { return client.write(bytes).ok(); }
bool send(base::StreamConnection& client, std::string_view text) { return send(client, std::as_bytes(std::span(text))); }

}  // namespace

Socks5Outcome socks5Handshake(base::StreamConnection& client, const Opener& open) {
  namespace socks5 = proxy::socks5;
  ClientInput input(client);
  socks5::GreetingReader greetingReader;
  const auto greeting = input.read(greetingReader);
  // Another protocol gets no answer at all.
  const auto* method = greeting ? std::get_if<proxy::Done<socks5::Method>>(&*greeting) : nullptr;
  if (method == nullptr) return {};
  if (!send(client, socks5::encodeMethodSelection(method->value))) return {};
  if (method->value != socks5::Method::NoAuthentication) return {};

  socks5::RequestReader requestReader;
  const auto request = input.read(requestReader);
  if (!request) return {};
  if (const auto* failed = std::get_if<proxy::Failed<socks5::Reply>>(&*request)) {
    send(client, socks5::encodeReply(failed->answer));
    return {};
  }
  const auto& wanted = std::get<proxy::Done<socks5::Request>>(*request).value;
  if (wanted.command == socks5::Command::UdpAssociate) return UdpAssociateRequest{};
  auto opened = open(wanted.destination);
  if (const auto* failure = std::get_if<OpenFailure>(&opened)) {
    send(client, socks5::encodeReply(socksReply(*failure)));
    return {};
  }
  auto upstream = std::move(std::get<std::unique_ptr<base::StreamConnection>>(opened));
  if (!send(client, socks5::encodeReply(socks5::Reply::Succeeded, upstream->localEndpoint()))) return {};
  return Established{std::move(upstream), input.take()};
}

std::optional<Established> httpHandshake(base::StreamConnection& client, const Opener& open) {
  namespace http = proxy::http;
  ClientInput input(client);
  http::RequestReader reader;
  const auto step = input.read(reader);
  if (!step) return std::nullopt;
  if (const auto* failed = std::get_if<proxy::Failed<http::Status>>(&*step)) {
    send(client, http::encodeStatusResponse(failed->answer));
    return std::nullopt;
  }
  const auto& request = std::get<proxy::Done<http::Request>>(*step).value;
  auto opened = open(request.destination);
  if (const auto* failure = std::get_if<OpenFailure>(&opened)) {
    send(client, http::encodeStatusResponse(httpStatus(*failure)));
    return std::nullopt;
  }
  Established established{std::move(std::get<std::unique_ptr<base::StreamConnection>>(opened)), {}};
  if (request.tunnel) {
    if (!send(client, kTunnelEstablished)) return std::nullopt;
  } else {
    const std::string head = http::encodeUpstreamHead(request);
    const auto headBytes = std::as_bytes(std::span(head));
    established.ahead.assign(headBytes.begin(), headBytes.end());
  }
  const auto body = input.take();
  established.ahead.insert(established.ahead.end(), body.begin(), body.end());
  return established;
}

}  // namespace halvirvpn::localproxy
