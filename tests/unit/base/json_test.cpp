#include "base/json.h"

#include <gtest/gtest.h>

namespace halvirvpn::base::json {
namespace {

using namespace std::string_view_literals;

TEST(JsonParse, ExactlyOneValue) {
  auto one = parse(" {\"a\":[1,2]} \n");
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_EQ((*one)["a"][1], 2);

  for (auto twice : {"{} {}", "1 2", "[1][2]", "\"a\"\"b\"", "{}[]", "true false", "null 0"}) {
    auto r = parse(twice);
    ASSERT_FALSE(r.ok()) << twice;
    EXPECT_EQ(r.error().message(), "multiple JSON values") << twice;
  }
  // A syntax error after the value is that error, not "multiple values".
  for (auto broken : {"{} x", "{} {", "1 ]", "", "   ", "{\"a\":}", "[1,]", "tru"}) {
    auto r = parse(broken);
    ASSERT_FALSE(r.ok()) << broken;
    EXPECT_NE(r.error().message(), "multiple JSON values") << broken;
    EXPECT_EQ(r.error().message().find("[json.exception"), std::string::npos);
  }
  // The reader stops at a NUL byte; nothing after one may be ignored.
  for (auto withNul : {"1\0x"sv, "1\0"sv, "{}\0"sv, "tr\0ue"sv, "[1,\0 2]"sv}) {
    auto r = parse(withNul);
    ASSERT_FALSE(r.ok()) << withNul;
    EXPECT_EQ(r.error().message().rfind("unexpected NUL byte at offset ", 0), 0u) << r.error().message();
  }
  // Brackets and quotes inside strings do not end the value early.
  auto tricky = parse(R"({"a":"}]\"{[","b":["]"]})");
  ASSERT_TRUE(tricky.ok());
  EXPECT_EQ((*tricky)["a"], "}]\"{[");
}

TEST(JsonEncode, CompactWithOutputEscapes) {
  Json value = {{"z", "<a> & b \u2028\u2029"}, {"a", 1}, {"m", {{"y", true}, {"b", nullptr}}}};
  EXPECT_EQ(encode(value), R"({"a":1,"m":{"b":null,"y":true},"z":"\u003ca\u003e \u0026 b \u2028\u2029"})");
  OrderedJson ordered;
  ordered["url"] = "x";
  ordered["token"] = "";
  EXPECT_EQ(encode(ordered), R"({"url":"x","token":""})");
  // Invalid UTF-8 does not fail the output.
  EXPECT_EQ(encode(Json("a\xff")), "\"a\xef\xbf\xbd\"");
}

TEST(JsonCompact, KeepsNumbersAndMembersAsWritten) {
  auto out = compact("{ \"b\" : 1.50 ,\n \"a\": [ 1e3, -0 ],\"s\" : \"x y <&> \\\" \\u0041\" ,\"b\":2}\n");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, R"({"b":1.50,"a":[1e3,-0],"s":"x y \u003c\u0026\u003e \" \u0041","b":2})");
  EXPECT_FALSE(compact("{").ok());
  EXPECT_FALSE(compact("1 2").ok());
}

// The secret reader reads its text inside a padded array; the padding must
// neither let a text through that is not exactly one value nor change one.
TEST(JsonParseSecret, AcceptsExactlyWhatTheReaderAccepts) {
  const std::initializer_list<std::string_view> texts = {
      "{\"token\":\"t\",\"n\":[1,{\"x\":null}]}", " \n\"s\"\t", "0", "[]", "", " ", "1 2", "1,2", "{", "]", "[1],[2",
      "\"a\"],[\"b", "\"a\",\"b\"", "{}]", "[{}", "nul", "\"\\x\"", "1\0\0l"sv, "{}\0"sv};
  for (std::string_view text : texts) {
    auto plain = parse(text);
    auto secret = parseSecret(text);
    ASSERT_EQ(secret.ok(), plain.ok()) << text;
    if (!plain.ok()) continue;
    const auto dumped = secret->dump();
    EXPECT_EQ(std::string_view(dumped), plain->dump()) << text;
  }
}

}  // namespace
}  // namespace halvirvpn::base::json
