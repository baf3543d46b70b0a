// Access-token checks: only well-formed, correctly signed, unexpired HS256 tokens with a subject pass.
#include <gtest/gtest.h>

#include "service/jwt.h"
#include "service/tokens.h"

using namespace tonvik::processing;
using nlohmann::json;

namespace {

constexpr long long kNow = 1'700'000'000;
constexpr const char* kSecret = "local-signing-secret-for-tests";

std::string base64Url(const std::string& text) {
  // Reuse the signer for encoding: sign, then take the middle part.
  const std::string token = signHs256(json::parse(text), "x");
  const auto first = token.find('.');
  return token.substr(first + 1, token.find('.', first + 1) - first - 1);
}

struct TokenCase {
  const char* name;
  std::string token;
  bool accepted;
};

std::vector<TokenCase> cases() {
  const json good{{"sub", "user-1"}, {"exp", kNow + 3600}, {"role", "authenticated"}};
  const std::string valid = signHs256(good, kSecret);
  std::string tampered = valid;
  const auto firstDot = tampered.find('.');
  const auto secondDot = tampered.find('.', firstDot + 1);
  tampered.replace(firstDot + 1, secondDot - firstDot - 1, base64Url(json{{"sub", "admin"}, {"exp", kNow + 3600}}.dump()));
  // alg "none" with the signature stripped.
  const std::string algNone = "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0." + valid.substr(firstDot + 1, secondDot - firstDot - 1) + ".";
  return {
      {"valid", valid, true},
      {"wrong_secret", signHs256(good, "another-secret"), false},
      {"expired", signHs256(json{{"sub", "user-1"}, {"exp", kNow - 1}}, kSecret), false},
      {"no_expiry", signHs256(json{{"sub", "user-1"}}, kSecret), false},
      {"no_subject", signHs256(json{{"exp", kNow + 60}}, kSecret), false},
      {"empty_subject", signHs256(json{{"sub", ""}, {"exp", kNow + 60}}, kSecret), false},
      {"tampered_payload", tampered, false},
      {"alg_none", algNone, false},
      {"two_parts", valid.substr(0, secondDot), false},
      {"garbage", "not a token at all", false},
  };
}

}  // namespace

class JwtVerification : public ::testing::TestWithParam<TokenCase> {};

TEST_P(JwtVerification, AcceptsOnlyValidTokens) {
  const auto result = verifyHs256(GetParam().token, kSecret, kNow);
  EXPECT_EQ(result.ok(), GetParam().accepted) << (result.ok() ? "accepted" : result.error());
  if (result.ok()) {
    EXPECT_EQ(result->subject, "user-1");
    EXPECT_EQ(result->expiresAtSec, kNow + 3600);
  }
}

INSTANTIATE_TEST_SUITE_P(Tokens, JwtVerification, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Tokens, AreRandomLowercaseHexOfFixedLength) {
  const std::string a = newToken(), b = newToken();
  EXPECT_TRUE(isToken(a));
  EXPECT_TRUE(isToken(b));
  EXPECT_NE(a, b);
}

struct IdCase {
  const char* text;
  bool token;
  bool stemKey;
};

class IdChecks : public ::testing::TestWithParam<IdCase> {};

TEST_P(IdChecks, RejectAnythingPathLike) {
  EXPECT_EQ(isToken(GetParam().text), GetParam().token);
  EXPECT_EQ(isStemKey(GetParam().text), GetParam().stemKey);
}

INSTANTIATE_TEST_SUITE_P(
    Ids, IdChecks,
    ::testing::Values(IdCase{"0123456789abcdef0123456789abcdef", true, false}, IdCase{"0123456789ABCDEF0123456789ABCDEF", false, false},
                      IdCase{"0123456789abcdef0123456789abcde", false, false}, IdCase{"../../../../etc/passwd", false, false},
                      IdCase{"..", false, false}, IdCase{"vocals", false, true}, IdCase{"vocals2", false, true},
                      IdCase{"forensic_id", false, true}, IdCase{"Vocals", false, false}, IdCase{"vocals/../x", false, false},
                      IdCase{"2vocals", false, false}, IdCase{"", false, false}));
