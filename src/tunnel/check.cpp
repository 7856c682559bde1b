/*
 * Checks a node end to end: the configuration is validated, an in-process tunnel is opened, and a
 * probe through it reports the address an echo service saw. Validation comes first because it
 * fills in the defaults that the tunnel and the probe read. ClientTunnel::open in turn calls back
 * here for the engine's settings text, in which the keys stand as hex instead of base64.
 */
#include "tunnel/check.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/address.h"
#include "base/codec.h"
#include "base/json.h"
#include "tunnel/client_tunnel.h"
#include "tunnel/keys.h"
#include "tunnel/probe.h"

namespace halvirvpn::tunnel {
namespace {

using namespace std::chrono_literals;

constexpr auto kCheckTimeout = 12s;

// Text that holds key material, wiped when it goes.
struct SecretText {
  std::string text;

  SecretText() = default;
  explicit SecretText(std::string t) : text(std::move(t)) {}
  SecretText(SecretText&&) = default;
  SecretText& operator=(SecretText&&) = default;
  ~SecretText() { base::secureZero(text); }
};

// Decodes a key and writes it as lower-case hex; the decoded bytes are wiped.
base::Result<SecretText> keyHex(base::Result<Key> (*decode)(std::string_view), std::string_view keyText) {
  auto key = decode(keyText);
  if (!key.ok()) return key.error();
  SecretText hex(base::hexEncode(*key));
  base::secureZero(*key);
  return hex;
}

}  // namespace

std::string encodeCheckResult(const CheckResult& result) {
  return base::json::encode(base::json::OrderedJson{{"ok", result.OK}, {"egress_ip", result.EgressIP}});
}

base::Result<std::string> buildClientIPC(const Config& config, std::chrono::seconds keepalive) {
  auto privateKey = keyHex(decodeWireGuardKey, config.PrivateKey);
  HALVIRVPN_TRY(privateKey);
  auto publicKey = keyHex(decodeWireGuardKey, config.ServerPublicKey);
  HALVIRVPN_TRY(publicKey);
  // Stays empty without a preshared key, so the final format adds nothing for it.
  SecretText presharedLine;
  if (!config.PresharedKey.empty()) {
    auto presharedKey = keyHex(decodePresharedKey, config.PresharedKey);
    HALVIRVPN_TRY(presharedKey);
    presharedLine.text = fmt::format("preshared_key={}\n", presharedKey->text);
  }
  // 25 seconds gives "persistent_keepalive_interval=25" on its own line; zero leaves the line out.
  const std::string keepaliveLine =
      keepalive.count() > 0 ? fmt::format("persistent_keepalive_interval={}\n", keepalive.count()) : "";
  // Order matters: public_key opens the peer's section, and the lines after it apply to that peer.
  // The result holds the private key, so the caller must wipe it.
  return fmt::format("private_key={}\nreplace_peers=true\npublic_key={}\n{}endpoint={}\n{}allowed_ip=0.0.0.0/0\n",
                     privateKey->text, publicKey->text, presharedLine.text, config.Endpoint, keepaliveLine);
}

base::Result<CheckResult> runCheck(const base::ContextPtr& ctx, Config config) {
  HALVIRVPN_TRY(validateConfig(config));

  // One deadline for everything from here on, tunnel setup included.
  const auto checkCtx = base::Context::withTimeout(ctx, kCheckTimeout);
  // A context that has already ended stops here, before any tunnel is built.
  if (checkCtx->done()) return base::makeError("check canceled");

  // open() takes no context, so the time it uses comes off what the probe has left of the 12
  // seconds.
  auto tunnel = ClientTunnel::open(config, std::chrono::seconds(0));
  if (!tunnel.ok()) return tunnel.error();

  auto egress = probe(checkCtx, (*tunnel)->dialer(), config.ProbeURL);
  if (!egress.ok()) return egress.error();
  return CheckResult{.OK = true, .EgressIP = egress->toString()};
}

}  // namespace halvirvpn::tunnel
