// The node agent's calls to the control service, made with the node's own
// agent credential: the peer table and the traffic reports.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/secret_memory.h"

namespace halvirvpn::nodehost {

inline constexpr std::chrono::seconds kAgentRequestTimeout{10};
inline constexpr std::size_t kMaxAgentReplyBytes = 1 << 20;

// What one call came to: the reply's HTTP status (0 when no reply arrived),
// kept beside a failure so the caller can act on 401, 403 and 409.
struct AgentOutcome {
  int status = 0;
  base::Status result;
};

// Reads a 2xx reply into the caller's record; false when the JSON does not
// fit it (a member of the wrong type). Members the record lacks are ignored.
using AgentReplyReader = std::function<bool(const base::SecretJson&)>;

// `path` begins with "/". Without a reader a 2xx reply's body is not read.
AgentOutcome agentAPIRequest(const base::ContextPtr& ctx, std::string_view controlURL, std::string_view agentToken,
                             std::string_view method, std::string_view path,
                             const std::optional<base::json::Json>& body, const AgentReplyReader& readReply);

}  // namespace halvirvpn::nodehost
