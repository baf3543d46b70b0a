/*
 * Drives the table endpoints over HTTP as two signed-in users and compares rows, headers and error
 * codes. Rows get in through the API where a user may write them, and straight through the
 * database for terms and for one row without a date. Later reads go through the API again, so
 * filters, order, embedding and access rules are tested together. The clock moves by hand, which
 * keeps the order by date predictable.
 */
#include "admin_commands.hpp"
#include "backend_fixture.hpp"

namespace tonvik::backend::testing {
namespace {

// This media type in Accept asks for one bare object in place of an array; the same type is
// expected back in Content-Type.
const char* kSingle = "application/vnd.pgrst.object+json";

class RestTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    alice_ = signedInUser("alice@example.org");
    bob_ = signedInUser("bob@example.org");
  }

  // With single set, the server must answer with exactly one row or an error, and the body is an
  // object instead of an array.
  httplib::Result get(const std::string& pathAndQuery, const User& user, bool single = false) {
    auto headers = userHeaders(user.accessToken());
    if (single) headers.emplace("Accept", kSingle);
    return client().Get(pathAndQuery, headers);
  }

  // Without representation no Prefer header is sent and a successful insert has an empty body, so
  // callers must not parse it then.
  httplib::Result post(const std::string& path, const User& user, const json& body, bool representation = true) {
    auto headers = userHeaders(user.accessToken());
    if (representation) headers.emplace("Prefer", "return=representation");
    return client().Post(path, headers, body.dump(), "application/json");
  }

  json postFeedback(const User& author, const std::string& title) {
    // Each post gets a date one second after the one before. Without the step two posts could
    // share a date, and newest-first order would be undecided.
    clock_.advanceMs(1000);
    auto res = post("/rest/v1/feedback_posts", author,
                    {{"user_id", author.id}, {"title", title}, {"description", ""}, {"category", "bug"}});
    // EXPECT is used because ASSERT cannot return from a function that yields a value. With no
    // response at all the result is a null json.
    EXPECT_TRUE(res && res->status == 201) << (res ? res->body : "no response");
    return res ? json::parse(res->body).at(0) : json();
  }

  void seedTerms(int count) {
    // Each round has a new title and text, so each becomes a version of its own: seedTerms(3)
    // leaves versions 1, 2 and 3. The "About us" text is the same each time and stays a single row
    // of app_content.
    for (int i = 1; i <= count; ++i) {
      SeedContent content{"Terms v" + std::to_string(i), "text " + std::to_string(i), "About us"};
      ASSERT_TRUE(seedContent(server_->database(), content, clock_.nowMs()).ok());
    }
  }

  User alice_;
  User bob_;
};

TEST_F(RestTest, LatestTermsByOrderAndLimit) {
  seedTerms(3);
  auto res = get("/rest/v1/license_agreements?select=*&order=version_number.desc.nullslast&limit=1", alice_);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json rows = json::parse(res->body);
  ASSERT_EQ(rows.size(), 1u);
  // Descending order must be applied before the limit; cutting to one row first could return
  // version 1.
  EXPECT_EQ(rows[0]["version_number"], 3);
  EXPECT_EQ(rows[0]["title"], "Terms v3");
  EXPECT_EQ(rows[0]["content"], "text 3");

  auto offset =
      get("/rest/v1/license_agreements?select=version_number&order=version_number.asc&limit=2&offset=1", alice_);
  ASSERT_TRUE(offset);
  // Ascending order gives 1, 2, 3; the offset skips one row and the limit keeps two, which leaves
  // 2 and 3.
  EXPECT_EQ(json::parse(offset->body), (json{{{"version_number", 2}}, {{"version_number", 3}}}));
}

// Content-Range tells which rows of the whole result were sent, and with Prefer: count=exact how many
// the whole result holds (limit and offset aside); HEAD answers the same status and headers, no body.
TEST_F(RestTest, ContentRangeCountsTheWholeResultAndHeadAnswersLikeGet) {
  seedTerms(5);
  // Positions count from zero and include both ends. With five rows, offset 3 and limit 2 send
  // rows 3 and 4, hence "3-4/5". A filter shrinks the total, so versions above 3 give "0-1/2".
  // With no rows the range is "*", and without count=exact the total is "*".
  const struct {
    const char* query;
    bool counted;
    const char* range;
  } cases[] = {
      {"order=version_number.asc&limit=2", true, "0-1/5"},
      {"order=version_number.asc&limit=2&offset=3", true, "3-4/5"},
      {"version_number=gt.3", true, "0-1/2"},
      {"version_number=gt.9", true, "*/0"},
      {"order=version_number.asc&limit=2&offset=3", false, "3-4/*"},
      {"version_number=gt.9", false, "*/*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query) + (c.counted ? " counted" : ""));
    auto headers = userHeaders(alice_.accessToken());
    if (c.counted) headers.emplace("Prefer", "count=exact");
    const std::string path = std::string("/rest/v1/license_agreements?select=version_number&") + c.query;
    auto got = client().Get(path, headers);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200) << got->body;
    EXPECT_EQ(got->get_header_value("Content-Range"), c.range);
    // The same path and headers as the GET, so the two Content-Range values must agree even though
    // nothing is sent as a body.
    auto head = client().Head(path, headers);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200) << head->body;
    EXPECT_TRUE(head->body.empty());
    EXPECT_EQ(head->get_header_value("Content-Range"), c.range);
  }
  // Rows the caller may not see are not counted.
  ASSERT_EQ(post("/rest/v1/user_eula_acceptances", alice_, {{"user_id", alice_.id}, {"agreement_version", 1}})->status,
            201);
  // Bob asks for all rows while the one that exists belongs to Alice. A total of 1 would tell him
  // about a row he cannot read.
  auto headers = userHeaders(bob_.accessToken());
  headers.emplace("Prefer", "count=exact");
  auto others = client().Get("/rest/v1/user_eula_acceptances?select=*", headers);
  ASSERT_TRUE(others);
  EXPECT_EQ(others->get_header_value("Content-Range"), "*/0");
}

struct SingleCase {
  const char* name;
  // Path and query together, passed to get() as they are.
  std::string query;
  int status;
  // Compared on refusal only; it must state how many rows were found.
  std::string details;
};

void PrintTo(const SingleCase& c, std::ostream* os) { *os << c.name; }

class RestSingleObject : public RestTest, public ::testing::WithParamInterface<SingleCase> {};

TEST_P(RestSingleObject, CoercesExactlyOneRow) {
  // Two versions of the terms are needed for the TwoRows case, while about_me still has one row.
  seedTerms(2);
  auto res = get(GetParam().query, alice_, true);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, GetParam().status) << res->body;
  const json body = json::parse(res->body);
  if (GetParam().status == 200) {
    EXPECT_TRUE(body.is_object());
    EXPECT_EQ(body["content"], "About us");
    // Compared as a prefix, since a parameter such as a charset may follow the media type.
    EXPECT_EQ(res->get_header_value("Content-Type").rfind(kSingle, 0), 0u);
  } else {
    EXPECT_EQ(body["code"], "PGRST116");
    EXPECT_EQ(body["message"], "Cannot coerce the result to a single JSON object");
    EXPECT_EQ(body["details"], GetParam().details);
  }
}

// One row is the sole count that works. Zero and two both give 406 with the same code and message,
// and the details tell them apart.
INSTANTIATE_TEST_SUITE_P(
    Rows, RestSingleObject,
    ::testing::Values(SingleCase{"OneRow", "/rest/v1/app_content?select=content&key=eq.about_me", 200, ""},
                      SingleCase{"NoRow", "/rest/v1/app_content?select=content&key=eq.missing", 406,
                                 "The result contains 0 rows"},
                      SingleCase{"TwoRows", "/rest/v1/license_agreements?select=*", 406, "The result contains 2 rows"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RestTest, FeedbackBoardWithVotesNewestFirstUndatedLast) {
  const json older = postFeedback(alice_, "Older");
  const json newer = postFeedback(bob_, "Newer");
  {
    // A row without a date, as an operator might leave one; it must sort last.
    std::lock_guard lock(server_->database().mutex());
    // Written straight to the database with its mutex held, and without created_at, so the date
    // stays null. The block ends before the next request, so the test does not hold the lock while
    // it waits for the server.
    Statement raw = server_->database().prepare(
        "INSERT INTO feedback_posts (id, user_id, title, category) VALUES ('00000000-0000-4000-8000-000000000001', ?, "
        "'Undated', 'feature')");
    raw.bind(1, alice_.id);
    ASSERT_EQ(raw.step(), StepResult::Done);
  }
  // Both votes go to the older post. That leaves the newer one without votes and shows that votes
  // are attached by post and not by position. No representation is asked for, so the body must be
  // empty.
  for (const User* voter : {&alice_, &bob_}) {
    auto vote = post("/rest/v1/feedback_votes", *voter, {{"post_id", older["id"]}, {"user_id", voter->id}}, false);
    ASSERT_TRUE(vote);
    EXPECT_EQ(vote->status, 201);
    EXPECT_TRUE(vote->body.empty());
  }

  // The space in the select list is sent as %20 and must not become part of the relation's name.
  auto res = get("/rest/v1/feedback_posts?select=*,%20feedback_votes(user_id)&order=created_at.desc.nullslast", alice_);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json rows = json::parse(res->body);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["title"], "Newer");
  EXPECT_EQ(rows[1]["title"], "Older");
  EXPECT_EQ(rows[2]["title"], "Undated");
  // A post without votes has an empty array, not null and not a missing key, so a client can count
  // the votes without a special case.
  EXPECT_EQ(rows[0]["feedback_votes"], json::array());
  EXPECT_EQ(rows[1]["feedback_votes"], (json{{{"user_id", alice_.id}}, {{"user_id", bob_.id}}}));
  // postFeedback sends no status, so "open" is the value the server side fills in.
  EXPECT_EQ(rows[1]["status"], "open");
  EXPECT_EQ(rows[1]["category"], "bug");
  EXPECT_EQ(newer["user_id"], bob_.id);
}

TEST_F(RestTest, ColumnListReturnsOnlyThoseColumns) {
  postFeedback(alice_, "Only title");
  auto res = get("/rest/v1/feedback_posts?select=title,status", alice_);
  ASSERT_TRUE(res);
  // Comparing the whole body also proves that no further column, such as id, slips in.
  EXPECT_EQ(json::parse(res->body), (json{{{"title", "Only title"}, {"status", "open"}}}));
}

TEST_F(RestTest, AcceptanceRoundTripAndDuplicateVoteConflict) {
  auto accepted = post("/rest/v1/user_eula_acceptances", alice_, {{"user_id", alice_.id}, {"agreement_version", 3}});
  ASSERT_TRUE(accepted);
  ASSERT_EQ(accepted->status, 201) << accepted->body;
  EXPECT_EQ(json::parse(accepted->body)[0]["agreement_version"], 3);

  auto found =
      get("/rest/v1/user_eula_acceptances?select=*&user_id=eq." + alice_.id + "&agreement_version=eq.3", alice_);
  ASSERT_TRUE(found);
  EXPECT_EQ(json::parse(found->body).size(), 1u);
  auto other =
      get("/rest/v1/user_eula_acceptances?select=*&user_id=eq." + alice_.id + "&agreement_version=eq.2", alice_);
  ASSERT_TRUE(other);
  // No match is an empty array with no error, which is how a client learns that version 2 was not
  // accepted.
  EXPECT_EQ(json::parse(other->body), json::array());

  const json postRow = postFeedback(bob_, "Vote me");
  const json vote = {{"post_id", postRow["id"]}, {"user_id", alice_.id}};
  ASSERT_EQ(post("/rest/v1/feedback_votes", alice_, vote)->status, 201);
  // The same post and user a second time. One vote per user and post is kept by a uniqueness rule,
  // reported as 409 with the database's code 23505.
  auto duplicate = post("/rest/v1/feedback_votes", alice_, vote);
  ASSERT_TRUE(duplicate);
  EXPECT_EQ(duplicate->status, 409);
  EXPECT_EQ(json::parse(duplicate->body)["code"], "23505");
}

TEST_F(RestTest, ArrayInsertIsAllOrNothing) {
  const json postRow = postFeedback(bob_, "Votes");
  // The two rows are identical, so the first is fine alone and the second collides with it. The
  // whole request must fail, or half of an array would remain after an error.
  auto both = post("/rest/v1/feedback_votes", alice_,
                   json::array({{{"post_id", postRow["id"]}, {"user_id", alice_.id}},
                                {{"post_id", postRow["id"]}, {"user_id", alice_.id}}}));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->status, 409);
  auto votes = get("/rest/v1/feedback_votes?post_id=eq." + postRow["id"].get<std::string>(), alice_);
  EXPECT_EQ(json::parse(votes->body), json::array()) << "the first row must be rolled back with the second";
}

TEST_F(RestTest, DeleteWithSeveralFiltersRemovesOnlyTheMatch) {
  const json first = postFeedback(bob_, "First");
  const json second = postFeedback(bob_, "Second");
  // Two votes by the same user: a delete that looked at user_id alone would remove both, so the
  // remaining row proves that the filters are joined with "and".
  for (const json& p : {first, second}) {
    ASSERT_EQ(post("/rest/v1/feedback_votes", alice_, {{"post_id", p["id"]}, {"user_id", alice_.id}})->status, 201);
  }
  auto removed = client().Delete(
      "/rest/v1/feedback_votes?post_id=eq." + first["id"].get<std::string>() + "&user_id=eq." + alice_.id,
      userHeaders(alice_.accessToken()));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 204);
  auto left = get("/rest/v1/feedback_votes?select=post_id", alice_);
  EXPECT_EQ(json::parse(left->body), (json{{{"post_id", second["id"]}}}));

  // The same delete again, now with nothing left to match. Repeating a delete therefore does no
  // harm to a client that missed the first answer.
  auto none = client().Delete(
      "/rest/v1/feedback_votes?post_id=eq." + first["id"].get<std::string>() + "&user_id=eq." + alice_.id,
      userHeaders(alice_.accessToken()));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 204) << "nothing matched is still success";
}

struct ErrorCase {
  const char* name;
  std::string method;
  std::string pathAndQuery;
  // Sent with POST and PATCH; GET and DELETE ignore it.
  std::string body;
  int status;
  std::string code;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class RestErrors : public RestTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(RestErrors, MatchTheHostedCodes) {
  const ErrorCase& c = GetParam();
  const auto headers = userHeaders(alice_.accessToken());
  // Any method other than GET, POST and PATCH is sent as DELETE, so a new case with another method
  // needs its own branch here.
  httplib::Result res = c.method == "GET"     ? client().Get(c.pathAndQuery, headers)
                        : c.method == "POST"  ? client().Post(c.pathAndQuery, headers, c.body, "application/json")
                        : c.method == "PATCH" ? client().Patch(c.pathAndQuery, headers, c.body, "application/json")
                                              : client().Delete(c.pathAndQuery, headers);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, c.status) << res->body;
  const json body = json::parse(res->body);
  EXPECT_EQ(body["code"], c.code);
  // All the keys must be present, even where a value has nothing to say, because clients read the
  // error in this fixed shape.
  EXPECT_TRUE(body.contains("message") && body.contains("details") && body.contains("hint"));
}

// Codes starting with PGRST come from the request layer, and the five-character ones are database
// error codes. The table auth_users gets the same answer as one that does not exist, and embedding
// it fails as an unknown relation, so neither road reveals it. A delete without a filter is
// refused, which keeps a forgotten filter from emptying a table.
INSTANTIATE_TEST_SUITE_P(
    Cases, RestErrors,
    ::testing::Values(
        ErrorCase{"UnknownTable", "GET", "/rest/v1/profiles?select=*", "", 404, "PGRST205"},
        ErrorCase{"UnknownTableInsert", "POST", "/rest/v1/auth_users", "{}", 404, "PGRST205"},
        ErrorCase{"UnknownFilterColumn", "GET", "/rest/v1/feedback_posts?colour=eq.red", "", 400, "42703"},
        ErrorCase{"UnknownSelectColumn", "GET", "/rest/v1/feedback_posts?select=id,colour", "", 400, "42703"},
        ErrorCase{"UnknownOrderColumn", "GET", "/rest/v1/feedback_posts?order=colour.desc", "", 400, "42703"},
        ErrorCase{"UnknownEmbed", "GET", "/rest/v1/feedback_posts?select=*,auth_users(*)", "", 400, "PGRST200"},
        ErrorCase{"BadOperator", "GET", "/rest/v1/feedback_posts?title=like.x", "", 400, "PGRST100"},
        ErrorCase{"BadSelectSyntax", "GET", "/rest/v1/feedback_posts?select=id,(", "", 400, "PGRST100"},
        ErrorCase{"NotAUuid", "GET", "/rest/v1/feedback_votes?user_id=eq.42", "", 400, "22P02"},
        ErrorCase{"NotAnInteger", "GET", "/rest/v1/license_agreements?version_number=eq.x", "", 400, "22P02"},
        ErrorCase{"UnknownInsertColumn", "POST", "/rest/v1/feedback_posts", R"({"colour":"red"})", 400, "PGRST204"},
        ErrorCase{"InvalidJson", "POST", "/rest/v1/feedback_posts", "{oops", 400, "PGRST102"},
        ErrorCase{"EmptyBody", "POST", "/rest/v1/feedback_posts", "", 400, "PGRST102"},
        ErrorCase{"DeleteWithoutFilter", "DELETE", "/rest/v1/feedback_votes", "", 400, "21000"},
        ErrorCase{"UpdateIsNotGranted", "PATCH", "/rest/v1/feedback_posts?title=eq.x", R"({"status":"done"})", 403,
                  "42501"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RestTest, NotNullViolationIsReported) {
  // The title is left out, not sent as an empty string. The empty description in postFeedback is
  // accepted, so an absent value and an empty one are different things here.
  auto res = post("/rest/v1/feedback_posts", alice_, {{"user_id", alice_.id}, {"category", "bug"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(json::parse(res->body)["code"], "23502");
}

}  // namespace
}  // namespace tonvik::backend::testing
