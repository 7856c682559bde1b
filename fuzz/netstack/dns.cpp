// DNS replies as the stub resolver reads them.
//
// Input: a length byte, that many bytes of the name asked for, and then the
// reply; the query id is the reply's own, so that the parser gets past it.
// The resolver's own query is never taken for an answer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "netstack/dns.h"
#include "netstack/wire/bytes.h"

using namespace halvirvpn::netstack;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t nameLength = std::min<std::size_t>(data[0], size - 1);
  const std::string_view name(reinterpret_cast<const char*>(data) + 1, nameLength);
  const auto reply = std::as_bytes(std::span(data, size)).subspan(1 + nameLength);
  const std::uint16_t id = reply.size() >= 2 ? wire::load16(reply.data()) : 0;

  (void)dns::parseReply(reply, id, name);
  if (auto query = dns::encodeQuery(id, name); query && dns::parseReply(*query, id, name)) __builtin_trap();
  return 0;
}
