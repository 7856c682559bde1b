/*
 * Negotiates a SOCKS5 connection in fixed order: greeting, method selection, request, opening the
 * destination, reply. One StreamInput serves both reads, so bytes that come early stay available
 * for the next step, and whatever is left travels on in Established.
 */
#include "localproxy/handshake.h"

#include <span>

#include "localproxy/stream_input.h"
#include "proxy/socks5.h"

namespace halvirvpn::localproxy {
namespace {

bool send(base::StreamConnection& client, std::span<const std::byte> bytes) { return client.write(bytes).ok(); }

}  // namespace

Socks5Outcome socks5Handshake(base::StreamConnection& client, const Opener& open) {
  namespace socks5 = proxy::socks5;
  StreamInput input(client);
  socks5::GreetingReader greetingReader;
  const auto greeting = input.read(greetingReader);
  // Another protocol gets no answer at all.
  const auto* method = greeting ? std::get_if<proxy::Done<socks5::Method>>(&*greeting) : nullptr;
  if (method == nullptr) return {};
  if (!send(client, socks5::encodeMethodSelection(method->value))) return {};
  // The selection has already gone out, so a client that offered no usable method learns this
  // before the connection ends.
  if (method->value != socks5::Method::NoAuthentication) return {};

  socks5::RequestReader requestReader;
  const auto request = input.read(requestReader);
  if (!request) return {};
  if (const auto* failed = std::get_if<proxy::Failed<socks5::Reply>>(&*request)) {
    send(client, socks5::encodeReply(failed->answer));
    return {};
  }
  const auto& wanted = std::get<proxy::Done<socks5::Request>>(*request).value;
  // The caller sends this reply, as it must name the endpoint the association binds.
  if (wanted.command == socks5::Command::UdpAssociate) return UdpAssociateRequest{};
  auto opened = open(wanted.destination);
  if (const auto* failure = std::get_if<OpenFailure>(&opened)) {
    send(client, socks5::encodeReply(socksReply(*failure)));
    return {};
  }
  auto upstream = std::move(std::get<std::unique_ptr<base::StreamConnection>>(opened));
  // Success waits for the upstream because the reply carries its local endpoint.
  if (!send(client, socks5::encodeReply(socks5::Reply::Succeeded, upstream->localEndpoint()))) return {};
  return Established{std::move(upstream), input.take()};
}

}  // namespace halvirvpn::localproxy
