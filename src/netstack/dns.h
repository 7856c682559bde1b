// A stub resolver for IPv4 addresses (DNS A records, RFC 1035) that asks one
// server over UDP through the stack.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/address.h"
#include "base/context.h"
#include "base/error.h"

namespace halvirvpn::netstack {

class Stack;

namespace dns {

inline constexpr std::uint16_t kPort = 53;

// A recursive query for the A records of `name` (a trailing dot is allowed).
base::Result<std::vector<std::byte>> encodeQuery(std::uint16_t id, std::string_view name);

// What a reply says.
struct Answer {
  enum class Kind { Addresses, NoSuchHost, ServerFailure } kind = Kind::Addresses;
  std::vector<base::Ipv4Address> addresses;
};
// The answer in `reply` to the query `id` for the A records of `name`, or
// nullopt when the reply is not an answer to that query (wrong id, another
// question, malformed): the caller keeps waiting. Only addresses of `name`,
// or of an alias target this answer leads to from it, count; names compare
// without regard to ASCII letter case.
std::optional<Answer> parseReply(std::span<const std::byte> reply, std::uint16_t id, std::string_view name);

// The IPv4 addresses of `name`, asking `server` and retrying within the
// context's deadline.
base::Result<std::vector<base::Ipv4Address>> resolve(const base::ContextPtr& ctx, Stack& stack,
                                                     base::Ipv4Address server, std::string_view name);

}  // namespace dns
}  // namespace halvirvpn::netstack
