/*
 * Turns a requested destination into an open stream, or into the failure the client is told.
 * openThroughTunnel first has resolveDestination choose an IPv4 endpoint that passes forwardable,
 * then dials it; dial errors are reduced by failureOf, and socksReply and httpStatus translate the
 * shared failure into each protocol's answer.
 */
#include "localproxy/open.h"

#include <algorithm>
#include <string>

namespace halvirvpn::localproxy {
namespace {

bool forwardable(base::Ipv4Address address, std::uint16_t port) {
  return port != 0 && base::isPublicInternetIPv4(base::IpAddress{.isV4 = true, .v4 = address});
}

}  // namespace

std::variant<base::Ipv4Endpoint, OpenFailure> resolveDestination(const base::ContextPtr& ctx, engine::Dialer& dialer,
                                                                 const proxy::Destination& destination) {
  if (const auto* literal = std::get_if<base::Ipv4Address>(&destination.host)) {
    if (!forwardable(*literal, destination.port)) return OpenFailure::NotAllowed;
    return base::Ipv4Endpoint{*literal, destination.port};
  }
  auto addresses = dialer.resolve(ctx, std::get<std::string>(destination.host));
  // A context that has ended explains the missing addresses better than the name does, so it is
  // reported as a timeout.
  if (!addresses) return ctx->done() ? OpenFailure::TimedOut : OpenFailure::HostUnknown;
  // The first the node would forward to; a name of a private address is
  // refused as that address is.
  const auto usable = std::find_if(addresses->begin(), addresses->end(),
                                   [&](base::Ipv4Address a) { return forwardable(a, destination.port); });
  if (usable == addresses->end()) return OpenFailure::NotAllowed;
  return base::Ipv4Endpoint{*usable, destination.port};
}

Opened openThroughTunnel(const base::ContextPtr& ctx, engine::Dialer& dialer, const proxy::Destination& destination) {
  const auto resolved = resolveDestination(ctx, dialer, destination);
  if (const auto* failure = std::get_if<OpenFailure>(&resolved)) return *failure;
  const auto remote = std::get<base::Ipv4Endpoint>(resolved);
  // The address goes as text, so the name is not looked up again and the endpoint dialled is the
  // one checked. Only the first usable address is tried, with whatever time resolving left in the
  // context.
  auto stream = dialer.dial(ctx, "tcp4", remote.address.toString(), remote.port);
  if (!stream) return failureOf(stream.error());
  return std::move(*stream);
}

OpenFailure failureOf(const base::Error& dialError) {
  switch (dialError.kind()) {
    case base::Error::Kind::Refused:
    case base::Error::Kind::Reset: return OpenFailure::Refused;
    case base::Error::Kind::TimedOut: return OpenFailure::TimedOut;
    default: return OpenFailure::Failed;
  }
}

proxy::socks5::Reply socksReply(OpenFailure failure) {
  using proxy::socks5::Reply;
  switch (failure) {
    // The opener reports this one itself, before any resolving or dialling.
    case OpenFailure::TunnelDown: return Reply::NetworkUnreachable;
    case OpenFailure::NotAllowed: return Reply::NotAllowed;
    case OpenFailure::HostUnknown: return Reply::HostUnreachable;
    case OpenFailure::Refused: return Reply::ConnectionRefused;
    // SOCKS5 has no reply for a timeout; this is the nearest.
    case OpenFailure::TimedOut: return Reply::TtlExpired;
    case OpenFailure::Failed: return Reply::GeneralFailure;
  }
  // Reached only by a value outside the enumerators, since each has its case.
  return Reply::GeneralFailure;
}

proxy::http::Status httpStatus(OpenFailure failure) {
  using proxy::http::Status;
  switch (failure) {
    case OpenFailure::TunnelDown: return Status::ServiceUnavailable;
    case OpenFailure::NotAllowed: return Status::Forbidden;
    case OpenFailure::TimedOut: return Status::GatewayTimeout;
    // HTTP clients get 502 for all three, which socksReply keeps apart.
    case OpenFailure::HostUnknown:
    case OpenFailure::Refused:
    case OpenFailure::Failed: return Status::BadGateway;
  }
  return Status::BadGateway;
}

}  // namespace halvirvpn::localproxy
