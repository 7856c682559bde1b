/*
 * Translates between configuration text and the update and status structs. Parsing depends on one
 * piece of state, the current peer: lines before the first public_key set the device, and later
 * lines set the peer opened last. The first bad line ends parsing with an error and the partial
 * update is dropped. Formatting writes in the same order, device lines first and then each peer
 * after its public_key.
 */
#include "wireguard/config.h"

#include <limits>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/secret_memory.h"
#include "base/text.h"

namespace halvirvpn::wireguard {
namespace {

// Key text is secret: errors name the key, never the value.
std::optional<std::array<std::uint8_t, kKeySize>> parseHexKey(std::string_view text) {
  // The exact length keeps out[i / 2] in range and rules out half a byte at the end.
  if (text.size() != 2 * kKeySize) return std::nullopt;
  std::array<std::uint8_t, kKeySize> out{};
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    int nibble = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (nibble < 0) {
      // The digits decoded so far may be part of a private key, so they are wiped before the
      // buffer is given up.
      wipe(out.data(), out.size());
      return std::nullopt;
    }
    // Two digits make a byte, high one first: for "a7" the byte is 0x0a, then 0x0a << 4 | 7 =
    // 0xa7.
    out[i / 2] = static_cast<std::uint8_t>(out[i / 2] << 4 | nibble);
  }
  return out;
}

base::Result<Key> parseSecretKey(std::string_view key, std::string_view value) {
  auto bytes = parseHexKey(value);
  if (!bytes) return base::errorf("invalid {} value", key);
  Key out;
  out.bytes = *bytes;
  // The key has been copied to `out`; without the wipe these bytes would stay behind on the stack.
  wipe(bytes->data(), bytes->size());
  return out;
}

// A decimal number as the text writes it: no leading zeros.
template <typename Int>
std::optional<Int> parseCanonicalDecimal(std::string_view text) {
  // A lone "0" passes, "051820" does not.
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  return base::parseDecimal<Int>(text);
}

}  // namespace

base::Result<ConfigUpdate> parseConfig(std::string_view text) {
  ConfigUpdate update;
  // Points into update.peers, whose elements may move when a peer is added, so it is set again at
  // each addition and must not be kept across one.
  PeerUpdate* peer = nullptr;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    // The last line needs its line feed too, so text cut off within a line is refused instead of
    // being read as a shorter value, such as port 518 from 51820.
    if (newline == std::string_view::npos) return base::makeError("configuration line without line feed");
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline + 1);
    if (line.empty()) break;  // a blank line ends the text
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return base::makeError("configuration line without '='");
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    auto invalid = [&] { return base::errorf("invalid {} value", key); };
    // "false" is refused like any other text; leaving the line out is how a flag stays unset.
    auto isTrue = [&] { return value == "true"; };

    if (key == "public_key") {
      auto bytes = parseHexKey(value);
      if (!bytes) return invalid();
      // A public key listed twice gives two entries in text order; they are not merged here.
      peer = &update.peers.emplace_back();
      peer->publicKey = *bytes;
    } else if (!peer) {
      // Device keys are recognised only here, so a listen_port after the first public_key ends in
      // the unknown key error.
      if (key == "private_key") {
        auto parsed = parseSecretKey(key, value);
        if (!parsed) return parsed.error();
        update.privateKey = *parsed;
      } else if (key == "listen_port") {
        auto port = parseCanonicalDecimal<std::uint16_t>(value);
        if (!port) return invalid();
        update.listenPort = *port;
      } else if (key == "fwmark") {
        auto mark = parseCanonicalDecimal<std::uint32_t>(value);
        if (!mark) return invalid();
        update.fwmark = *mark;
      } else if (key == "replace_peers") {
        if (!isTrue()) return invalid();
        update.replacePeers = true;
      } else {
        return base::errorf("unknown configuration key {}", key);
      }
    } else if (key == "preshared_key") {
      auto parsed = parseSecretKey(key, value);
      if (!parsed) return parsed.error();
      peer->presharedKey = *parsed;
    } else if (key == "endpoint") {
      auto endpoint = base::Ipv4Endpoint::parse(value);
      if (!endpoint) return invalid();
      peer->endpoint = *endpoint;
    } else if (key == "allowed_ip") {
      auto prefix = IpPrefix::parse(value);
      if (!prefix) return invalid();
      // Prefixes add up over repeated lines, while a repeated single value such as endpoint keeps
      // the last one.
      peer->allowedIps.push_back(*prefix);
    } else if (key == "replace_allowed_ips") {
      if (!isTrue()) return invalid();
      peer->replaceAllowedIps = true;
    } else if (key == "persistent_keepalive_interval") {
      auto seconds = parseCanonicalDecimal<std::uint16_t>(value);
      if (!seconds) return invalid();
      peer->persistentKeepalive = std::chrono::seconds(*seconds);
    } else if (key == "remove") {
      if (!isTrue()) return invalid();
      peer->remove = true;
    } else if (key == "update_only") {
      if (!isTrue()) return invalid();
      peer->updateOnly = true;
    } else if (key == "protocol_version") {
      // Checked but not stored, as just one value can pass.
      if (value != "1") return invalid();
    } else {
      return base::errorf("unknown configuration key {}", key);
    }
  }
  return update;
}

std::string formatConfig(const DeviceStatus& status) {
  // The text carries the private and preshared keys: it grows in wiping
  // memory and takes the keys' hex without temporaries, so the only copy left
  // is the result, which the caller wipes.
  base::SecretString out;
  auto line = [&out](std::string_view key, const auto& value) { fmt::format_to(std::back_inserter(out), "{}={}\n", key, value); };
  auto keyLine = [&out](std::string_view key, Bytes bytes) {
    (out += key) += '=';
    base::appendHex(out, std::as_bytes(bytes));
    out += '\n';
  };
  if (status.privateKey) keyLine("private_key", *status.privateKey);
  line("listen_port", status.listenPort);
  // A mark of 0 is left out, the same as one that was never set.
  if (status.fwmark) line("fwmark", status.fwmark);
  for (const PeerStatus& peer : status.peers) {
    // Must be the first line of each peer, because a reader assigns the lines after it to that
    // peer.
    keyLine("public_key", peer.publicKey);
    keyLine("preshared_key", peer.presharedKey);
    line("protocol_version", 1);
    if (peer.endpoint) line("endpoint", peer.endpoint->toString());
    // A peer without a handshake reports 0 for both the seconds and the nanoseconds.
    const auto sinceEpoch = peer.lastHandshake ? peer.lastHandshake->time_since_epoch() : std::chrono::nanoseconds(0);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
    line("last_handshake_time_sec", seconds.count());
    // Only the remainder below one second: a time of 1.5 s after the epoch gives sec 1 and nsec
    // 500000000.
    line("last_handshake_time_nsec", std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds).count());
    line("tx_bytes", peer.txBytes);
    line("rx_bytes", peer.rxBytes);
    line("persistent_keepalive_interval", peer.persistentKeepalive.count());
    for (const IpPrefix& prefix : peer.allowedIps) line("allowed_ip", prefix.toString());
  }
  return std::string(out.data(), out.size());
}

}  // namespace halvirvpn::wireguard
