// base64url as token segments use it: round trips, and exactly one accepted spelling per byte string.
#include <gtest/gtest.h>

#include "tonvik/server/base64url.h"

using tonvik::server::base64UrlDecode;
using tonvik::server::base64UrlEncode;

TEST(Base64Url, RoundTripsEveryLengthAndByte) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(base64UrlDecode(base64UrlEncode(bytes)), bytes) << "length " << bytes.size();
    bytes.push_back(static_cast<char>(i * 37));
  }
  EXPECT_EQ(base64UrlEncode("\xfb\xff"), "-_8");
}

struct Refused {
  const char* name;
  std::string text;
};

class Base64UrlRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(Base64UrlRefuses, NonCanonicalText) { EXPECT_FALSE(base64UrlDecode(GetParam().text).has_value()); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Base64UrlRefuses,
    ::testing::Values(Refused{"padding", "YQ=="}, Refused{"padding_then_more", "YQ=anything"},
                      Refused{"equals_alone", "="}, Refused{"standard_plus", "a+b"}, Refused{"standard_slash", "a/b"},
                      Refused{"space", "YW J"}, Refused{"newline", "YWJj\n"}, Refused{"nul", std::string("YW\0J", 4)},
                      Refused{"single_leftover_char", "YWJjZ"},
                      // "YR" carries the same byte as "YQ" plus set leftover bits: a second spelling.
                      Refused{"leftover_bits_set", "YR"}),
    [](const auto& info) { return std::string(info.param.name); });
