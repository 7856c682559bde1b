// A control-service reply as the account commands read it: checked as JSON,
// printed compacted (session, nodes, traffic, users, create-user,
// permissions), and searched for the login and node tokens.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "account/request.h"
#include "base/json.h"

using namespace halvirvpn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  auto parsed = base::json::parse(reply);
  if (!parsed && parsed.error().message().empty()) __builtin_trap();
  auto printed = base::json::compact(reply);
  // What parses prints; what prints is one line that parses to the same value
  // and prints unchanged.
  if (bool(parsed) != bool(printed)) __builtin_trap();
  if (printed) {
    if (printed->find('\n') != std::string::npos) __builtin_trap();
    auto again = base::json::parse(*printed);
    if (!again || *again != *parsed) __builtin_trap();
    auto twice = base::json::compact(*printed);
    if (!twice || *twice != *printed) __builtin_trap();
  }
  for (const char* key : {"token", "agent_token"}) {
    auto token = account::replyTextMember(reply, key);
    if (!token && token.error().message() != "invalid control service response") __builtin_trap();
  }
  return 0;
}
