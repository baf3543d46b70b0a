/*
 * Drives the backend's REST and auth endpoints over HTTP, as signed-in users and as an anonymous
 * caller, to check row ownership, columns closed to clients, token validity and the parsing of
 * filters. One base fixture signs in two users before each test and holds the insert and denial
 * helpers. Two parameterised fixtures derive from it: one takes functions that turn a genuine
 * token's claims and secret into a bad token, the other takes strings full of query grammar.
 * Expectations rest on the HTTP status together with the machine code in the JSON body, and where
 * a status alone proves little, a second read checks the stored rows.
 */
#include "admin_commands.hpp"
#include "backend_fixture.hpp"
#include "crypto.hpp"
#include "common.hpp"

namespace tonvik::backend::testing {
namespace {

// Two users are needed so that one can act on rows the other owns; GoogleTest builds a new fixture
// per test, so tokens and ids don't carry over between tests.
class SecurityTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    alice_ = signedInUser("alice@example.org");
    bob_ = signedInUser("bob@example.org");
  }

  httplib::Result insertAs(const httplib::Headers& headers, const std::string& table, const json& row) {
    return client().Post("/rest/v1/" + table, headers, row.dump(), "application/json");
  }

  // Returns the row as stored, because callers need its "id". The representation header makes the
  // answer an array with the inserted row, hence at(0). The check is an EXPECT since ASSERT macros
  // only compile in functions returning void.
  json bobsPost() {
    auto res = insertAs(withRepresentation(userHeaders(bob_.accessToken())), "feedback_posts",
                        {{"user_id", bob_.id}, {"title", "Bob's idea"}, {"category", "feature"}});
    EXPECT_TRUE(res && res->status == 201);
    return json::parse(res->body).at(0);
  }

  static httplib::Headers withRepresentation(httplib::Headers headers) {
    headers.emplace("Prefer", "return=representation");
    return headers;
  }

  // 42501 is PostgreSQL's code for insufficient privilege. The status depends on the caller: 403
  // for a signed-in user, 401 for an anonymous one. The ASSERT leaves only this helper, so the
  // calling test goes on to its next check.
  static void expectDenied(const httplib::Result& res, int status) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status) << res->body;
    EXPECT_EQ(json::parse(res->body)["code"], "42501");
  }

  User alice_;
  User bob_;
};

TEST_F(SecurityTest, SignedInUserWritesOnlyRowsOfTheirOwn) {
  const json post = bobsPost();
  const auto alice = userHeaders(alice_.accessToken());
  expectDenied(insertAs(alice, "user_eula_acceptances", {{"user_id", bob_.id}, {"agreement_version", 1}}), 403);
  expectDenied(insertAs(alice, "feedback_votes", {{"post_id", post["id"]}, {"user_id", bob_.id}}), 403);
  expectDenied(insertAs(alice, "feedback_posts", {{"user_id", bob_.id}, {"title", "As Bob"}}), 403);
  // Leaving user_id out is refused too: the row doesn't fall back to the caller.
  expectDenied(insertAs(alice, "feedback_votes", {{"post_id", post["id"]}}), 403);
  expectDenied(insertAs(alice, "system_logs", {{"user_id", bob_.id}, {"message", "as Bob"}}), 403);
  // Columns the client may not set, even on its own rows.
  expectDenied(insertAs(alice, "feedback_posts", {{"user_id", alice_.id}, {"title", "Mine"}, {"status", "done"}}), 403);
  expectDenied(insertAs(alice, "license_agreements", {{"version_number", 9}, {"title", "Mine"}, {"content", "x"}}),
               403);
}

TEST_F(SecurityTest, UserCannotDeleteAnotherUsersVote) {
  const json post = bobsPost();
  ASSERT_EQ(insertAs(userHeaders(bob_.accessToken()), "feedback_votes", {{"post_id", post["id"]}, {"user_id", bob_.id}})
                ->status,
            201);
  // The filter names Bob's vote exactly, but the request carries Alice's token. The answer is
  // still 204, so the status can't tell whether a row went; reading the votes as Bob settles it.
  auto res =
      client().Delete("/rest/v1/feedback_votes?post_id=eq." + post["id"].get<std::string>() + "&user_id=eq." + bob_.id,
                      userHeaders(alice_.accessToken()));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  auto votes = client().Get("/rest/v1/feedback_votes?select=user_id", userHeaders(bob_.accessToken()));
  ASSERT_TRUE(votes);
  // The nested braces build an array holding one object, so both a missing vote and an extra one
  // fail here.
  EXPECT_EQ(json::parse(votes->body), (json{{{"user_id", bob_.id}}})) << "Bob's vote must survive";
}

TEST_F(SecurityTest, AcceptancesAreVisibleOnlyToTheirOwner) {
  ASSERT_EQ(insertAs(userHeaders(bob_.accessToken()), "user_eula_acceptances",
                     {{"user_id", bob_.id}, {"agreement_version", 1}})
                ->status,
            201);
  auto asAlice =
      client().Get("/rest/v1/user_eula_acceptances?user_id=eq." + bob_.id, userHeaders(alice_.accessToken()));
  ASSERT_TRUE(asAlice);
  // The row is known to exist from the 201 above, so an empty array means it was hidden from
  // Alice. Reading another user's rows yields no match instead of an error.
  EXPECT_EQ(json::parse(asAlice->body), json::array());
}

TEST_F(SecurityTest, AnonymousCallersMayOnlyLogWithoutAUser) {
  const auto anon = anonHeaders();
  auto ok = insertAs(anon, "system_logs",
                     {{"user_id", nullptr},
                      {"platform", "desktop"},
                      {"layer", "client"},
                      {"severity", "INFO"},
                      {"message", "started"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 201) << ok->body;
  expectDenied(insertAs(anon, "system_logs", {{"user_id", alice_.id}, {"message", "spoofed"}}), 401);
  expectDenied(insertAs(anon, "feedback_posts", {{"title", "anon"}}), 401);
  expectDenied(client().Get("/rest/v1/license_agreements?select=*", anon), 401);
  expectDenied(client().Get("/rest/v1/feedback_posts?select=*", anon), 401);

  // Without any Authorization header the caller is anonymous too.
  expectDenied(client().Get("/rest/v1/app_content", httplib::Headers{{"apikey", server_->dataDir().anonKey()}}), 401);
}

TEST_F(SecurityTest, NobodyReadsTheEventLog) {
  // This insert doesn't ask for the row back, which is why it succeeds although its author can't
  // read the table.
  auto own = insertAs(userHeaders(alice_.accessToken()), "system_logs", {{"user_id", alice_.id}, {"message", "hi"}});
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 201);
  expectDenied(client().Get("/rest/v1/system_logs?select=*", userHeaders(alice_.accessToken())), 403);
  expectDenied(client().Get("/rest/v1/system_logs?select=*", anonHeaders()), 401);
  // Asking for the inserted row back is a read as well.
  expectDenied(insertAs(withRepresentation(userHeaders(alice_.accessToken())), "system_logs", {{"message", "echo"}}),
               403);
}

// One way of making a bad token. make receives the server's real signing secret, the claims of
// Alice's valid token and the current time in seconds; restCode is the code the REST side must
// answer with.
struct ForgedToken {
  // Also becomes the test's name suffix, so it must be unique and hold only characters GoogleTest
  // allows there.
  const char* name;
  std::function<std::string(const std::string& secret, const json& validClaims, std::int64_t nowSec)> make;
  std::string restCode;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace;
// without it a failing case would be printed as raw bytes.
void PrintTo(const ForgedToken& c, std::ostream* os) { *os << c.name; }

class SecurityForgedTokens : public SecurityTest, public ::testing::WithParamInterface<ForgedToken> {};

TEST_P(SecurityForgedTokens, AreRejectedByRestAndAuth) {
  const json claims = decodeJwtPayload(alice_.accessToken());
  // The clock counts milliseconds while "exp" is in seconds: 1700000000999 becomes 1700000000, and
  // the Expired case then sets exp to 1699999999.
  const std::string token = GetParam().make(server_->dataDir().jwtSecret(), claims, clock_.nowMs() / 1000);

  auto rest = client().Get("/rest/v1/feedback_posts?select=*", userHeaders(token));
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->status, 401);
  EXPECT_EQ(json::parse(rest->body)["code"], GetParam().restCode);

  auto auth = client().Get("/auth/v1/user", userHeaders(token));
  ASSERT_TRUE(auth);
  // The auth endpoint answers 403 "bad_jwt" for each case, whereas REST tells an expired token
  // from the others.
  EXPECT_EQ(auth->status, 403);
  EXPECT_EQ(json::parse(auth->body)["code"], "bad_jwt");
}

std::string segment(const json& value) { return crypto::base64UrlEncode(value.dump()); }

INSTANTIATE_TEST_SUITE_P(
    Tokens, SecurityForgedTokens,
    ::testing::Values(ForgedToken{"WrongSecret",
                                  [](const std::string&, const json& c, std::int64_t) {
                                    // The claims stay valid and only the key differs, so the
                                    // signature check alone must refuse it.
                                    return signJwtHs256(c, crypto::toHex(crypto::randomBytes(32)));
                                  },
                                  "PGRST301"},
                      ForgedToken{"Expired",
                                  [](const std::string& secret, const json& c, std::int64_t now) {
                                    json expired = c;
                                    // Signed with the real secret, so expiry is the only reason
                                    // left to refuse it; this is the case with its own REST code.
                                    expired["exp"] = now - 1;
                                    return signJwtHs256(expired, secret);
                                  },
                                  "PGRST303"},
                      ForgedToken{"AlgNone",
                                  [](const std::string&, const json& c, std::int64_t) {
                                    // The final dot leaves an empty signature, keeping the
                                    // three-segment form.
                                    return segment({{"alg", "none"}, {"typ", "JWT"}}) + "." + segment(c) + ".";
                                  },
                                  "PGRST301"},
                      ForgedToken{"SubjectSwapped",
                                  [](const std::string& secret, const json& c, std::int64_t) {
                                    const std::string genuine = signJwtHs256(c, secret);
                                    json other = c;
                                    other["sub"] = crypto::randomUuid();
                                    // Keeps the header with its first dot and the signature with
                                    // its last: "h.p.s" becomes "h." + new payload + ".s". The
                                    // signature still covers the old payload.
                                    return genuine.substr(0, genuine.find('.') + 1) + segment(other) +
                                           genuine.substr(genuine.rfind('.'));
                                  },
                                  "PGRST301"},
                      ForgedToken{"Garbage",
                                  [](const std::string&, const json&, std::int64_t) { return std::string("abc"); },
                                  "PGRST301"}),
    [](const auto& info) { return std::string(info.param.name); });

class SecurityFilterValues : public SecurityTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(SecurityFilterValues, AreMatchedAsPlainValues) {
  const std::string title = GetParam();
  auto created =
      insertAs(userHeaders(alice_.accessToken()), "feedback_posts", {{"user_id", alice_.id}, {"title", title}});
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201);
  // A second row gives the filter something to wrongly match; if the value were read as a
  // condition, "other" could come back too.
  ASSERT_EQ(insertAs(userHeaders(alice_.accessToken()), "feedback_posts", {{"user_id", alice_.id}, {"title", "other"}})
                ->status,
            201);

  // The client quotes values carrying grammar characters, escaping quotes and backslashes inside.
  std::string quoted = "\"";
  for (char ch : title) {
    // back\slash, 10 characters, becomes 13: one added backslash and two enclosing quotes.
    if (ch == '"' || ch == '\\') quoted += '\\';
    quoted += ch;
  }
  quoted += "\"";
  // URL encoding comes after quoting, because the server undoes them in the opposite order.
  auto found = client().Get("/rest/v1/feedback_posts?select=title&title=eq." + urlEncode(quoted),
                            userHeaders(alice_.accessToken()));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->status, 200) << found->body;
  EXPECT_EQ(json::parse(found->body), (json{{{"title", title}}}));

  auto all = client().Get("/rest/v1/feedback_posts?select=title", userHeaders(alice_.accessToken()));
  ASSERT_TRUE(all);
  EXPECT_EQ(json::parse(all->body).size(), 2u) << "the table must be intact";
}

// The values cover SQL quoting, list and operator separators, brackets, the quoting characters
// themselves, LIKE wildcards and text that resembles an operator prefix.
INSTANTIATE_TEST_SUITE_P(Values, SecurityFilterValues,
                         ::testing::Values("'; DROP TABLE feedback_posts; --", "a,b.c:d*", "x) OR (1=1", "say \"hi\"",
                                           "back\\slash", "100% _match_", "eq.nested"));

TEST_F(SecurityTest, NastyValuesInUuidAndColumnPositionsAreRejectedNotRun) {
  auto uuid =
      client().Get("/rest/v1/feedback_votes?user_id=eq." + urlEncode("' OR 1=1 --"), userHeaders(alice_.accessToken()));
  ASSERT_TRUE(uuid);
  // 22P02 is PostgreSQL's code for text that doesn't parse as the column's type, here a uuid.
  EXPECT_EQ(uuid->status, 400);
  EXPECT_EQ(json::parse(uuid->body)["code"], "22P02");

  // Here the hostile text is the parameter's name; its double quote would end a quoted identifier.
  // 42703, undefined column, shows it was looked up as one whole name.
  auto column = client().Get("/rest/v1/feedback_posts?" + urlEncode("title\" = title OR \"1") + "=eq.x",
                             userHeaders(alice_.accessToken()));
  ASSERT_TRUE(column);
  EXPECT_EQ(column->status, 400);
  EXPECT_EQ(json::parse(column->body)["code"], "42703");
}

}  // namespace
}  // namespace tonvik::backend::testing
