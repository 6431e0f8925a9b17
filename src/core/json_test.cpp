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
    EXPECT_THAT(r.error(), ::testing::Not(HasSubstr("[json.exception"))) << c.text;
  }
}

TEST(JsonParse, AcceptsTheSameKeyInSiblingObjectsAndTrailingWhiteSpace) {
  auto r = parse("[{\"a\":1},{\"a\":2}] \n\t ");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)[1]["a"], 2);
}

TEST(JsonWrite, CompactSortsKeysByBytesAndIndentedKeepsOrder) {
  Value body = {{"deviceId", "d"}, {"agentToken", nullptr}, {"appName", "x"}, {"actionType", 1}};
  EXPECT_EQ(compact(body), R"({"actionType":1,"agentToken":null,"appName":"x","deviceId":"d"})");

  Ordered file;
  file["b"] = "é 😀";
  file["a"] = nullptr;
  EXPECT_EQ(indented(file), "{\n  \"b\": \"é 😀\",\n  \"a\": null\n}");
  EXPECT_EQ(indented(Ordered::array()), "[]");
}

TEST(JsonWrite, InvalidUtf8BecomesReplacementInsteadOfThrowing) {
  Value v = std::string("a\xff");
  EXPECT_EQ(compact(v), "\"a\xEF\xBF\xBD\"");
}

TEST(RecordReader, ReadsObjectsAndArraysAlike) {
  std::vector<std::string_view> keys = {"id", "name", "count", "on"};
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
  RecordReader ok(*v, {"a", "b", "c"}, 0);
  EXPECT_EQ(ok.optional_i32("a"), INT32_MIN);
  EXPECT_EQ(ok.optional_i64("c"), -9);
  EXPECT_TRUE(ok.ok());
  RecordReader bad(*v, {"a", "b", "c"}, 0);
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
