/*
 * Tests the strict reader, the writers, Serialized and RecordReader through tables of cases.
 * Failing input must give an error that holds a given phrase and lacks nlohmann's bracketed tag.
 * Passing input must read back the expected values.
 */
#include "core/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrova::json {
namespace {

using ::testing::HasSubstr;

TEST(JsonParse, RejectsWhatALenientReaderWouldAccept) {
  struct Case {
    const char* text;
    const char* error_part;
  } cases[] = {
      {R"({"a":1,"a":2})", "duplicate key \"a\""},
      {R"({"o":{"k":1,"k":1}})", "duplicate key \"k\""},
      {R"({"a":1} x)", "syntax error"},
      {R"({"a":1}{})", "syntax error"},
      {"\"\xff\"", "UTF-8"},
      {"", "syntax error"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_THAT(r.error(), HasSubstr(c.error_part)) << c.text;
    // parse_error strips this tag, so messages read on their own.
    EXPECT_THAT(r.error(), ::testing::Not(HasSubstr("[json.exception"))) << c.text;
  }
}

TEST(JsonParse, AcceptsTheSameKeyInSiblingObjectsAndTrailingWhiteSpace) {
  // Two sibling objects may share a key, and trailing white space is allowed.
  auto r = parse("[{\"a\":1},{\"a\":2}] \n\t ");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)[1]["a"], 2);
}

// `depth` arrays or objects, each holding the next, around `inner`.
std::string nested(int depth, const std::string& open, const std::string& close,
                   const std::string& inner = "") {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonParse, NestingStopsAtTheLimit) {
  struct Case {
    std::string name;
    std::string text;
    bool readable;
  } cases[] = {
      {"arrays at the limit", nested(kMaxDepth, "[", "]"), true},
      {"objects at the limit", nested(kMaxDepth - 1, R"({"k":)", "}", "{}"), true},
      {"mixed at the limit", nested(kMaxDepth / 2, R"([{"k":)", "}]", "0"), true},
      {"brackets inside a string do not count", "[\"" + std::string(100000, '[') + "\"]", true},
      {"arrays one past the limit", nested(kMaxDepth + 1, "[", "]"), false},
      {"objects one past the limit", nested(kMaxDepth, R"({"k":)", "}", "{}"), false},
      {"an answer far too deep", R"({"success":true,"notices":)" + nested(100000, "[", "]") + "}",
       false},
      {"far too deep and never closed", std::string(300000, '['), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.text);
    ASSERT_EQ(r.ok(), c.readable) << (r.ok() ? "" : r.error());
    if (!c.readable) {
      // The 64 in the text is kMaxDepth spelled out.
      EXPECT_EQ(r.error(), "arrays and objects nested deeper than 64 levels");
    }
  }
  // Siblings do not add up: only how deep one value sits counts.
  std::string wide = "[" + nested(kMaxDepth - 1, "[", "]");
  for (int i = 0; i < 1000; ++i) wide += "," + nested(kMaxDepth - 1, "[", "]");
  EXPECT_TRUE(parse(wide + "]").ok());
}

TEST(JsonWrite, CompactSortsKeysByBytesAndIndentedKeepsOrder) {
  Value body = {{"deviceId", "d"}, {"agentToken", nullptr}, {"appName", "x"}, {"actionType", 1}};
  // Keys sort by bytes: "actionType" comes before "agentToken" because 'c' is less than 'g'.
  EXPECT_EQ(compact(body), R"({"actionType":1,"agentToken":null,"appName":"x","deviceId":"d"})");

  Ordered file;
  file["b"] = "é 😀";
  file["a"] = nullptr;
  EXPECT_EQ(indented(file), "{\n  \"b\": \"é 😀\",\n  \"a\": null\n}");
  EXPECT_EQ(indented(Ordered::array()), "[]");
}

TEST(JsonWrite, InvalidUtf8BecomesReplacementInsteadOfThrowing) {
  Value v = std::string("a\xff");
  // EF BF BD is the UTF-8 encoding of U+FFFD.
  EXPECT_EQ(compact(v), "\"a\xEF\xBF\xBD\"");
}

TEST(RecordReader, ReadsObjectsAndArraysAlike) {
  std::vector<std::string_view> keys = {"id", "name", "count", "on"};
  // In the array form, the null at position 1 reads as an absent "name"; the object form omits it
  // and adds an unknown key.
  for (const char* text : {R"({"on":true,"id":"x","extra":5,"count":7})", R"(["x",null,7,true])"}) {
    auto v = parse(text);
    ASSERT_TRUE(v.ok());
    RecordReader r(*v, keys, 3);
    EXPECT_EQ(r.text("id"), "x");
    EXPECT_EQ(r.optional_text("name"), std::nullopt);
    EXPECT_EQ(r.optional_u64("count"), 7u);
    EXPECT_TRUE(r.flag_or("on", false));
    EXPECT_TRUE(r.status().ok()) << text;
  }
}

TEST(RecordReader, ReportsTheFirstProblem) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"count":1})", "missing field \"id\""},
      {R"({"id":null})", "invalid type for \"id\": expected a string, found null"},
      {R"({"id":"x","count":1.5})", "invalid type for \"count\""},
      {R"({"id":"x","count":-1})", "invalid type for \"count\""},
      {R"({"id":"x","count":18446744073709551616})", "invalid type for \"count\""},
      {R"({"id":"x","on":null})", "invalid type for \"on\""},
      {R"(["x"])", "invalid length 1"},
      {R"(["x",null,1,true,5])", "invalid length 5"},
      {R"("x")", "expected an object or an array, found a string"},
  };
  std::vector<std::string_view> keys = {"id", "name", "count", "on"};
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    RecordReader r(*v, keys, 3);
    // Getters keep running after a failure, and only the first problem stays.
    r.text("id");
    r.optional_u64("count");
    r.flag_or("on", false);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_THAT(r.status().error(), HasSubstr(c.error)) << c.text;
  }
}

TEST(RecordReader, SignedRanges) {
  auto v = parse(R"({"a":-2147483648,"b":2147483648,"c":-9})");
  ASSERT_TRUE(v.ok());
  // min_array_len 0 matters only for arrays; here the record is an object.
  RecordReader ok(*v, {"a", "b", "c"}, 0);
  EXPECT_EQ(ok.optional_i32("a"), INT32_MIN);
  EXPECT_EQ(ok.optional_i64("c"), -9);
  EXPECT_TRUE(ok.ok());
  RecordReader bad(*v, {"a", "b", "c"}, 0);
  // 2147483648 is one past INT32_MAX.
  bad.optional_i32("b");
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace kestrova::json

namespace kestrova::json {
namespace {

TEST(JsonSerialized, KeepsTheOrderItWasBuiltIn) {
  Ordered ordered;
  ordered["z"] = 1;
  ordered["a"] = 2;
  EXPECT_EQ(Serialized(ordered).text(), R"({"z":1,"a":2})");
  EXPECT_EQ(Serialized(Value{{"z", 1}, {"a", 2}}).text(), R"({"a":2,"z":1})");
  EXPECT_EQ(Serialized(ordered).parse(), (Value{{"a", 2}, {"z", 1}}));
  // A fallible answer takes a value of either kind without spelling the type.
  Result<Serialized> answer = Value(nullptr);
  EXPECT_EQ(answer->text(), "null");
}

}  // namespace
}  // namespace kestrova::json
