/*
 * Exercises sign-in, token refresh, logout, password change, account administration and rate
 * limiting over HTTP against a running server. Tests usually sign a user in, change something,
 * then probe with refresh and getUser to see whether the session survived. Time moves only when a
 * test advances clock_, so expiry and rate windows can be checked at their exact edge. The
 * ASSERT_TRUE on a response stops the test when no HTTP answer came, before the result is
 * dereferenced.
 */
#include "backend_fixture.hpp"

namespace tonvik::backend::testing {
namespace {

class AuthTest : public BackendTest {
 protected:
  // Sends the anon key as bearer, not the user's access token: the refresh token in the body is
  // all that identifies the session.
  httplib::Result refresh(const std::string& token) {
    return client().Post("/auth/v1/token?grant_type=refresh_token", anonHeaders(),
                         json{{"refresh_token", token}}.dump(), "application/json");
  }
  httplib::Result getUser(const std::string& accessToken) {
    return client().Get("/auth/v1/user", userHeaders(accessToken));
  }
};

TEST_F(AuthTest, PasswordSignInReturnsSessionWithAccessTokenClaims) {
  const User user = createUser("singer@example.org");
  // Other letter case and a trailing space must still find the account; the checks below expect
  // the stored lower-case address in both the reply and the token.
  auto res = signIn("Singer@Example.org ", user.password);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json session = json::parse(res->body);
  EXPECT_EQ(session["token_type"], "bearer");
  EXPECT_EQ(session["expires_in"], 3600);
  // Exact equality works because the manual clock stands still: 1767225600000 / 1000 + 3600 =
  // 1767229200.
  EXPECT_EQ(session["expires_at"], clock_.nowMs() / 1000 + 3600);
  EXPECT_FALSE(session["refresh_token"].get<std::string>().empty());
  EXPECT_EQ(session["user"]["id"], user.id);
  EXPECT_EQ(session["user"]["email"], "singer@example.org");

  const json claims = decodeJwtPayload(session["access_token"]);
  EXPECT_EQ(claims["sub"], user.id);
  EXPECT_EQ(claims["email"], "singer@example.org");
  EXPECT_EQ(claims["role"], "authenticated");
  EXPECT_EQ(claims["aud"], "authenticated");
  EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["iat"].get<std::int64_t>(), 3600);
  EXPECT_TRUE(claims["session_id"].is_string());
}

struct BadSignIn {
  const char* name;
  std::string email;
  std::string password;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadSignIn. Failures then print the case name.
void PrintTo(const BadSignIn& c, std::ostream* os) { *os << c.name; }

class AuthBadSignIn : public AuthTest, public ::testing::WithParamInterface<BadSignIn> {};

// A wrong password, an unknown address and an empty password must give the very same answer, so
// the reply does not tell whether an account exists.
TEST_P(AuthBadSignIn, IsInvalidCredentialsInBothErrorShapes) {
  createUser("singer@example.org", "correct horse");
  auto res = signIn(GetParam().email, GetParam().password);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(json::parse(res->body), (json{{"code", "invalid_credentials"}, {"message", "Invalid login credentials"}}));

  // Without the version header the older shape comes back.
  httplib::Headers oldClient = {{"apikey", server_->dataDir().anonKey()}};
  auto old =
      client().Post("/auth/v1/token?grant_type=password", oldClient,
                    json{{"email", GetParam().email}, {"password", GetParam().password}}.dump(), "application/json");
  ASSERT_TRUE(old);
  // In this shape "code" is the HTTP status as a number and the error's name moves to
  // "error_code".
  EXPECT_EQ(json::parse(old->body),
            (json{{"code", 400}, {"error_code", "invalid_credentials"}, {"msg", "Invalid login credentials"}}));
}

// WrongPassword differs from the real password only in the case of its last letter, which proves
// that passwords, unlike e-mail addresses, are compared case-sensitively. The lambda's names
// become part of the test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, AuthBadSignIn,
                         ::testing::Values(BadSignIn{"WrongPassword", "singer@example.org", "correct horsE"},
                                           BadSignIn{"UnknownEmail", "nobody@example.org", "correct horse"},
                                           BadSignIn{"EmptyPassword", "singer@example.org", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AuthTest, ApiKeyIsRequiredAndMustBeTheAnonKey) {
  const User user = signedInUser("singer@example.org");
  // A valid bearer token does not stand in for the apikey header.
  auto missing = client().Get("/auth/v1/user", httplib::Headers{{"Authorization", "Bearer " + user.accessToken()}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 401);
  EXPECT_EQ(json::parse(missing->body)["message"], "No API key found in request");

  // The second value is a live access token, which works as a bearer but must be refused as an API
  // key.
  for (const std::string& wrongKey : {std::string("not-a-key"), user.accessToken()}) {
    auto wrong = client().Get("/rest/v1/app_content", httplib::Headers{{"apikey", wrongKey}});
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    EXPECT_EQ(json::parse(wrong->body)["message"], "Invalid API key");
  }
}

// Spends first to get the second token and that one to get the third, then presents first again.
// The order matters: first must already be spent, and the third still unused, for the last checks
// to show that one reuse ends everything.
TEST_F(AuthTest, RefreshRotatesAndReuseRevokesTheWholeFamily) {
  const User user = signedInUser("singer@example.org");
  const std::string first = user.session["refresh_token"];

  auto second = refresh(first);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->status, 200) << second->body;
  const json secondSession = json::parse(second->body);
  const std::string secondToken = secondSession["refresh_token"];
  EXPECT_NE(secondToken, first);
  // Rotation keeps the session id, which is what ties the tokens together as one family.
  EXPECT_EQ(decodeJwtPayload(secondSession["access_token"])["session_id"],
            decodeJwtPayload(user.accessToken())["session_id"]);

  auto third = refresh(secondToken);
  ASSERT_TRUE(third);
  ASSERT_EQ(third->status, 200);
  const std::string thirdToken = json::parse(third->body)["refresh_token"];

  // The first token comes back: a copy leaked, so the session ends for everybody holding it.
  auto reuse = refresh(first);
  ASSERT_TRUE(reuse);
  EXPECT_EQ(reuse->status, 400);
  EXPECT_EQ(json::parse(reuse->body)["code"], "refresh_token_already_used");

  // This token was never spent, so its refusal comes from the ended session. That is why the code
  // is refresh_token_not_found and not refresh_token_already_used.
  auto latest = refresh(thirdToken);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->status, 400);
  EXPECT_EQ(json::parse(latest->body)["code"], "refresh_token_not_found");

  // The access token has not expired, as the clock never moved. The refusal shows that the server
  // looks up the session and does not rely on signature and expiry alone.
  auto me = getUser(user.accessToken());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 403);
  EXPECT_EQ(json::parse(me->body)["code"], "session_not_found");
}

TEST_F(AuthTest, UnknownRefreshTokenAndUnknownGrant) {
  auto unknown = refresh("never-issued");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 400);
  EXPECT_EQ(json::parse(unknown->body)["code"], "refresh_token_not_found");

  auto grant = client().Post("/auth/v1/token?grant_type=magic", anonHeaders(), "{}", "application/json");
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->status, 400);
  EXPECT_EQ(json::parse(grant->body)["code"], "validation_failed");
}

TEST_F(AuthTest, CurrentUserNeedsALiveUnexpiredToken) {
  const User user = signedInUser("singer@example.org");
  auto me = getUser(user.accessToken());
  ASSERT_TRUE(me);
  ASSERT_EQ(me->status, 200);
  EXPECT_EQ(json::parse(me->body)["email"], "singer@example.org");

  // The headers are built by hand because anonHeaders would add a bearer token. A missing token
  // gives 401, while one that is present but unusable gives 403.
  auto noToken = client().Get("/auth/v1/user", httplib::Headers{{"apikey", server_->dataDir().anonKey()},
                                                                {"X-Supabase-Api-Version", "2024-01-01"}});
  ASSERT_TRUE(noToken);
  EXPECT_EQ(noToken->status, 401);
  EXPECT_EQ(json::parse(noToken->body)["code"], "no_authorization");

  // Moves the clock exactly onto the token's exp, so this also fixes the boundary: a token is
  // already expired when now equals exp.
  clock_.advanceMs(3600 * 1000);
  auto expired = getUser(user.accessToken());
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, 403);
  EXPECT_EQ(json::parse(expired->body)["code"], "bad_jwt");
}

TEST_F(AuthTest, LogoutEndsTheSession) {
  const User user = signedInUser("singer@example.org");
  auto out = client().Post("/auth/v1/logout?scope=global", userHeaders(user.accessToken()), "", "application/json");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 204);
  // Logout must cut off both ways back in: the refresh token is gone, and the unexpired access
  // token is refused too.
  auto again = refresh(user.session["refresh_token"]);
  ASSERT_TRUE(again);
  EXPECT_EQ(json::parse(again->body)["code"], "refresh_token_not_found");
  auto me = getUser(user.accessToken());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 403);
}

TEST_F(AuthTest, PasswordChangeRulesAndOtherSessionsEnd) {
  const User user = signedInUser("singer@example.org");
  // A second sign-in with the same password opens a separate session beside the first, so the test
  // can see which of them survives the change.
  auto other = signIn(user.email, user.password);
  ASSERT_TRUE(other);
  const json otherSession = json::parse(other->body);

  struct Case {
    std::string password;
    int status;
    std::string code;
  };
  // Both refusals run before the successful change, because same_password is judged against the
  // current password, which is still user.password here.
  for (const Case& c : {Case{"short", 422, "weak_password"}, Case{user.password, 422, "same_password"}}) {
    auto res = client().Put("/auth/v1/user", userHeaders(user.accessToken()), json{{"password", c.password}}.dump(),
                            "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.password;
    EXPECT_EQ(json::parse(res->body)["code"], c.code);
  }

  auto changed = client().Put("/auth/v1/user", userHeaders(user.accessToken()),
                              json{{"password", " new password "}}.dump(), "application/json");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 200);
  auto otherRefresh = refresh(otherSession["refresh_token"]);
  ASSERT_TRUE(otherRefresh);
  EXPECT_EQ(otherRefresh->status, 400) << "the second session must end with the password change";
  // The session that made the change keeps working, even with the refresh token it got before the
  // change.
  auto ownRefresh = refresh(user.session["refresh_token"]);
  ASSERT_TRUE(ownRefresh);
  EXPECT_EQ(ownRefresh->status, 200);

  auto withSpaces = signIn(user.email, " new password ");
  ASSERT_TRUE(withSpaces);
  EXPECT_EQ(withSpaces->status, 200) << "the password is stored exactly as sent";
}

TEST_F(AuthTest, AdminDeleteNeedsServiceRoleAndRemovesTheAccountWithItsRows) {
  const User user = signedInUser("leaver@example.org");
  const User other = signedInUser("stayer@example.org");
  auto post = client().Post("/rest/v1/feedback_posts", userHeaders(user.accessToken()),
                            json{{"user_id", user.id}, {"title", "bye"}}.dump(), "application/json");
  ASSERT_TRUE(post);
  ASSERT_EQ(post->status, 201);

  const std::string path = "/auth/v1/admin/users/" + user.id;
  // As bearer, an ordinary user's token and the anon key are both refused, even when the user asks
  // to delete their own account.
  for (const std::string& notAdmin : {user.accessToken(), server_->dataDir().anonKey()}) {
    auto refused = client().Delete(path, userHeaders(notAdmin));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(json::parse(refused->body)["code"], "not_admin");
  }

  const httplib::Headers admin = serviceRoleHeaders();
  auto removed = client().Delete(path, admin);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 200) << removed->body;
  // The same key deletes twice, so the 404 means the account is gone, not that access was lost.
  auto again = client().Delete(path, admin);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);

  auto signInAfter = signIn(user.email, user.password);
  ASSERT_TRUE(signInAfter);
  EXPECT_EQ(signInAfter->status, 400);
  // Read as the other user because anon has no select rule on feedback_posts. Signed-in users may
  // see all posts, so an empty array means the row was deleted, not hidden.
  auto posts = client().Get("/rest/v1/feedback_posts?select=id", userHeaders(other.accessToken()));
  ASSERT_TRUE(posts);
  EXPECT_EQ(json::parse(posts->body), json::array());
}

TEST_F(AuthTest, AdminReadOfAUserNeedsServiceRoleAndEndsWithTheAccount) {
  const User user = signedInUser("looked-up@example.org");
  const std::string path = "/auth/v1/admin/users/" + user.id;
  for (const std::string& notAdmin : {user.accessToken(), server_->dataDir().anonKey()}) {
    auto refused = client().Get(path, userHeaders(notAdmin));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(json::parse(refused->body)["code"], "not_admin");
  }
  const httplib::Headers admin = serviceRoleHeaders();
  auto found = client().Get(path, admin);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->status, 200) << found->body;
  EXPECT_EQ(json::parse(found->body)["id"], user.id);
  EXPECT_EQ(json::parse(found->body)["email"], user.email);

  // A malformed id and a well-formed one that belongs to nobody get the same 404.
  for (const std::string& missing : {std::string("not-a-uuid"), std::string("00000000-0000-4000-8000-000000000000")}) {
    auto unknown = client().Get("/auth/v1/admin/users/" + missing, admin);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404) << missing;
  }
  auto removed = client().Delete(path, admin);
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->status, 200);
  auto gone = client().Get(path, admin);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  // serviceRoleHeaders sends no version header, so the older error shape comes back and the name
  // is under "error_code"; the refusals above used userHeaders and read "code".
  EXPECT_EQ(json::parse(gone->body)["error_code"], "user_not_found");
}

class AuthRateLimitTest : public AuthTest {
 protected:
  // SetUp calls this before it creates the server, so the small limits hold from the first
  // request.
  void tune(BackendConfig& config) override {
    config.tokenRequestsPerWindow = 3;
    config.tokenRateWindowMs = 1000;
  }
};

TEST_F(AuthRateLimitTest, TokenRequestsPerAddressAreLimitedWithinTheWindow) {
  // Failed sign-ins use up the allowance as well: three get the normal 400, and the fourth, at the
  // same clock time, gets 429.
  for (int i = 0; i < 3; ++i) {
    auto res = signIn("nobody@example.org", "whatever");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
  }
  auto limited = signIn("nobody@example.org", "whatever");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(json::parse(limited->body)["code"], "over_request_rate_limit");

  // One full window of 1000 ms is enough for requests to be let through again; the 400 shows that
  // the credentials are being checked once more.
  clock_.advanceMs(1000);
  auto later = signIn("nobody@example.org", "whatever");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 400);
}

}  // namespace
}  // namespace tonvik::backend::testing
