/*
 * Keeps the node's identity and settings in an encrypted local JSON record, and checks the
 * user-typed values that go into it. Saving builds the record in a fixed order, dumps it to text,
 * seals it and writes the file; loading opens the seal, parses the text and turns the record back
 * into a state, refusing unexpected members. Decrypted text is wiped as soon as it has been
 * parsed. The node ID, generation and location helpers serve registration.
 */
#include "nodehost/node_state.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "account/sealed_secret.h"
#include "base/codec.h"
#include "base/json.h"
#include "base/secret_memory.h"
#include "base/text.h"
#include "platform/files.h"

namespace halvirvpn::nodehost {
namespace {

constexpr std::size_t kMaxNodeIDLength = 64;

constexpr std::string_view kNodesFolder = "nodes";
constexpr std::string_view kConfigFolder = "HalvirVPN";
constexpr std::size_t kMaxStateBytes = 1 << 20;
constexpr std::size_t kGenerationRandomBytes = 16;
constexpr std::size_t kMaxRegionBytes = 80;

constexpr std::string_view kInvalidState = "invalid local node host state";

// The record is built and read in wiping memory: no copy of the key or the
// token outlives the JSON reader or writer.
using Json = base::SecretOrderedJson;

// The text members by key; the file's order is encodeState's.
constexpr std::array<std::pair<const char*, std::string NodeHostState::*>, 12> kTextMembers{{
    {"control_url", &NodeHostState::ControlURL},
    {"node_id", &NodeHostState::NodeID},
    {"name", &NodeHostState::Name},
    {"region", &NodeHostState::Region},
    {"endpoint", &NodeHostState::Endpoint},
    {"subnet", &NodeHostState::Subnet},
    {"dns_ipv4", &NodeHostState::DNSIPv4},
    {"probe_url", &NodeHostState::ProbeURL},
    {"private_key", &NodeHostState::PrivateKey},
    {"public_key", &NodeHostState::PublicKey},
    {"agent_token", &NodeHostState::AgentToken},
    {"generation", &NodeHostState::Generation},
}};

std::string NodeHostState::*textMember(std::string_view key) {
  for (const auto& [name, member] : kTextMembers)
    if (key == name) return member;
  return nullptr;
}

// The JSON type keeps insertion order, so the order of these statements is the order in the file.
// A member added here must also be known to decodeState, which refuses a record with a key it does
// not know.
Json encodeState(const NodeHostState& s) {
  Json out = Json::object();
  out["control_url"] = s.ControlURL;
  out["node_id"] = s.NodeID;
  out["name"] = s.Name;
  if (!s.Region.empty()) out["region"] = s.Region;
  if (s.Lat && s.Lon) {
    setCoordinate(out, "lat", *s.Lat);
    setCoordinate(out, "lon", *s.Lon);
  }
  out["endpoint"] = s.Endpoint;
  out["listen_port"] = s.ListenPort;
  out["subnet"] = s.Subnet;
  out["dns_ipv4"] = s.DNSIPv4;
  out["probe_url"] = s.ProbeURL;
  out["private_key"] = s.PrivateKey;
  out["public_key"] = s.PublicKey;
  out["agent_token"] = s.AgentToken;
  out["generation"] = s.Generation;
  out["sequence"] = s.Sequence;
  return out;
}

// Every member of the object must be one of the record's, with its type.
std::optional<NodeHostState> decodeState(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  NodeHostState s;
  for (const auto& [key, value] : object.items()) {
    // A null counts as absent: the field stays as constructed, like that of a member the record
    // lacks.
    if (value.is_null()) continue;
    if (std::string NodeHostState::*text = textMember(key)) {
      if (!value.is_string()) return std::nullopt;
      (s.*text).assign(value.get_ref<const base::SecretString&>());
    } else if (key == "lat" || key == "lon") {
      if (!value.is_number()) return std::nullopt;
      (key == "lat" ? s.Lat : s.Lon) = value.get<double>();
    } else if (key == "listen_port") {
      if (!value.is_number_integer()) return std::nullopt;
      s.ListenPort = value.get<std::int64_t>();
    } else if (key == "sequence") {
      // Refuses -1 and 2.0. The JSON reader stores non-negative integers as unsigned, so a
      // sequence written by encodeState passes.
      if (!value.is_number_unsigned()) return std::nullopt;
      s.Sequence = value.get<std::uint64_t>();
    } else {
      return std::nullopt;
    }
  }
  return s;
}

// Go's float syntax as users type it: an optional sign, decimal digits, an
// exponent; "NaN" and "Inf" parse but are then out of every range.
std::optional<double> parseFloat(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used: 12.5x stops at the x and is refused, and 1e999 fails as out of
  // range.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<double> parseCoordinate(std::string_view text, double limit) {
  const auto value = parseFloat(text);
  // NaN needs the isfinite test, as it compares false against both limits. The limits themselves
  // pass: 90 and -90 for a latitude.
  if (!value || !std::isfinite(*value) || *value < -limit || *value > limit) return std::nullopt;
  return value;
}

}  // namespace

NodeHostState::~NodeHostState() {
  base::wipeString(PrivateKey);
  base::wipeString(AgentToken);
}

// Checked by hand: a regular expression for it took the program's every
// start over half a millisecond to compile.
bool isValidNodeID(std::string_view id) {
  const auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // Requiring a letter or digit first keeps out names such as . and .., and the set allowed after
  // it has no path separator. Both matter because defaultNodeStatePath uses the ID as a file name.
  if (id.empty() || id.size() > kMaxNodeIDLength || !lowerOrDigit(id.front())) return false;
  return std::all_of(id.begin() + 1, id.end(), [&](char c) { return lowerOrDigit(c) || c == '_' || c == '.' || c == '-'; });
}

base::Result<std::string> defaultNodeStatePath(std::string_view nodeID) {
  auto folder = platform::userConfigDir();
  if (!folder || folder->empty()) return base::makeError("cannot locate user configuration directory");
  const std::string sep(1, platform::kPathSeparator);
  return *folder + sep + std::string(kConfigFolder) + sep + std::string(kNodesFolder) + sep + std::string(nodeID) +
         ".json";
}

base::Status saveNodeHostState(const std::string& path, const NodeHostState& state) {
  // Invalid UTF-8 is replaced by U+FFFD instead of making dump throw; a name cut at its byte limit
  // during registration can end in half a character.
  const base::SecretString plaintext =
      encodeState(state).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  auto sealed = account::sealLocalSecretJSON(plaintext);
  if (!sealed) return base::makeError("cannot encrypt local node host state");
  return account::writeAccountProfileFile(path, *sealed);
}

base::Result<NodeHostState> loadNodeHostState(const std::string& path) {
  // One byte more than the limit is asked for, so that a file of exactly 1048576 bytes can be told
  // from a longer one.
  auto content = platform::readFile(path, kMaxStateBytes + 1);
  // Passed on unchanged: runAccountHostNode registers a new node when this error says not found.
  if (!content) return content.error();
  if (content->size() > kMaxStateBytes) return base::makeError("cannot decrypt local node host state");
  auto plaintext = account::openLocalSecretJSON(*content);
  base::secureZero(*content);
  if (!plaintext) return base::makeError("cannot decrypt local node host state");
  const auto parsed = base::json::parseSecretOrdered(*plaintext);
  // The text is no longer needed, as the parsed record holds its own copies in wiping memory.
  base::wipeString(*plaintext);
  auto state = parsed ? decodeState(*parsed) : std::nullopt;
  if (!state) return base::makeError(std::string(kInvalidState));
  return std::move(*state);
}

base::Result<std::string> newNodeGeneration() {
  std::array<std::byte, kGenerationRandomBytes> random;
  base::randomBytes(random);
  // 16 random bytes become 32 hex digits, so the result has 37 characters.
  return "host-" + base::hexEncode(random);
}

base::Result<GeoLocation> parseOptionalGeoStrings(std::string_view region, std::string_view lat,
                                                  std::string_view lon) {
  GeoLocation out;
  region = base::trimUnicodeSpace(region);
  // Counts bytes, not characters: 40 two-byte letters just fit.
  if (region.size() > kMaxRegionBytes) return base::makeError("region exceeds 80 bytes");
  for (std::size_t i = 0; i < region.size();) {
    const auto rune = base::decodeUtf8(region.substr(i));
    // Bytes that are not UTF-8 read as U+FFFD, which is allowed.
    if (rune && (rune->codePoint < 0x20 || rune->codePoint == 0x7f)) return base::makeError("invalid region");
    // Moves on by one byte when nothing decodes, so the loop still ends.
    i += rune ? rune->length : 1;
  }
  out.region = std::string(region);

  lat = base::trimUnicodeSpace(lat);
  lon = base::trimUnicodeSpace(lon);
  // Comparing the two emptiness flags catches a lone value; once past it, an empty latitude means
  // that both are absent and only the region is returned.
  if (lat.empty() != lon.empty()) return base::makeError("--lat and --lon must be provided together");
  if (lat.empty()) return out;
  out.lat = parseCoordinate(lat, 90);
  if (!out.lat) return base::makeError("--lat must be between -90 and 90");
  out.lon = parseCoordinate(lon, 180);
  if (!out.lon) return base::makeError("--lon must be between -180 and 180");
  return out;
}

}  // namespace halvirvpn::nodehost
