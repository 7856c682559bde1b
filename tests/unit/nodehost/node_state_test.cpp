/*
 * Checks how a node host's state is sealed on disk and read back, and the rules for strings that
 * go into it. The fixture points the data home at a temporary folder; tests save a sample state,
 * or seal hand-written JSON, then load it and compare members or error text. They tell three
 * failures apart: no file, cannot decrypt, and decrypted but invalid. The remaining tests call the
 * generation, node ID and coordinate functions directly, without files.
 */
#include <cmath>
#include <regex>

#include <gtest/gtest.h>

#include "account/sealed_secret.h"
#include "nodehost/node_state.h"
#include "platform/files.h"
#include "support/base_temp_env.h"

namespace halvirvpn::nodehost {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

class NodeStateFile : public ::testing::Test {
 protected:
  // Must come first: dataHome_ and path_ are built from it, and members are initialised in the
  // order they are declared.
  TempDir dir_;
  ScopedEnv dataHome_{"XDG_DATA_HOME", dir_ / "data"};
  std::string path_ = dir_ / "nodes/n1.json";

  static NodeHostState sample() {
    NodeHostState s;
    s.ControlURL = "https://control.example";
    s.NodeID = "n1";
    // The expected JSON holds <, > and & as they are, so a writer that escaped them for HTML would
    // fail the round trip.
    s.Name = "Node <1> & co";
    s.Endpoint = "240.0.0.1:51820";
    s.ListenPort = 51820;
    s.Subnet = "10.244.0.0/24";
    s.DNSIPv4 = "1.1.1.1";
    s.ProbeURL = "https://echo.example/ip";
    s.PrivateKey = "private-key-text";
    s.PublicKey = "public-key-text";
    s.AgentToken = "agent-token-text";
    s.Generation = "host-00112233445566778899aabbccddeeff";
    // The largest 64-bit value. Passing through a double would round it up to
    // 18446744073709551616, so it shows that the number is kept as an integer.
    s.Sequence = 18446744073709551615u;
    return s;
  }

  std::string plaintextOnDisk() {
    auto content = platform::readFile(path_, 1 << 20);
    EXPECT_TRUE(content.ok());
    auto plain = account::openLocalSecretJSON(*content);
    EXPECT_TRUE(plain.ok());
    return plain.ok() ? *plain : std::string();
  }

  // Seals any text, so a test can get past decryption and reach the parser. A failed ASSERT ends
  // only this helper, not the calling test.
  void writeSealed(std::string_view json) {
    auto sealed = account::sealLocalSecretJSON(json);
    ASSERT_TRUE(sealed.ok());
    ASSERT_TRUE(account::writeAccountProfileFile(path_, *sealed).ok());
  }
};

TEST_F(NodeStateFile, RoundTripKeepsEveryMemberAndSealsTheSecrets) {
  NodeHostState s = sample();
  s.Region = "Nordic";
  // Zero is a real coordinate: it must be written as 0, unlike an unset one, which the next test
  // expects to be left out.
  s.Lat = 0;
  s.Lon = 0;
  ASSERT_TRUE(saveNodeHostState(path_, s).ok());

  auto raw = platform::readFile(path_, 1 << 20);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->find("agent-token-text"), std::string::npos);
  EXPECT_EQ(raw->find("private-key-text"), std::string::npos);
  EXPECT_EQ(plaintextOnDisk(),
            R"({"control_url":"https://control.example","node_id":"n1","name":"Node <1> & co",)"
            R"("region":"Nordic","lat":0,"lon":0,"endpoint":"240.0.0.1:51820","listen_port":51820,)"
            R"("subnet":"10.244.0.0/24","dns_ipv4":"1.1.1.1","probe_url":"https://echo.example/ip",)"
            R"("private_key":"private-key-text","public_key":"public-key-text","agent_token":"agent-token-text",)"
            R"("generation":"host-00112233445566778899aabbccddeeff","sequence":18446744073709551615})");

  auto loaded = loadNodeHostState(path_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->Name, s.Name);
  EXPECT_EQ(loaded->Region, "Nordic");
  EXPECT_EQ(loaded->Lat, 0.0);
  EXPECT_EQ(loaded->Lon, 0.0);
  EXPECT_EQ(loaded->AgentToken, s.AgentToken);
  EXPECT_EQ(loaded->Sequence, s.Sequence);
}

TEST_F(NodeStateFile, EmptyRegionAndAbsentCoordinatesAreLeftOut) {
  ASSERT_TRUE(saveNodeHostState(path_, sample()).ok());
  const std::string plain = plaintextOnDisk();
  for (const char* key : {"\"region\"", "\"lat\"", "\"lon\""}) EXPECT_EQ(plain.find(key), std::string::npos) << key;
  auto loaded = loadNodeHostState(path_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->Lat.has_value());
}

TEST_F(NodeStateFile, RefusedFiles) {
  auto missing = loadNodeHostState(dir_ / "absent.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().notFound());

  struct Case {
    const char* json;
    const char* message;
  };
  // Each text decrypts and then fails in the parser: an unknown member, a negative number for the
  // unsigned sequence, a string for a number, a number for a string, an array at the top, and a
  // second value after the first.
  for (const Case& c : {
           Case{R"({"node_id":"n1","extra":1})", "invalid local node host state"},
           Case{R"({"sequence":-1})", "invalid local node host state"},
           Case{R"({"listen_port":"51820"})", "invalid local node host state"},
           Case{R"({"name":7})", "invalid local node host state"},
           Case{R"([1,2])", "invalid local node host state"},
           Case{R"({"node_id":"n1"} {})", "invalid local node host state"},
       }) {
    writeSealed(c.json);
    auto loaded = loadNodeHostState(path_);
    ASSERT_FALSE(loaded.ok()) << c.json;
    EXPECT_EQ(loaded.error().message(), c.message) << c.json;
  }

  // Plain JSON and a blob sealed under another user's key are not state.
  ASSERT_TRUE(account::writeAccountProfileFile(path_, R"({"node_id":"n1"})").ok());
  EXPECT_EQ(loadNodeHostState(path_).error().message(), "cannot decrypt local node host state");
#ifndef _WIN32  // DPAPI binds a blob to the Windows user, not to a key file in a folder
  writeSealed(R"({"node_id":"n1"})");
  // The blob was sealed under the first data home; moving XDG_DATA_HOME afterwards makes loading
  // look for the key elsewhere. Sealing after this line would use the new folder's key and open
  // normally.
  ScopedEnv otherUser("XDG_DATA_HOME", dir_ / "other-user");
  EXPECT_EQ(loadNodeHostState(path_).error().message(), "cannot decrypt local node host state");
#endif
}

TEST(NodeGeneration, IsHostAnd32LowerCaseHexDigits) {
  const std::regex form("^host-[0-9a-f]{32}$");
  auto a = newNodeGeneration();
  auto b = newNodeGeneration();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(std::regex_match(*a, form)) << *a;
  EXPECT_NE(*a, *b);
}

TEST(NodeID, Pattern) {
  // The longest entry has 64 characters (26 + 26 + 12); the refused one below has one more, so the
  // limit is 64.
  for (const char* id : {"n1", "exit-1", "0", "a.b_c-d", "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijkl"})
    EXPECT_TRUE(isValidNodeID(id)) << id;
  // A dash or underscore is fine inside an ID but not at its start, and a trailing line break is
  // not ignored.
  for (const char* id : {"", "-n1", "_n", "Exit", "a/b", "a b", "n1\n",
                         "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklm"})
    EXPECT_FALSE(isValidNodeID(id)) << id;
}

TEST(GeoStrings, Rules) {
  struct Case {
    std::string region, lat, lon;
    std::string error;  // empty: accepted
  };
  const std::string eighty(80, 'r');
  // Regions are trimmed before the 80-byte limit applies, and U+3000 counts as a space, so eighty
  // letters with blanks around them pass while 81 do not. A blank latitude counts as absent, hence
  // the pair error for " " and "7". Bounds are inclusive: 90 and -180 pass. The last row has two
  // bad values, and the latitude is the one reported.
  for (const Case& c : std::initializer_list<Case>{
           {eighty, "", "", ""},
           {eighty + "r", "", "", "region exceeds 80 bytes"},
           {" \t " + eighty + "\u3000", "", "", ""},
           {"Zürich 東京", "", "", ""},
           {"a\tb", "", "", "invalid region"},
           {"a\x7f", "", "", "invalid region"},
           {"bad \xff utf-8", "", "", ""},
           {"", "45", "", "--lat and --lon must be provided together"},
           {"", " ", "7", "--lat and --lon must be provided together"},
           {"", "90", "-180", ""},
           {"", "+45.5", "1e1", ""},
           {"", "90.0001", "0", "--lat must be between -90 and 90"},
           {"", "NaN", "0", "--lat must be between -90 and 90"},
           {"", "Inf", "0", "--lat must be between -90 and 90"},
           {"", "1e400", "0", "--lat must be between -90 and 90"},
           {"", "north", "0", "--lat must be between -90 and 90"},
           {"", "0", "180.5", "--lon must be between -180 and 180"},
           {"", "NaN", "north", "--lat must be between -90 and 90"},
       }) {
    auto parsed = parseOptionalGeoStrings(c.region, c.lat, c.lon);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.ok()) << c.region << "|" << c.lat << "|" << c.lon << ": " << parsed.error().message();
    } else {
      ASSERT_FALSE(parsed.ok()) << c.region << "|" << c.lat << "|" << c.lon;
      EXPECT_EQ(parsed.error().message(), c.error);
    }
  }
  auto trimmed = parseOptionalGeoStrings(" \tOslo ", " -33.5 ", "151");
  ASSERT_TRUE(trimmed.ok());
  EXPECT_EQ(trimmed->region, "Oslo");
  EXPECT_EQ(trimmed->lat, -33.5);
  EXPECT_EQ(trimmed->lon, 151.0);
  auto none = parseOptionalGeoStrings("   ", "", "");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->region.empty());
  EXPECT_FALSE(none->lat.has_value());
}

}  // namespace
}  // namespace halvirvpn::nodehost
