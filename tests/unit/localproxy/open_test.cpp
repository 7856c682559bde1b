/*
 * Checks how a failed open is classified and reported, and which destinations are refused before a
 * dial. The first test maps dial errors to an OpenFailure and then to a SOCKS reply and an HTTP
 * status. The second runs openThroughTunnel against a dialer that answers from tables and logs its
 * calls, so the test can tell a refusal made up front from a dial that failed.
 */
#include "localproxy/open.h"

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace halvirvpn::localproxy {
namespace {

using base::Ipv4Address;
using proxy::Destination;
using Reply = proxy::socks5::Reply;
using Status = proxy::http::Status;

TEST(OpenFailure, EachFailureHasItsReplyAndStatus) {
  struct Case {
    base::Error dialError;
    OpenFailure failure;
    Reply reply;
    Status status;
  };
  // A reset counts as a refusal, and both kinds of timeout share one failure. Errors with no class
  // of their own, cancellation included, fall to Failed.
  const Case cases[] = {
      {base::refusedError(), OpenFailure::Refused, Reply::ConnectionRefused, Status::BadGateway},
      {base::resetError(), OpenFailure::Refused, Reply::ConnectionRefused, Status::BadGateway},
      {base::timeoutError(), OpenFailure::TimedOut, Reply::TtlExpired, Status::GatewayTimeout},
      {base::connectionTimedOutError(), OpenFailure::TimedOut, Reply::TtlExpired, Status::GatewayTimeout},
      {base::canceledError(), OpenFailure::Failed, Reply::GeneralFailure, Status::BadGateway},
      {base::makeError("no route"), OpenFailure::Failed, Reply::GeneralFailure, Status::BadGateway},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureOf(c.dialError), c.failure) << c.dialError.message();
    // The reply and the status are derived from the failure alone, so both protocols report the
    // same cause.
    EXPECT_EQ(socksReply(c.failure), c.reply) << c.dialError.message();
    EXPECT_EQ(httpStatus(c.failure), c.status) << c.dialError.message();
  }
  // Failures found before any dial.
  EXPECT_EQ(socksReply(OpenFailure::TunnelDown), Reply::NetworkUnreachable);
  EXPECT_EQ(httpStatus(OpenFailure::TunnelDown), Status::ServiceUnavailable);
  EXPECT_EQ(socksReply(OpenFailure::NotAllowed), Reply::NotAllowed);
  EXPECT_EQ(httpStatus(OpenFailure::NotAllowed), Status::Forbidden);
  EXPECT_EQ(socksReply(OpenFailure::HostUnknown), Reply::HostUnreachable);
}

// The tunnel's side as the opener sees it: names it knows, and the outcome
// of a dial to each address.
class TableDialer final : public engine::Dialer {
 public:
  // A name missing here fails to resolve.
  std::map<std::string, std::vector<Ipv4Address>> names;
  // Keyed by the address as text without the port; an address not listed is refused.
  std::map<std::string, base::Error> failingDials;
  // Calls in order, logged before the outcome is looked up, so failed attempts are there too.
  std::vector<std::string> dialed, resolved;

  base::Result<std::unique_ptr<base::StreamConnection>> dial(const base::ContextPtr&, std::string_view,
                                                             std::string_view host, std::uint16_t port) override {
    dialed.push_back(fmt::format("{}:{}", host, port));
    const auto failing = failingDials.find(std::string(host));
    // No dial succeeds, so an open that gets this far still ends in a failure the test can read.
    return failing != failingDials.end() ? failing->second : base::refusedError();
  }
  base::Result<std::vector<Ipv4Address>> resolve(const base::ContextPtr&, std::string_view name) override {
    resolved.emplace_back(name);
    const auto found = names.find(std::string(name));
    if (found == names.end()) return base::errorf("lookup {}: no such host", name);
    return found->second;
  }
  base::Result<std::unique_ptr<base::DatagramConnection>> dialUdp(base::Ipv4Endpoint) override {
    return base::makeError("streams only");
  }
};

// Expects the open to fail and returns the reason; std::get would throw if a connection came back.
OpenFailure failureOpening(TableDialer& dialer, Destination destination) {
  auto opened = openThroughTunnel(base::Context::background(), dialer, destination);
  EXPECT_TRUE(std::holds_alternative<OpenFailure>(opened));
  return std::get<OpenFailure>(opened);
}

TEST(OpenThroughTunnel, RefusesWhatTheNodeWouldWithoutDialing) {
  TableDialer dialer;
  dialer.names = {{"intranet.test", {Ipv4Address(10, 1, 2, 3)}},
                  {"mixed.test", {Ipv4Address(192, 168, 1, 1), Ipv4Address(240, 0, 2, 2)}}};
  dialer.failingDials = {{"240.0.2.2", base::timeoutError()}};

  EXPECT_EQ(failureOpening(dialer, {Ipv4Address(127, 0, 0, 1), 80}), OpenFailure::NotAllowed);
  // The address alone would be acceptable; port 0 is what gets it refused.
  EXPECT_EQ(failureOpening(dialer, {Ipv4Address(240, 0, 2, 2), 0}), OpenFailure::NotAllowed);
  // The name does resolve, but to a private address only, so it is NotAllowed and not HostUnknown.
  EXPECT_EQ(failureOpening(dialer, {std::string("intranet.test"), 80}), OpenFailure::NotAllowed);
  EXPECT_EQ(failureOpening(dialer, {std::string("nowhere.test"), 80}), OpenFailure::HostUnknown);
  EXPECT_TRUE(dialer.dialed.empty());
  // A name is resolved through the tunnel, and its first public address dialed.
  EXPECT_EQ(failureOpening(dialer, {std::string("mixed.test"), 443}), OpenFailure::TimedOut);
  EXPECT_EQ(dialer.dialed, std::vector<std::string>{"240.0.2.2:443"});
  // The two literal addresses caused no lookup, and each name was looked up once.
  EXPECT_EQ(dialer.resolved, (std::vector<std::string>{"intranet.test", "nowhere.test", "mixed.test"}));
}

}  // namespace
}  // namespace halvirvpn::localproxy
