// Auth errors as the platform's official client library reads them. The
// library trusts the newer body's "code" only when the answer names API
// version 2024-01-01 or later in its X-Supabase-Api-Version header; else it
// falls back to the older body's "error_code". Its weak-password error takes
// the reasons from "weak_password", and "session_not_found" is the error that
// makes it drop the stored session (SIGNED_OUT).
#include "backend_fixture.hpp"

#include <functional>
#include <optional>
#include <regex>

namespace tonvik::backend::testing {
namespace {

struct ClientError {
  std::optional<std::string> code;   // undefined in the library when nothing could be read
  std::vector<std::string> reasons;  // of a weak-password error
  bool sessionMissing = false;
  std::string message;
};

// The library's error reading, step by step.
ClientError readAsClientLibrary(const httplib::Response& res) {
  ClientError read;
  const json body = json::parse(res.body, nullptr, false);
  std::optional<std::string> version;
  static const std::regex date(R"(2[0-9]{3}-(0[1-9]|1[0-2])-(0[1-9]|1[0-9]|2[0-9]|3[0-1]))");
  if (res.has_header("X-Supabase-Api-Version")) {
    const std::string value = res.get_header_value("X-Supabase-Api-Version");
    if (std::regex_match(value, date)) version = value;
  }
  if (version && *version >= "2024-01-01" && body.is_object() && body.contains("code") && body["code"].is_string()) {
    read.code = body["code"].get<std::string>();
  } else if (body.is_object() && body.contains("error_code") && body["error_code"].is_string()) {
    read.code = body["error_code"].get<std::string>();
  }
  if (read.code == "weak_password" && body.contains("weak_password") && body["weak_password"].is_object()) {
    for (const auto& reason : body["weak_password"].value("reasons", json::array())) read.reasons.push_back(reason);
  }
  read.sessionMissing = read.code == "session_not_found";
  for (const char* key : {"msg", "message", "error_description", "error"}) {
    if (body.is_object() && body.contains(key) && body[key].is_string()) {
      read.message = body[key];
      break;
    }
  }
  return read;
}

class ClientErrorTest : public BackendTest {
 protected:
  // The headers the client sends; `version` empty leaves the header out.
  httplib::Headers headers(const std::string& bearer, const std::string& version) const {
    httplib::Headers h{{"apikey", server_->dataDir().anonKey()}, {"Authorization", "Bearer " + bearer}};
    if (!version.empty()) h.emplace("X-Supabase-Api-Version", version);
    return h;
  }
};

struct ErrorCase {
  const char* name;
  // Makes the failing request for a signed-in user with the given request headers.
  std::function<httplib::Result(httplib::Client&, const User&, const std::function<httplib::Headers(bool)>&)> send;
  int status;
  std::string code;
  std::vector<std::string> reasons;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

const std::vector<ErrorCase>& errorCases() {
  static const std::vector<ErrorCase> cases = {
      {"BadCredentials",
       [](httplib::Client& c, const User& u, const auto& headers) {
         return c.Post("/auth/v1/token?grant_type=password", headers(false),
                       json{{"email", u.email}, {"password", "wrong"}}.dump(), "application/json");
       },
       400,
       "invalid_credentials",
       {}},
      {"WeakPassword",
       [](httplib::Client& c, const User&, const auto& headers) {
         return c.Put("/auth/v1/user", headers(true), json{{"password", "short"}}.dump(), "application/json");
       },
       422,
       "weak_password",
       {"length"}},
      {"SamePassword",
       [](httplib::Client& c, const User& u, const auto& headers) {
         return c.Put("/auth/v1/user", headers(true), json{{"password", u.password}}.dump(), "application/json");
       },
       422,
       "same_password",
       {}},
      {"SessionEndedByTheServer",
       [](httplib::Client& c, const User&, const auto& headers) {
         auto out = c.Post("/auth/v1/logout?scope=global", headers(true), "", "application/json");
         EXPECT_TRUE(out && out->status == 204);
         return c.Get("/auth/v1/user", headers(true));
       },
       403,
       "session_not_found",
       {}},
      {"UnknownRefreshToken",
       [](httplib::Client& c, const User&, const auto& headers) {
         return c.Post("/auth/v1/token?grant_type=refresh_token", headers(false),
                       json{{"refresh_token", "never-issued"}}.dump(), "application/json");
       },
       400,
       "refresh_token_not_found",
       {}},
      {"UnknownRoute",
       [](httplib::Client& c, const User&, const auto& headers) { return c.Get("/auth/v1/nowhere", headers(false)); },
       404,
       "not_found",
       {}},
  };
  return cases;
}

class ClientReadsErrors : public ClientErrorTest,
                          public ::testing::WithParamInterface<std::tuple<ErrorCase, std::string>> {};

// Every version spelling the library sends gets a code it can read, in the shape the version selects.
TEST_P(ClientReadsErrors, WithTheirCodeAndReasons) {
  const auto& [c, version] = GetParam();
  const User user = signedInUser("reader@example.org");
  auto http = client();
  const auto make = [&](bool signedIn) {
    return headers(signedIn ? user.accessToken() : server_->dataDir().anonKey(), version);
  };
  auto res = c.send(http, user, make);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, c.status) << res->body;
  const ClientError read = readAsClientLibrary(*res);
  ASSERT_TRUE(read.code.has_value()) << "the library sees no code in: " << res->body;
  EXPECT_EQ(*read.code, c.code) << res->body;
  EXPECT_EQ(read.reasons, c.reasons) << res->body;
  EXPECT_EQ(read.sessionMissing, c.code == "session_not_found");
  EXPECT_FALSE(read.message.empty()) << res->body;
  if (c.code == "not_found") return;  // routing errors have one shape
  const json body = json::parse(res->body);
  const bool newShape = version == "2024-01-01" || version == "2025-06-30";
  EXPECT_EQ(body["code"].is_string(), newShape) << res->body;
  EXPECT_EQ(res->has_header("X-Supabase-Api-Version"), newShape);
  if (newShape) {
    EXPECT_EQ(res->get_header_value("X-Supabase-Api-Version"), "2024-01-01");
  }
}

INSTANTIATE_TEST_SUITE_P(Auth, ClientReadsErrors,
                         ::testing::Combine(::testing::ValuesIn(errorCases()),
                                            // the current version, a later date, none, and values that are no date
                                            ::testing::Values("2024-01-01", "2025-06-30", "", "2023-12-31",
                                                              "2024-13-01", "latest")),
                         [](const auto& info) {
                           std::string version = std::get<1>(info.param);
                           for (char& ch : version)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  (version.empty() ? std::string("NoVersion") : "V" + version);
                         });

}  // namespace
}  // namespace tonvik::backend::testing
