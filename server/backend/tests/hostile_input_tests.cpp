// Input built to hurt: nesting that would exhaust the parser's stack, and numbers that do not fit a column.
#include "backend_fixture.hpp"

namespace tonvik::backend::testing {
namespace {

// The brackets balance, so deeplyNested(2) gives "[[]]", which is valid JSON. When the server
// refuses such a body, the reason is its depth and not its syntax.
std::string deeplyNested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Signs in one user before each test and gives the tests a raw insert and a check that the server
// still answers. IntegerColumns builds on it too, so its number cases run with the same signed-in
// user.
class HostileInputTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    user_ = signedInUser("hostile@example.org");
  }

  // Takes the body as text, because the tests need to send exact digits and nesting that a json
  // value might not keep. The Prefer header asks for the stored row back, which is how an accepted
  // number can be compared with what was sent.
  httplib::Result insertRaw(const std::string& table, const std::string& body) {
    auto headers = userHeaders(user_.accessToken());
    headers.emplace("Prefer", "return=representation");
    return client().Post("/rest/v1/" + table, headers, body, "application/json");
  }

  // Sends a fresh request, since an answer to the earlier one does not prove that the server
  // outlived it. A failed ASSERT here leaves just this helper, not the calling test, so call it
  // last.
  void expectAlive() {
    auto health = client().Get("/auth/v1/health", anonHeaders());
    ASSERT_TRUE(health) << "the server went away";
    EXPECT_EQ(health->status, 200);
  }

  User user_;
};

TEST_F(HostileInputTest, HundredThousandNestedArraysAreRefusedAndTheServerLives) {
  // This makes 200,000 bytes, well under the one megabyte that gets a 413 further down, so the
  // answer is about depth and not size.
  const std::string body = deeplyNested(100'000);
  auto rest = client().Post("/rest/v1/feedback_posts", anonHeaders(), body, "application/json");
  ASSERT_TRUE(rest) << "the server went away";
  EXPECT_EQ(rest->status, 400);
  const json restError = json::parse(rest->body);
  EXPECT_EQ(restError["code"], "PGRST102");
  // The message has to name the limit, 64, which is the depth the next test still gets through the
  // parser.
  EXPECT_NE(restError["message"].get<std::string>().find("64"), std::string::npos) << rest->body;

  auto auth = client().Post("/auth/v1/token?grant_type=password", anonHeaders(), body, "application/json");
  ASSERT_TRUE(auth) << "the server went away";
  EXPECT_EQ(auth->status, 400);
  EXPECT_EQ(json::parse(auth->body)["code"], "bad_json");
  expectAlive();
}

TEST_F(HostileInputTest, NestingUpToTheLimitIsStillReadAsJson) {
  // Deep but allowed: the body parses, then fails for what it is (not an object of columns).
  auto res = insertRaw("user_eula_acceptances", deeplyNested(64));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  // The status is 400 here as well, so the message is what shows that the parser accepted depth 64
  // and a later step refused the body.
  EXPECT_EQ(json::parse(res->body)["message"], "Empty or invalid json");
}

struct NumberCase {
  const char* name;
  // Kept as text so that numbers too large for 64 bits, and numbers in quotes, reach the server
  // digit for digit.
  std::string text;  // as written in the request
  int status;
  std::string code;  // empty when accepted
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

// "agreement_version" is the database's 32-bit "integer": what does not fit is refused as the database
// refuses it, never wrapped or widened.
class IntegerColumns : public HostileInputTest, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(IntegerColumns, OutOfRangeIsRefusedNeverWrapped) {
  const NumberCase& c = GetParam();
  auto res =
      insertRaw("user_eula_acceptances", R"({"user_id":")" + user_.id + R"(","agreement_version":)" + c.text + "}");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, c.status) << res->body;
  const json body = json::parse(res->body);
  // An accepted insert returns an array with one row. Comparing the dumped value with the sent
  // text catches a wrapped number as well as one turned into a string or a fraction.
  if (c.code.empty()) {
    EXPECT_EQ(body[0]["agreement_version"].dump(), c.text);
    return;
  }
  EXPECT_EQ(body["code"], c.code);
  // The message shows the number without its JSON quotes, so the quoted case "2147483648" must
  // read the same as the bare one. The fraction case has another code and its message is not
  // compared.
  if (c.code == "22003") {
    std::string shown = c.text;
    std::erase(shown, '"');
    EXPECT_EQ(body["message"], "value \"" + shown + "\" is out of range for type integer");
  }
}

// The cases sit on both sides of each border: the 32-bit limits, the signed 64-bit maximum, one
// past it, and the unsigned 64-bit maximum, which would turn into -1 if it were cut to 32 bits.
INSTANTIATE_TEST_SUITE_P(Cases, IntegerColumns,
                         ::testing::Values(NumberCase{"largest", "2147483647", 201, ""},
                                           NumberCase{"smallest", "-2147483648", 201, ""},
                                           NumberCase{"one_past_largest", "2147483648", 400, "22003"},
                                           NumberCase{"one_below_smallest", "-2147483649", 400, "22003"},
                                           NumberCase{"quoted_past_largest", "\"2147483648\"", 400, "22003"},
                                           NumberCase{"largest_bigint", "9223372036854775807", 400, "22003"},
                                           NumberCase{"past_bigint", "9223372036854775808", 400, "22003"},
                                           NumberCase{"max_unsigned", "18446744073709551615", 400, "22003"},
                                           NumberCase{"fraction", "1.5", 400, "22P02"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The column's type sets the border for a filter value. 2147483648 is refused for the integer
// agreement_version, while the far larger 9223372036854775807 is still fine for the bigint id.
TEST_F(HostileInputTest, OutOfRangeFilterValuesAreRefusedByTheirColumnsType) {
  const struct {
    const char* query;
    int status;
    const char* message;  // of a refusal
  } cases[] = {
      {"user_eula_acceptances?agreement_version=eq.2147483647", 200, ""},
      {"user_eula_acceptances?agreement_version=eq.2147483648", 400,
       "value \"2147483648\" is out of range for type integer"},
      {"user_eula_acceptances?agreement_version=eq.99999999999999999999", 400,
       "value \"99999999999999999999\" is out of range for type integer"},
      {"app_content?id=eq.9223372036854775807", 200, ""},
      {"app_content?id=eq.9223372036854775808", 400, "value \"9223372036854775808\" is out of range for type bigint"},
  };
  for (const auto& c : cases) {
    auto res = client().Get(std::string("/rest/v1/") + c.query, userHeaders(user_.accessToken()));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.query << ": " << res->body;
    if (c.status != 200) {
      EXPECT_EQ(json::parse(res->body)["message"], c.message) << c.query;
    }
  }
}

}  // namespace
}  // namespace tonvik::backend::testing

namespace tonvik::backend::testing {
namespace {

TEST_F(HostileInputTest, BodiesOverOneMegabyteAreRefusedWith413) {
  // The letters alone fill 1,048,576 bytes and the JSON around them adds 12 more, so the body ends
  // just past one megabyte. It is valid JSON, which leaves size as the reason for refusal.
  std::string body = R"({"title":")" + std::string(1024 * 1024, 'a') + R"("})";
  auto res = client().Post("/rest/v1/feedback_posts", userHeaders(user_.accessToken()), body, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  const json error = json::parse(res->body);
  EXPECT_EQ(error["code"], "request_too_large");
  EXPECT_NE(error["message"].get<std::string>().find("1 MB"), std::string::npos) << res->body;
  expectAlive();
}

}  // namespace
}  // namespace tonvik::backend::testing
