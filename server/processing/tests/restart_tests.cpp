// What a start does with what a killed run left: files cut off while being
// written go, a job that was running when the run died is run again once
// (a job that dies twice is taken to be what kills the service and fails),
// and only jobs whose input this service keeps are run again.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "service/session_store.h"
#include "service_fixture.h"

using namespace tonvik;
using namespace tonvik::processing;
using namespace tonvik::processing::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

void writeFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class Restart : public ServiceFixture {
 protected:
  // A finished single-stem session; returns {task_id, job_id}.
  std::pair<std::string, std::string> analysedSession() {
    auto res = upload(stemForm(tinyWav(), "vocals"));
    if (!res || res->status != 200) {
      ADD_FAILURE() << (res ? res->body : "no answer");
      return {};
    }
    const json body = json::parse(res->body);
    EXPECT_EQ(waitForJob(body["job_id"]).value("status", ""), "complete");
    return {body["task_id"], body["job_id"]};
  }

  // Leaves `jobId` as a run killed inside it leaves it: running, at some progress, started `starts` times.
  void killedWhileRunning(const std::string& jobId, int starts) {
    auto store = SessionStore::open(data_.path() + "/processing.db");
    ASSERT_TRUE(store.ok()) << store.error().message;
    ASSERT_TRUE((*store)->updateProgress(jobId, "processing", 40, "Separating stems...").ok());
    for (int i = 0; i < starts; ++i) ASSERT_TRUE((*store)->countStart(jobId).ok());
  }
};

}  // namespace

TEST_F(Restart, RemovesFilesCutOffWhileBeingWrittenAndKeepsCompleteOnes) {
  startService();
  const auto [taskId, jobId] = analysedSession();
  const json before = waitForJob(jobId);
  stopService();
  const std::string session = data_.path() + "/sessions/" + taskId;
  const std::vector<std::string> leftovers = {
      session + "/stems/vocals.flac.partial-4242-0", session + "/stems/bass.flac.partial-4242-7",
      session + "/stems/vocals.ogg.part", session + "/renders/" + std::string(32, 'c') + ".wav.partial-4242-1",
      data_.path() + "/backups/training-20260101-000000-000.db.partial"};
  for (const auto& path : leftovers) writeFile(path, "cut off");
  const std::string complete = session + "/stems/vocals.flac";
  ASSERT_TRUE(fs::exists(complete));
  const auto completeBytes = testsupport::readFile(complete);

  startService();
  for (const auto& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_EQ(testsupport::readFile(complete), completeBytes);
  EXPECT_EQ(waitForJob(jobId), before);
}

struct KilledJob {
  const char* name;
  int starts;          // how often the job had been started when the run died
  const char* status;  // after the restart
};

void PrintTo(const KilledJob& c, std::ostream* os) { *os << c.name; }

class KilledWhileRunning : public Restart, public ::testing::WithParamInterface<KilledJob> {};

TEST_P(KilledWhileRunning, IsRunAgainOnceThenFailed) {
  startService(64 * 1024 * 1024, /*workers=*/0);
  auto res = upload(stemForm(tinyWav(), "vocals"));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const std::string jobId = json::parse(res->body)["job_id"];
  stopService();
  killedWhileRunning(jobId, GetParam().starts);

  startService();
  const json doc = waitForJob(jobId);
  EXPECT_EQ(doc.value("status", ""), GetParam().status) << doc.dump();
  // The figure its first run reached holds.
  EXPECT_GE(doc.value("progress", 0), 40);
  if (doc.value("status", "") == "error") {
    EXPECT_NE(doc.value("message", "").find("restarted"), std::string::npos) << doc.dump();
  } else {
    EXPECT_EQ(doc["result"]["valid_stems"], json::array({"vocals"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Starts, KilledWhileRunning,
                         ::testing::Values(KilledJob{"InItsFirstRun", 1, "complete"},
                                           // recorded as running before its start was counted
                                           KilledJob{"BeforeItsStartWasCounted", 0, "complete"},
                                           KilledJob{"InItsRetry", 2, "error"}),
                         [](const auto& info) { return std::string(info.param.name); });

// An AutoML job's data set is read from folders that may have changed; the administrator starts it again.
TEST_F(Restart, FailsUnfinishedJobsWhoseInputItDoesNotKeep) {
  const std::string taskId(32, 'a');
  const std::string jobId(32, 'd');
  {
    auto store = SessionStore::open(data_.path() + "/processing.db");
    ASSERT_TRUE(store.ok()) << store.error().message;
    ASSERT_TRUE(
        (*store)->createSession(SessionRecord{taskId, "admin", "automl", "none", "standard", "[]", "", 0}).ok());
    JobRecord job;
    job.jobId = jobId;
    job.taskId = taskId;
    job.kind = "AUTOML_INGEST";
    job.target = "dataset";
    job.message = "Queued for ingestion...";
    ASSERT_TRUE((*store)->createJob(job).ok());
  }
  startService();
  const json doc = waitForJob(jobId);
  EXPECT_EQ(doc.value("status", ""), "error") << doc.dump();
  EXPECT_NE(doc.value("message", "").find("restarted"), std::string::npos) << doc.dump();
}
