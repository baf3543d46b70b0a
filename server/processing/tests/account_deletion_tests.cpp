// Deleting an account through the service against the real tonvik_backend:
// the service checks the token and that the account still exists, removes
// exactly that user's sessions (files and records), then has the backend
// delete the account. Every refused request leaves everything in place.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <nlohmann/json.hpp>

#include "common/child_process.h"
#include "service/analysis_job.h"
#include "service/session_store.h"
#include "service_fixture.h"
#include "tonvik/server/base64url.h"
#include "tonvik/server/jwt.h"
#include "tonvik/server/sqlite.h"

using namespace tonvik;
using namespace tonvik::processing;
using namespace tonvik::processing::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct Account {
  std::string id;
  std::string email;
  std::string accessToken;
  std::string taskId;  // one upload of theirs, with a stem and a render recorded
};

class AccountDeletion : public ServiceFixture {
 protected:
  void SetUp() override {
    const std::string exe = TONVIK_BACKEND_EXE;
    for (auto* account : {&a_, &b_}) {
      account->email = account == &a_ ? "alto@example.org" : "bass@example.org";
      const auto added = testsupport::runCommand(
          exe, {"user", "add", "--data", backendData_.path(), "--email", account->email, "--pwhash", "min"},
          "correct horse battery\n");
      ASSERT_EQ(added.exitCode, 0);
      account->id = added.out.substr(0, added.out.find('\n'));
    }
    backend_ = std::make_unique<testsupport::ServerProcess>(
        exe, std::vector<std::string>{"serve", "--data", backendData_.path(), "--quiet"});
    ASSERT_GT(backend_->port(), 0) << backend_->firstLine();
    const auto secretFile = testsupport::runCommand(exe, {"keys", "--data", backendData_.path(), "--jwt-secret-file"});
    auto secret = readSecretFile(secretFile.out.substr(0, secretFile.out.find('\n')));
    ASSERT_TRUE(secret.ok()) << secret.error().message;
    secret_ = secret.value();
    const auto anon = testsupport::runCommand(exe, {"keys", "--data", backendData_.path()});
    anonKey_ = anon.out.substr(0, anon.out.find('\n'));
    for (auto* account : {&a_, &b_}) account->accessToken = signIn(account->email);

    startService(64 * 1024 * 1024, /*workers=*/0, false, [&](ServiceConfig& config) {
      config.jwtSecret = secret_;
      config.backendUrl = "http://127.0.0.1:" + std::to_string(backend_->port());
    });
    for (auto* account : {&a_, &b_}) account->taskId = uploadWithStemAndRender(*account);
  }

  std::string signIn(const std::string& email) {
    httplib::Client client("127.0.0.1", backend_->port());
    auto res = client.Post("/auth/v1/token?grant_type=password", {{"apikey", anonKey_}},
                           json{{"email", email}, {"password", "correct horse battery"}}.dump(), "application/json");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    return res && res->status == 200 ? json::parse(res->body)["access_token"].get<std::string>() : "";
  }

  std::string uploadWithStemAndRender(const Account& account) {
    auto form = stemForm(tinyWav(), "vocals");
    form.push_back({"access_token", account.accessToken, "", ""});
    auto res = upload(form);
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    if (!res || res->status != 200) return "";
    const std::string taskId = json::parse(res->body)["task_id"];
    // What a finished analysis and a render would have left: files in the session and their records.
    const std::string stem = SessionLayout::stemFile(taskId, "vocals", "flac");
    const std::string render = SessionLayout::renderedFile(taskId, fileIdOf(taskId), "wav");
    for (const auto& relative : {stem, render}) {
      fs::create_directories(fs::path(data_.path() + "/" + relative).parent_path());
      testsupport::writeFile(data_.path() + "/" + relative, tinyWav());
    }
    auto store = SessionStore::open(data_.path() + "/processing.db");
    EXPECT_TRUE(store.ok());
    if (store.ok()) {
      EXPECT_TRUE((*store)->recordStem(taskId, "vocals", stem).ok());
      EXPECT_TRUE((*store)->recordRenderedFile({fileIdOf(taskId), taskId, "wav", render}).ok());
    }
    return taskId;
  }

  // A render's id derived from its session, so the test can find it again.
  static std::string fileIdOf(const std::string& taskId) { return std::string(taskId.rbegin(), taskId.rend()); }

  httplib::Result deleteWith(const std::string& accessToken) {
    return client_->Post("/api/account/delete", "access_token=" + accessToken, "application/x-www-form-urlencoded");
  }

  // Everything of the account is there (or, with present = false, nothing is): files, records, the login.
  void expectAccount(const Account& account, bool present) {
    SCOPED_TRACE(account.email + (present ? " present" : " gone"));
    EXPECT_EQ(fs::exists(data_.path() + "/" + SessionLayout::sessionDir(account.taskId)), present);
    auto status = client_->Get("/get-task-status?task_id=" + account.taskId);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, present ? 200 : 404);
    auto stem = client_->Get("/api/stem/" + account.taskId + "/vocals?format=flac");
    ASSERT_TRUE(stem);
    EXPECT_EQ(stem->status, present ? 200 : 404);
    auto render = client_->Get("/api/download-mix/" + fileIdOf(account.taskId));
    ASSERT_TRUE(render);
    EXPECT_EQ(render->status, present ? 200 : 404);
    httplib::Client backend("127.0.0.1", backend_->port());
    auto signIn =
        backend.Post("/auth/v1/token?grant_type=password", {{"apikey", anonKey_}},
                     json{{"email", account.email}, {"password", "correct horse battery"}}.dump(), "application/json");
    ASSERT_TRUE(signIn);
    EXPECT_EQ(signIn->status, present ? 200 : 400);
  }

  TempDir backendData_;
  std::unique_ptr<testsupport::ServerProcess> backend_;
  std::string secret_;
  std::string anonKey_;
  Account a_, b_;
};

TEST_F(AccountDeletion, RemovesOnlyTheCallersDataAndAccountAndRefusesEveryOtherAttempt) {
  ASSERT_FALSE(a_.taskId.empty());
  ASSERT_FALSE(b_.taskId.empty());
  const long long past = unixNowSec() - 10;
  const struct {
    const char* name;
    std::string token;
    int status;
  } refusedBefore[] = {
      {"no_token", "", 401},
      {"forged_signature", resigned(b_.accessToken, "not-the-backend-secret-not-the-backend-secret", {}), 401},
      {"expired", resigned(b_.accessToken, secret_, {{"exp", past}}), 401},
      {"not_a_user_token", resigned(b_.accessToken, secret_, {{"role", "service_role"}}), 401},
      {"unknown_user", resigned(b_.accessToken, secret_, {{"sub", "00000000-0000-4000-8000-000000000000"}}), 404},
  };
  for (const auto& attempt : refusedBefore) {
    SCOPED_TRACE(attempt.name);
    expectJsonError(deleteWith(attempt.token), attempt.status);
    expectAccount(a_, true);
    expectAccount(b_, true);
  }

  auto deleted = deleteWith(b_.accessToken);
  ASSERT_TRUE(deleted);
  ASSERT_EQ(deleted->status, 200) << deleted->body;
  EXPECT_EQ(json::parse(deleted->body)["status"], "success");
  expectAccount(b_, false);
  expectAccount(a_, true);

  // B's token is still well signed, but its account is gone: a second delete is refused and touches nobody.
  expectJsonError(deleteWith(b_.accessToken), 404);
  expectAccount(a_, true);
}

std::string sessionsDirOf(const std::string& dataDir) { return dataDir + "/sessions"; }

std::size_t sessionCount(const std::string& dataDir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(sessionsDirOf(dataDir))) ++n;
  return n;
}

// A deleted account's token stays well signed for up to an hour: it records no new work, and data that
// reached the service under its id anyway can still be deleted.
TEST_F(AccountDeletion, ADeletedAccountsTokenStoresNothingAndItsLateDataCanStillBeDeleted) {
  auto deleted = deleteWith(b_.accessToken);
  ASSERT_TRUE(deleted);
  ASSERT_EQ(deleted->status, 200) << deleted->body;
  const std::size_t sessionsBefore = sessionCount(data_.path());

  auto form = stemForm(tinyWav(), "vocals");
  form.insert(form.begin(), {"access_token", b_.accessToken, "", ""});  // before the audio, as the form allows
  expectJsonError(upload(form), 401);
  auto tokenLast = stemForm(tinyWav(), "vocals");
  tokenLast.push_back({"access_token", b_.accessToken, "", ""});
  expectJsonError(upload(tokenLast), 401);
  expectJsonError(client_->Post("/generate-stem-on-demand",
                                httplib::MultipartFormDataItems{{"task_id", a_.taskId, "", ""},
                                                                {"target_stem", "bass", "", ""},
                                                                {"access_token", b_.accessToken, "", ""}}),
                  401);
  EXPECT_EQ(sessionCount(data_.path()), sessionsBefore);
  {
    auto store = SessionStore::open(data_.path() + "/processing.db");
    ASSERT_TRUE(store.ok());
    EXPECT_TRUE((*store)->sessionsOfUser(b_.id).empty());
  }

  // Data recorded under B's id after the deletion (an upload checked before it) is removed on request.
  const std::string late(32, 'e');
  {
    auto db = server::Database::open(data_.path() + "/processing.db");
    ASSERT_TRUE(db.ok());
    server::Statement insert = (*db)->prepare(
        "INSERT INTO sessions (task_id, user_id, upload_type, stem_target, profile, instruments_json, "
        "original_name, created_at) VALUES (?1, ?2, 'stem', 'vocals', 'standard', '[\"vocals\"]', 'take.wav', 0)");
    ASSERT_TRUE(insert.bind(1, late).bind(2, b_.id).run().ok());
  }
  fs::create_directories(data_.path() + "/" + SessionLayout::sessionDir(late));
  testsupport::writeFile(data_.path() + "/" + SessionLayout::sourceFile(late), tinyWav());
  auto again = deleteWith(b_.accessToken);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
  EXPECT_FALSE(fs::exists(data_.path() + "/" + SessionLayout::sessionDir(late)));
  auto status = client_->Get("/get-task-status?task_id=" + late);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 404);
  // Nothing is left to delete now.
  expectJsonError(deleteWith(b_.accessToken), 404);
  expectAccount(a_, true);
}

// An upload still arriving when its account is deleted is refused when it would be stored.
TEST_F(AccountDeletion, AnUploadArrivingDuringTheDeletionIsNotStored) {
  const std::string boundary = "----tonvik-test-boundary";
  auto field = [&](const std::string& name, const std::string& value) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  };
  const std::string audio = tinyWav();
  const std::string head = field("access_token", b_.accessToken) + field("upload_type", "stem") +
                           field("stem_target", "vocals") + field("instruments_json", "[\"vocals\"]") + "--" +
                           boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"take.wav\"\r\n\r\n" +
                           audio.substr(0, audio.size() / 2);
  const std::string tail = audio.substr(audio.size() / 2) + "\r\n--" + boundary + "--\r\n";
  const std::size_t sessionsBefore = sessionCount(data_.path());

  std::promise<void> headSent;
  std::promise<void> deletionDone;
  auto deletionDoneFuture = deletionDone.get_future();
  std::optional<httplib::Result> uploaded;
  std::thread uploader([&] {
    httplib::Client client("127.0.0.1", service_->port());
    client.set_read_timeout(30, 0);
    client.set_write_timeout(30, 0);
    int calls = 0;
    uploaded.emplace(client.Post(
        "/analyze-advanced", head.size() + tail.size(),
        [&](std::size_t, std::size_t, httplib::DataSink& sink) {
          if (calls++ == 0) {
            sink.write(head.data(), head.size());
            headSent.set_value();
          } else {
            // The rest arrives only once the account is gone.
            if (deletionDoneFuture.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return false;
            sink.write(tail.data(), tail.size());
          }
          return true;
        },
        "multipart/form-data; boundary=" + boundary));
  });
  ASSERT_EQ(headSent.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Let the service read what was sent, so the token has passed its first check.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto deleted = deleteWith(b_.accessToken);
  deletionDone.set_value();
  uploader.join();
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200) << deleted->body;
  ASSERT_TRUE(uploaded && *uploaded);
  EXPECT_EQ((*uploaded)->status, 401) << (*uploaded)->body;
  // B's one session went with the deletion; the late upload left nothing.
  EXPECT_EQ(sessionCount(data_.path()), sessionsBefore - 1);
  auto store = SessionStore::open(data_.path() + "/processing.db");
  ASSERT_TRUE(store.ok());
  EXPECT_TRUE((*store)->sessionsOfUser(b_.id).empty());
  expectAccount(a_, true);
}

TEST_F(AccountDeletion, WithoutTheBackendNothingIsDeleted) {
  backend_.reset();  // stops the backend
  expectJsonError(deleteWith(a_.accessToken), 502);
  EXPECT_TRUE(fs::exists(data_.path() + "/" + SessionLayout::sessionDir(a_.taskId)));
  auto status = client_->Get("/get-task-status?task_id=" + a_.taskId);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
}

}  // namespace
