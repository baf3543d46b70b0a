// The nesting bound every server-side JSON read goes through.
#include <gtest/gtest.h>

#include "tonvik/server/json_input.h"

using tonvik::server::kMaxJsonDepth;
using tonvik::server::parseJson;

namespace {

// nested(3) gives "[[[]]]": balanced and valid, so depth is the only thing that can get it
// refused.
std::string nested(int depth, char open = '[', char close = ']') {
  return std::string(static_cast<std::size_t>(depth), open) + std::string(static_cast<std::size_t>(depth), close);
}

}  // namespace

TEST(JsonInput, AcceptsTheLimitAndRefusesOneMore) {
  EXPECT_TRUE(parseJson(nested(kMaxJsonDepth)).ok());
  auto tooDeep = parseJson(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(tooDeep.ok());
  EXPECT_EQ(tooDeep.error().httpStatus, 400);
  EXPECT_EQ(tooDeep.error().code, "json_too_deep");
  // The message must name the limit, so a new kMaxJsonDepth needs this text changed as well.
  EXPECT_NE(tooDeep.error().message.find("64"), std::string::npos) << tooDeep.error().message;
}

TEST(JsonInput, HundredThousandLevelsAreRefusedWithoutParsing) {
  auto result = parseJson(nested(100'000));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, "json_too_deep");
  std::string objects;
  // Objects must count towards the depth just as arrays do; the 1 in the middle keeps the text
  // well formed.
  for (int i = 0; i < 100'000; ++i) objects += "{\"a\":";
  EXPECT_EQ(parseJson(objects + "1" + std::string(100'000, '}')).error().code, "json_too_deep");
}

TEST(JsonInput, BracketsInsideStringsDoNotCount) {
  const std::string text = R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"{{{{"})";
  // The real depth is 1, so a limit of 2 passes only if brackets in the string are skipped. The
  // braces after the escaped quote check that \" does not end the string.
  auto parsed = parseJson(text, 2);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_NE(parsed->at("a").get<std::string>().find("[[[[\"{{{{"), std::string::npos);
}

TEST(JsonInput, InvalidTextIsBadJson) {
  // "[1]]" has a complete value followed by a stray bracket, so text left over after the value is
  // refused too.
  for (const char* text : {"", "[1,", "{\"a\"}", "nul", "[1]]"}) {
    auto parsed = parseJson(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().code, "bad_json") << text;
  }
}
