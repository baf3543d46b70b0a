/*
 * Signs HS256 tokens and checks them against a fixed secret and a fixed time. One test takes a
 * good token through signing and verification and reads its claims back. The parameterised suite
 * builds one bad token per case and expects no claims together with the exact failure reason. The
 * crypto library is initialised at the start of each test, before a token is made.
 */
#include "crypto.hpp"
#include "common.hpp"

#include <gtest/gtest.h>

namespace tonvik::backend {
namespace {

using nlohmann::json;

// The verifier gets the time as an argument, so expiry is tested against this value and the
// results do not depend on the machine's clock.
constexpr std::int64_t kNowSec = 1'767'225'600;
const std::string kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef";

// Encodes a token part without signing it, for tokens that signJwtHs256 would not produce.
std::string segment(const json& value) { return crypto::base64UrlEncode(value.dump()); }

TEST(Jwt, SignedTokenVerifiesAndKeepsClaims) {
  crypto::initialise();
  const std::string token = signJwtHs256({{"sub", "u1"}, {"role", "anon"}, {"exp", kNowSec + 60}}, kSecret);
  EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2);
  const JwtCheck check = verifyJwtHs256(token, kSecret, kNowSec);
  ASSERT_TRUE(check.claims.has_value());
  EXPECT_EQ((*check.claims)["sub"], "u1");
  EXPECT_EQ((*check.claims)["role"], "anon");
}

// The token is built by a function so that signing happens inside the test, after
// crypto::initialise(), and not while the list of cases is put together.
struct RejectedToken {
  const char* name;
  std::function<std::string()> make;
  JwtFailure expected;
};

void PrintTo(const RejectedToken& c, std::ostream* os) { *os << c.name; }

class JwtRejects : public ::testing::TestWithParam<RejectedToken> {};

TEST_P(JwtRejects, WithTheRightReason) {
  crypto::initialise();
  const JwtCheck check = verifyJwtHs256(GetParam().make(), kSecret, kNowSec);
  EXPECT_FALSE(check.claims.has_value());
  EXPECT_EQ(check.failure, GetParam().expected);
}

// Valid claims that expire 60 seconds after kNowSec. Each case spoils one thing, so the expected
// reason can come from that change alone.
const json kClaims = {{"sub", "u1"}, {"role", "authenticated"}, {"exp", kNowSec + 60}};

INSTANTIATE_TEST_SUITE_P(
    Tokens, JwtRejects,
    ::testing::Values(RejectedToken{"WrongSecret",
                                    [] { return signJwtHs256(kClaims, "another-secret-another-secret-another"); },
                                    JwtFailure::BadSignature},
                      RejectedToken{"AlgNone",
                                    [] {
                                      // The final dot leaves an empty third segment. The token
                                      // therefore has the right number of parts and must fail on
                                      // its signature, not as malformed.
                                      return segment({{"alg", "none"}, {"typ", "JWT"}}) + "." + segment(kClaims) + ".";
                                    },
                                    JwtFailure::BadSignature},
                      RejectedToken{"TamperedPayload",
                                    [] {
                                      const std::string token = signJwtHs256(kClaims, kSecret);
                                      json changed = kClaims;
                                      changed["role"] = "service_role";
                                      const auto first = token.find('.');
                                      const auto last = token.rfind('.');
                                      // Keeps the header and the signature of the signed token,
                                      // with their dots, and swaps the payload between them. The
                                      // signature then belongs to other content.
                                      return token.substr(0, first + 1) + segment(changed) + token.substr(last);
                                    },
                                    JwtFailure::BadSignature},
                      RejectedToken{"Expired",
                                    [] {
                                      json c = kClaims;
                                      // Expiry equal to the current second already counts as
                                      // expired, so a token is good while now is less than exp.
                                      c["exp"] = kNowSec;
                                      return signJwtHs256(c, kSecret);
                                    },
                                    JwtFailure::Expired},
                      RejectedToken{"NoExpiry",
                                    [] {
                                      json c = kClaims;
                                      // A token without exp is refused as malformed; it does not
                                      // count as one that lasts for ever.
                                      c.erase("exp");
                                      return signJwtHs256(c, kSecret);
                                    },
                                    JwtFailure::Malformed},
                      RejectedToken{"TwoSegments",
                                    [] {
                                      // One dot where two are needed. The NotBase64 case below has
                                      // its two dots, so there it is the characters that make the
                                      // token malformed.
                                      return segment({{"alg", "HS256"}}) + "." + segment(kClaims);
                                    },
                                    JwtFailure::Malformed},
                      RejectedToken{"NotBase64", [] { return std::string("a+b.c/d.e=f"); }, JwtFailure::Malformed},
                      RejectedToken{"Empty", [] { return std::string(); }, JwtFailure::Malformed}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tonvik::backend
