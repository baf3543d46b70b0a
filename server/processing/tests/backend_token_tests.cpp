// A user signed in at the real tonvik_backend drives the service with the
// access token the backend issued; the service checks it with the backend's
// secret file and refuses every altered or foreign token.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "common/child_process.h"
#include "service_fixture.h"
#include "tonvik/server/base64url.h"
#include "tonvik/server/jwt.h"

using namespace tonvik;
using namespace tonvik::processing;
using namespace tonvik::processing::testing;
using nlohmann::json;

namespace {

// The helper asks the backend program for its anon key and the path of its secret file, then signs
// in over HTTP and returns the token with that path. The test depends on order: the user is added
// before the backend serves, and the secret is read before the service starts, since the service
// takes it as configuration. One upload then creates a task, and every token is tried on the same
// request for that task, so only the token can change the answer.
struct SignedInUser {
  std::string accessToken;
  std::string secretFile;
};

// Checks here are EXPECT because ASSERT needs a void function. After a failed sign-in accessToken
// stays empty, and the caller's assertion on it ends the test.
SignedInUser signInAtBackend(const std::string& dataDir, testsupport::ServerProcess& backend) {
  SignedInUser user;
  const std::string exe = TONVIK_BACKEND_EXE;
  const auto anonKey = testsupport::runCommand(exe, {"keys", "--data", dataDir});
  const auto secretFile = testsupport::runCommand(exe, {"keys", "--data", dataDir, "--jwt-secret-file"});
  EXPECT_EQ(anonKey.exitCode, 0);
  EXPECT_EQ(secretFile.exitCode, 0);
  user.secretFile = secretFile.out.substr(0, secretFile.out.find('\n'));
  httplib::Client client("127.0.0.1", backend.port());
  auto res = client.Post(
      "/auth/v1/token?grant_type=password", {{"apikey", anonKey.out.substr(0, anonKey.out.find('\n'))}},
      json{{"email", "singer@example.org"}, {"password", "correct horse battery"}}.dump(), "application/json");
  EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
  if (res && res->status == 200) user.accessToken = json::parse(res->body)["access_token"];
  return user;
}

}  // namespace

TEST_F(ServiceFixture, TokensIssuedByTheBackendOpenTheServiceAndAlteredOnesDoNot) {
  TempDir backendData;
  const std::string exe = TONVIK_BACKEND_EXE;
  ASSERT_EQ(testsupport::runCommand(
                exe, {"user", "add", "--data", backendData.path(), "--email", "singer@example.org", "--pwhash", "min"},
                "correct horse battery\n")
                .exitCode,
            0);
  testsupport::ServerProcess backend(exe, {"serve", "--data", backendData.path(), "--quiet"});
  ASSERT_GT(backend.port(), 0) << backend.firstLine();
  const SignedInUser user = signInAtBackend(backendData.path(), backend);
  ASSERT_FALSE(user.accessToken.empty());
  auto secret = readSecretFile(user.secretFile);
  ASSERT_TRUE(secret.ok()) << secret.error().message;

  startService(64 * 1024 * 1024, /*workers=*/0, false,
               [&](ServiceConfig& config) { config.jwtSecret = secret.value(); });
  auto form = stemForm(tinyWav(), "bass");
  form.push_back({"access_token", user.accessToken, "", ""});
  auto created = upload(form);
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200) << created->body;
  const std::string taskId = json::parse(created->body)["task_id"];

  auto onDemand = [&](const std::string& accessToken) {
    return client_->Post(
        "/generate-stem-on-demand",
        httplib::MultipartFormDataItems{
            {"task_id", taskId, "", ""}, {"target_stem", "other", "", ""}, {"access_token", accessToken, "", ""}});
  };
  // The untouched token has to pass first; otherwise the refusals below could come from a bad
  // request and prove nothing.
  auto accepted = onDemand(user.accessToken);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200) << accepted->body;

  const std::string& valid = user.accessToken;
  // A token is header.payload.signature, so substr(firstDot) keeps all but the header. The
  // alg_none slice keeps both dots and drops the signature: in "hh.ppp.ss" the dots are at 2 and
  // 6, the length is 6 - 2 + 1 = 5, and ".ppp." remains.
  const auto firstDot = valid.find('.');
  const long long past = unixNowSec() - 10;
  // The last three are signed with the right secret, so only the changed claim can get them
  // refused; wrong_secret changes no claim.
  const struct {
    const char* name;
    std::string token;
  } refused[] = {
      {"equals_appended", valid + "="},
      {"equals_and_text_appended", valid + "=anything"},
      {"bytes_appended", valid + "AAAA"},
      {"changed_header", server::base64UrlEncode(R"({"alg":"HS256","typ":"JWT","x":1})") + valid.substr(firstDot)},
      {"alg_none", server::base64UrlEncode(R"({"alg":"none","typ":"JWT"})") +
                       valid.substr(firstDot, valid.rfind('.') - firstDot + 1)},
      {"wrong_secret", resigned(valid, "not-the-backend-secret-not-the-backend-secret", json::object())},
      {"expired", resigned(valid, secret.value(), {{"exp", past}})},
      {"anon_role", resigned(valid, secret.value(), {{"role", "anon"}})},
      {"foreign_audience", resigned(valid, secret.value(), {{"aud", "another-project"}})},
  };
  for (const auto& variant : refused) {
    auto res = onDemand(variant.token);
    // No answer at all ends the test, while a wrong status is recorded and the remaining tokens
    // are still tried.
    ASSERT_TRUE(res) << variant.name;
    EXPECT_EQ(res->status, 401) << variant.name << ": " << res->body;
  }
}
