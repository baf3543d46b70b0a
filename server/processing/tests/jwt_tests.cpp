// Access-token checks: only well-formed, correctly signed, unexpired HS256 user tokens with a subject pass.
#include <gtest/gtest.h>

#include "service/access.h"
#include "tonvik/server/base64url.h"
#include "tonvik/server/jwt.h"
#include "service/tokens.h"

using namespace tonvik::processing;
using nlohmann::json;

namespace {

// Stands in for the current time: userOfAccessToken takes the clock as an argument, so the expiry
// cases give the same result on any day. A token expiring at kNow + 3600 has an hour left, one at
// kNow - 1 ran out a second ago.
constexpr long long kNow = 1'700'000'000;
constexpr const char* kSecret = "local-signing-secret-for-tests";

using tonvik::server::base64UrlEncode;
using tonvik::server::signJwtHs256;

struct TokenCase {
  const char* name;
  std::string token;
  bool accepted;
};

// Starts from claims that pass and applies `changes` on top, so a case spells out just what it
// breaks. A null value removes the key: {"aud", nullptr} gives a token without an audience, not
// one whose audience is null.
json userClaims(json changes = json::object()) {
  json claims{{"sub", "user-1"}, {"exp", kNow + 3600}, {"role", "authenticated"}, {"aud", "authenticated"}};
  for (const auto& [key, value] : changes.items()) {
    if (value.is_null())
      claims.erase(key);
    else
      claims[key] = value;
  }
  return claims;
}

std::vector<TokenCase> cases() {
  const std::string valid = signJwtHs256(userClaims(), kSecret);
  const auto firstDot = valid.find('.');
  const auto secondDot = valid.find('.', firstDot + 1);
  const std::string payload = valid.substr(firstDot + 1, secondDot - firstDot - 1);
  // The payload between the two dots is swapped while header and signature stay, so the signature
  // no longer covers the text in front of it.
  std::string tampered = valid;
  tampered.replace(firstDot + 1, secondDot - firstDot - 1, base64UrlEncode(userClaims({{"sub", "admin"}}).dump()));
  // A header that still says HS256 but is not the one that was signed.
  const std::string otherHeader = base64UrlEncode(R"({"alg":"HS256","typ":"JWT","kid":"x"})") + valid.substr(firstDot);
  // alg "none" with the signature stripped.
  const std::string algNone = base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." + payload + ".";
  // The appended cases leave the correct signature intact in front of the extra characters, so a
  // decoder that skips padding or stops early would let them through. "two_parts" cuts before the
  // second dot and has no signature part.
  return {
      {"valid", valid, true},
      {"valid_without_audience", signJwtHs256(userClaims({{"aud", nullptr}}), kSecret), true},
      {"equals_appended", valid + "=", false},
      {"equals_and_bytes_appended", valid + "=anything", false},
      {"bytes_appended", valid + "AA", false},
      {"one_char_appended", valid + "A", false},
      {"changed_header", otherHeader, false},
      {"wrong_secret", signJwtHs256(userClaims(), "another-secret"), false},
      {"expired", signJwtHs256(userClaims({{"exp", kNow - 1}}), kSecret), false},
      {"no_expiry", signJwtHs256(userClaims({{"exp", nullptr}}), kSecret), false},
      {"no_subject", signJwtHs256(userClaims({{"sub", nullptr}}), kSecret), false},
      {"empty_subject", signJwtHs256(userClaims({{"sub", ""}}), kSecret), false},
      {"anon_key", signJwtHs256(userClaims({{"role", "anon"}, {"sub", nullptr}}), kSecret), false},
      {"service_role", signJwtHs256(userClaims({{"role", "service_role"}}), kSecret), false},
      {"no_role", signJwtHs256(userClaims({{"role", nullptr}}), kSecret), false},
      {"other_audience", signJwtHs256(userClaims({{"aud", "another-project"}}), kSecret), false},
      {"tampered_payload", tampered, false},
      {"alg_none", algNone, false},
      {"two_parts", valid.substr(0, secondDot), false},
      {"garbage", "not a token at all", false},
  };
}

}  // namespace

class JwtVerification : public ::testing::TestWithParam<TokenCase> {};

// The conditional in the message matters: error() is read just for a refused token. An accepted
// one must also yield the subject from userClaims.
TEST_P(JwtVerification, AcceptsOnlyValidTokens) {
  const auto result = userOfAccessToken(GetParam().token, kSecret, kNow);
  EXPECT_EQ(result.ok(), GetParam().accepted) << (result.ok() ? "accepted" : result.error().message);
  if (result.ok()) {
    EXPECT_EQ(result.value(), "user-1");
  }
}

// GoogleTest allows letters, digits and underscores in these generated names and needs them
// unique, which binds the `name` of a new case.
INSTANTIATE_TEST_SUITE_P(Tokens, JwtVerification, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Tokens, AreRandomLowercaseHexOfFixedLength) {
  const std::string a = newToken(), b = newToken();
  EXPECT_TRUE(isToken(a));
  EXPECT_TRUE(isToken(b));
  EXPECT_NE(a, b);
}

// Expected answers of isToken and isStemKey for the same text; no row expects both to be true.
struct IdCase {
  const char* text;
  bool token;
  bool stemKey;
};

class IdChecks : public ::testing::TestWithParam<IdCase> {};

// The rows pin the edges: 32 lowercase hex digits make a token, 31 or uppercase ones do not. A
// stem key may hold a digit or underscore after its first letter, as in "vocals2", but "2vocals"
// fails.
TEST_P(IdChecks, RejectAnythingPathLike) {
  EXPECT_EQ(isToken(GetParam().text), GetParam().token);
  EXPECT_EQ(isStemKey(GetParam().text), GetParam().stemKey);
}

INSTANTIATE_TEST_SUITE_P(Ids, IdChecks,
                         ::testing::Values(IdCase{"0123456789abcdef0123456789abcdef", true, false},
                                           IdCase{"0123456789ABCDEF0123456789ABCDEF", false, false},
                                           IdCase{"0123456789abcdef0123456789abcde", false, false},
                                           IdCase{"../../../../etc/passwd", false, false}, IdCase{"..", false, false},
                                           IdCase{"vocals", false, true}, IdCase{"vocals2", false, true},
                                           IdCase{"forensic_id", false, true}, IdCase{"Vocals", false, false},
                                           IdCase{"vocals/../x", false, false}, IdCase{"2vocals", false, false},
                                           IdCase{"", false, false}));
