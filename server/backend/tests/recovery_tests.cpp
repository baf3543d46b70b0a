/*
 * Follows password recovery from the mail request to a new session, over HTTP and with mails read
 * from the outbox directory. A test asks for a mail, opens its link to get a redirect, takes the
 * code from the redirect and exchanges it, with the verifier, for a session. The verifier's hash
 * goes out with the first request and the verifier itself with the last, so both must come from
 * the same test. Time limits are tested by moving the fixture's clock, without waiting.
 */
#include "backend_fixture.hpp"
#include "crypto.hpp"

namespace tonvik::backend::testing {
namespace {

// The tests use it both as the address they ask for and as the one a refused redirect falls back
// to.
const std::string kReturnLink = "tonvik://reset-password";

class RecoveryTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    user_ = createUser("singer@example.org", "old password");
    // A new verifier for each test; challenge() derives from it, so it must not change between
    // recover() and exchange().
    verifier_ = crypto::randomToken(48);
  }

  // The "s256" method of PKCE: SHA-256 over the verifier's text, with the raw digest in base64url.
  // Encoding a hex digest instead would not match.
  std::string challenge() const { return crypto::base64UrlEncode(crypto::sha256(verifier_)); }

  // Without pkce the body carries no challenge, and the link then leads to a session in place of a
  // code. The redirect is percent-encoded because it contains "://" and travels as a query value.
  httplib::Result recover(const std::string& email, const std::string& redirect, bool pkce = true) {
    json body = {{"email", email}};
    if (pkce) {
      body["code_challenge"] = challenge();
      body["code_challenge_method"] = "s256";
    }
    return client().Post("/auth/v1/recover?redirect_to=" + urlEncode(redirect), anonHeaders(), body.dump(),
                         "application/json");
  }

  // Opens the mail's link the way a browser would: no key, no redirect following.
  std::string openLatestLink() {
    // The last file in the list is taken as the newest mail. Opening does not remove it, so a
    // second call without a new mail opens the same link again.
    const auto files = outboxFiles(server_->dataDir().outboxPath());
    EXPECT_FALSE(files.empty());
    if (files.empty()) return {};
    const std::string link = outboxLink(files.back());
    const std::string prefix = "http://127.0.0.1:" + std::to_string(port_);
    EXPECT_EQ(link.rfind(prefix + "/auth/v1/verify?token=", 0), 0u) << link;
    // The client already knows host and port, so the origin is cut off and the path with its query
    // remains.
    auto res = client().Get(link.substr(prefix.size()));
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 303);
    return res->get_header_value("Location");
  }

  httplib::Result exchange(const std::string& code, const std::string& verifier) {
    return client().Post("/auth/v1/token?grant_type=pkce", anonHeaders(),
                         json{{"auth_code", code}, {"code_verifier", verifier}}.dump(), "application/json");
  }

  static std::string codeFrom(const std::string& location) {
    const auto at = location.find("?code=");
    return at == std::string::npos ? std::string() : location.substr(at + 6);
  }

  User user_;
  std::string verifier_;
};

TEST_F(RecoveryTest, WholeRoadFromMailToSignInWithTheNewPassword) {
  auto sent = recover(user_.email, kReturnLink);
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->status, 200) << sent->body;
  EXPECT_EQ(sent->body, "{}");
  ASSERT_EQ(outboxFiles(server_->dataDir().outboxPath()).size(), 1u);
  const std::string link = outboxLink(outboxFiles(server_->dataDir().outboxPath()).front());
  EXPECT_NE(link.find("type=recovery"), std::string::npos);
  EXPECT_NE(link.find("redirect_to=" + urlEncode(kReturnLink)), std::string::npos);

  const std::string location = openLatestLink();
  ASSERT_EQ(location.rfind(kReturnLink + "?code=", 0), 0u) << location;

  auto session = exchange(codeFrom(location), verifier_);
  ASSERT_TRUE(session);
  ASSERT_EQ(session->status, 200) << session->body;
  const std::string accessToken = json::parse(session->body)["access_token"];
  EXPECT_EQ(decodeJwtPayload(accessToken)["sub"], user_.id);

  // The session from the recovery code is enough to set a password; the old one is not sent.
  auto changed = client().Put("/auth/v1/user", userHeaders(accessToken), json{{"password", "new password"}}.dump(),
                              "application/json");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 200);

  auto fresh = signIn(user_.email, "new password");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);
  auto stale = signIn(user_.email, "old password");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 400);

  // A code is good once.
  auto replay = exchange(codeFrom(location), verifier_);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->status, 404);
  EXPECT_EQ(json::parse(replay->body)["code"], "flow_state_not_found");
}

TEST_F(RecoveryTest, WrongVerifierIsRefused) {
  ASSERT_EQ(recover(user_.email, kReturnLink)->status, 200);
  const std::string code = codeFrom(openLatestLink());
  // The code is genuine and unused, so the foreign verifier is the one thing wrong. That is why
  // the answer is 400 and not the 404 of an unknown code.
  auto res = exchange(code, crypto::randomToken(48));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(json::parse(res->body)["code"], "bad_code_verifier");
}

TEST_F(RecoveryTest, UnknownAndExpiredCodes) {
  auto unknown = exchange(crypto::randomUuid(), verifier_);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(json::parse(unknown->body)["code"], "flow_state_not_found");

  ASSERT_EQ(recover(user_.email, kReturnLink)->status, 200);
  const std::string code = codeFrom(openLatestLink());
  // Five minutes to the millisecond, so the limit itself is already too late. An expired code gets
  // 422 with its own error, which sets it apart from one that was never issued.
  clock_.advanceMs(300'000);
  auto expired = exchange(code, verifier_);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, 422);
  EXPECT_EQ(json::parse(expired->body)["code"], "flow_state_expired");
}

TEST_F(RecoveryTest, SecondMailWithinTheIntervalIsRateLimited) {
  ASSERT_EQ(recover(user_.email, kReturnLink)->status, 200);
  // One second short of a minute is refused, and the extra second further down brings the total to
  // 60,000 ms, which is accepted. The refused request must neither write a mail nor start the
  // minute again.
  clock_.advanceMs(59'000);
  auto again = recover(user_.email, kReturnLink);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 429);
  EXPECT_EQ(json::parse(again->body)["code"], "over_email_send_rate_limit");
  EXPECT_EQ(outboxFiles(server_->dataDir().outboxPath()).size(), 1u);

  clock_.advanceMs(1'000);
  auto later = recover(user_.email, kReturnLink);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200);
  EXPECT_EQ(outboxFiles(server_->dataDir().outboxPath()).size(), 2u);
}

TEST_F(RecoveryTest, UnknownAddressSucceedsWithoutMail) {
  auto res = recover("nobody@example.org", kReturnLink);
  ASSERT_TRUE(res);
  // The same status as for a known address, so the answer does not tell whether an account exists.
  // The empty outbox is where the difference shows.
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(outboxFiles(server_->dataDir().outboxPath()).empty());
}

TEST_F(RecoveryTest, LinkWorksOnceThenRedirectsWithAnError) {
  ASSERT_EQ(recover(user_.email, kReturnLink)->status, 200);
  EXPECT_NE(codeFrom(openLatestLink()), "");
  // No second mail was requested, so this opens the used link again. The user still returns to the
  // app, with the error in the query where the code would be.
  const std::string second = openLatestLink();
  EXPECT_EQ(second.rfind(kReturnLink + "?", 0), 0u);
  EXPECT_NE(second.find("error=access_denied"), std::string::npos) << second;
  EXPECT_NE(second.find("error_code=otp_expired"), std::string::npos);
}

TEST_F(RecoveryTest, RedirectOutsideTheAllowListFallsBackToTheSiteUrl) {
  ASSERT_EQ(recover(user_.email, "https://evil.example/steal")->status, 200);
  const std::string link = outboxLink(outboxFiles(server_->dataDir().outboxPath()).front());
  EXPECT_EQ(link.find("evil.example"), std::string::npos);
  // Even a link edited by hand cannot send the code elsewhere.
  const std::string prefix = "http://127.0.0.1:" + std::to_string(port_);
  // Keeps the link's path and valid token, cuts it before its own redirect_to and appends a
  // foreign one. The server has to check the address again when the link is opened, not just when
  // the mail is requested.
  const std::string edited = link.substr(prefix.size(), link.find("&redirect_to=") - prefix.size()) +
                             "&redirect_to=" + urlEncode("https://evil.example/steal");
  auto res = client().Get(edited);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Location").rfind(kReturnLink + "?code=", 0), 0u);
}

TEST_F(RecoveryTest, WithoutChallengeTheLinkCarriesASessionInTheFragment) {
  ASSERT_EQ(recover(user_.email, kReturnLink, false)->status, 200);
  const std::string location = openLatestLink();
  // With no challenge there is no code to exchange, so the tokens come directly, after "#".
  // Browsers do not send that part of an address to a server.
  EXPECT_EQ(location.rfind(kReturnLink + "#access_token=", 0), 0u) << location;
  EXPECT_NE(location.find("&type=recovery"), std::string::npos);
  EXPECT_NE(location.find("&refresh_token="), std::string::npos);
}

TEST_F(RecoveryTest, MalformedChallengeIsRejected) {
  auto res =
      client().Post("/auth/v1/recover", anonHeaders(),
                    json{{"email", user_.email}, {"code_challenge", "short"}, {"code_challenge_method", "s256"}}.dump(),
                    "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(json::parse(res->body)["code"], "validation_failed");
  // The challenge is checked before a mail is written, so a refused request leaves nothing in the
  // outbox.
  EXPECT_TRUE(outboxFiles(server_->dataDir().outboxPath()).empty());
}

}  // namespace
}  // namespace tonvik::backend::testing
