// The status route: what a finished job's document carries (its stored
// result as written, or {} when that cannot be read), which job a session id
// names (the session's analysis, never a later job), that polls are
// answered while a write waits for the database, and that the progress a
// poll sees never falls back.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/job_runner.h"
#include "service/session_store.h"
#include "service_fixture.h"
#include "tonvik/server/sqlite.h"

using namespace tonvik;
using namespace tonvik::processing;
using namespace tonvik::processing::testing;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

class StatusRoute : public ServiceFixture {
 protected:
  // A session with one job that never runs (no workers); returns {task_id, job_id}.
  std::pair<std::string, std::string> queuedUpload() {
    auto res = upload(stemForm(tinyWav(), "vocals"));
    if (!res || res->status != 200) {
      ADD_FAILURE() << (res ? res->body : "no answer");
      return {};
    }
    const json body = json::parse(res->body);
    return {body["task_id"], body["job_id"]};
  }

  json status(const std::string& id) {
    auto res = client_->Get("/get-task-status?task_id=" + id);
    EXPECT_TRUE(res);
    if (!res) return json();
    EXPECT_EQ(res->status, 200) << res->body;
    const json doc = json::parse(res->body, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << res->body;
    return doc;
  }

  httplib::Result generate(const std::string& taskId, const std::string& stem) {
    return client_->Post("/generate-stem-on-demand",
                         httplib::MultipartFormDataItems{{"task_id", taskId, "", ""}, {"target_stem", stem, "", ""}});
  }
};

struct StoredResult {
  const char* name;
  std::string stored;
  json expected;
};

class FinishedResults : public StatusRoute, public ::testing::WithParamInterface<StoredResult> {};

}  // namespace

TEST_P(FinishedResults, AreSentAsStoredOrAsAnEmptyObject) {
  startService(64 * 1024 * 1024, /*workers=*/0);
  const auto [taskId, jobId] = queuedUpload();
  stopService();
  {
    auto store = SessionStore::open(data_.path() + "/processing.db");
    ASSERT_TRUE(store.ok()) << store.error().message;
    ASSERT_TRUE((*store)->completeJob(jobId, "Processing complete.", GetParam().stored).ok());
  }
  startService(64 * 1024 * 1024, /*workers=*/0);
  const json byJob = status(jobId);
  EXPECT_EQ(byJob.value("status", ""), "complete");
  EXPECT_EQ(byJob.value("progress", -1), 100);
  EXPECT_EQ(byJob["result"], GetParam().expected) << byJob.dump();
  // Later polls, and a poll by the session's id, see the same document.
  EXPECT_EQ(status(jobId), byJob);
  EXPECT_EQ(status(taskId), byJob);
}

INSTANTIATE_TEST_SUITE_P(
    Stored, FinishedResults,
    ::testing::Values(StoredResult{"Valid", R"({"valid_stems":["vocals"],"notes":[{"start_time":0.5}],"duration":1.5})",
                                   json{{"valid_stems", {"vocals"}},
                                        {"notes", json::array({json{{"start_time", 0.5}}})},
                                        {"duration", 1.5}}},
                      StoredResult{"Truncated", R"({"valid_stems":["voc)", json::object()},
                      StoredResult{"TooDeep", std::string(100, '[') + std::string(100, ']'), json::object()},
                      StoredResult{"Empty", "", json::object()}),
    [](const auto& info) { return std::string(info.param.name); });

// A session id answers with the session's result: an extra job that fails
// later (here an on-demand stem whose source is gone) is reported on its own
// id, while the session stays complete and its stems download unchanged.
TEST_F(StatusRoute, SessionIdDescribesTheSessionNotAFailedExtraJob) {
  startService();
  const auto [taskId, jobId] = queuedUpload();
  const json analysed = waitForJob(jobId);
  ASSERT_EQ(analysed.value("status", ""), "complete") << analysed.dump();
  EXPECT_EQ(status(taskId), analysed);
  auto before = client_->Get("/api/stem/" + taskId + "/vocals?format=flac");
  ASSERT_TRUE(before);
  ASSERT_EQ(before->status, 200);

  std::filesystem::remove(data_.path() + "/sessions/" + taskId + "/source");
  auto res = generate(taskId, "bass");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const std::string extraJob = json::parse(res->body)["job_id"];
  const json failed = waitForJob(extraJob);
  ASSERT_EQ(failed.value("status", ""), "error") << failed.dump();
  EXPECT_FALSE(failed.contains("result"));

  EXPECT_EQ(status(taskId), analysed);
  EXPECT_EQ(status(extraJob), failed);
  auto after = client_->Get("/api/stem/" + taskId + "/vocals?format=flac");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->body, before->body);
}

// A session that no analysis made (a take comparison's) still answers with its newest job.
TEST_F(StatusRoute, SessionIdWithoutAnAnalysisFollowsItsNewestJob) {
  startService(64 * 1024 * 1024, /*workers=*/0);
  const auto [taskId, jobId] = queuedUpload();
  stopService();
  {
    auto store = SessionStore::open(data_.path() + "/processing.db");
    ASSERT_TRUE(store.ok()) << store.error().message;
    auto db = server::Database::open(data_.path() + "/processing.db");
    ASSERT_TRUE(db.ok());
    server::Statement rename = (*db)->prepare("UPDATE jobs SET kind = 'DUAL_TAKE_COMPARE' WHERE job_id = ?1");
    ASSERT_TRUE(rename.bind(1, jobId).run().ok());
    JobRecord later;
    later.jobId = std::string(32, 'b');
    later.taskId = taskId;
    later.kind = "DUAL_TAKE_COMPARE";
    later.target = "mix";
    later.message = "Queued for processing...";
    ASSERT_TRUE((*store)->createJob(later).ok());
  }
  startService(64 * 1024 * 1024, /*workers=*/0);
  EXPECT_EQ(status(taskId).value("job_id", ""), std::string(32, 'b'));
}

// A write that waits for the database (here for another connection's
// transaction, as it would behind a checkpoint or a slow disk) must not hold
// up status polls: they read the last commit on connections of their own.
TEST_F(StatusRoute, PollsAreAnsweredWhileAWriteWaitsForTheDatabase) {
  startService(64 * 1024 * 1024, /*workers=*/0);
  const auto [taskId, jobId] = queuedUpload();
  auto other = server::Database::open(data_.path() + "/processing.db");
  ASSERT_TRUE(other.ok()) << other.error().message;
  ASSERT_TRUE((*other)->execute("BEGIN IMMEDIATE").ok());

  httplib::Client writer("127.0.0.1", service_->port());
  writer.set_read_timeout(30, 0);
  int generatedStatus = 0;
  std::string generatedBody;
  std::thread waiting([&] {
    auto generated =
        writer.Post("/generate-stem-on-demand",
                    httplib::MultipartFormDataItems{{"task_id", taskId, "", ""}, {"target_stem", "bass", "", ""}});
    if (generated) {
      generatedStatus = generated->status;
      generatedBody = generated->body;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the on-demand job's insert is waiting now

  const auto sent = Clock::now();
  const json doc = status(jobId);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
  EXPECT_EQ(doc.value("status", ""), "queued");
  EXPECT_LT(waited.count(), 1000) << "the poll waited " << waited.count() << " ms for the writer";

  ASSERT_TRUE((*other)->execute("ROLLBACK").ok());
  waiting.join();
  EXPECT_EQ(generatedStatus, 200) << generatedBody;
}

// What a poll sees while a job reports its steps. The runner says "Starting..." at 1 before the handler
// runs, and handlers count their own steps from 0: the figure must hold while the stage moves on.
TEST(JobProgress, NeverGoesBackwardsWhileTheStageMovesOn) {
  TempDir dir;
  auto store = SessionStore::open(dir.path() + "/processing.db");
  ASSERT_TRUE(store.ok()) << store.error().message;
  ASSERT_TRUE((*store)->createSession(SessionRecord{"task", "", "mix", "none", "standard", "[]", "song.wav", 0}).ok());
  JobRecord job;
  job.jobId = "job";
  job.taskId = "task";
  job.kind = "STEPS";
  ASSERT_TRUE((*store)->createJob(job).ok());

  struct Step {
    int reported;
    const char* message;
    int seen;
  };
  const Step steps[] = {{0, "Step 1 of 4...", 1},
                        {25, "Step 2 of 4...", 25},
                        {10, "Step 3 of 4...", 25},
                        {150, "Step 4 of 4...", 99},
                        {-5, "Finishing...", 99}};
  std::vector<std::pair<int, std::string>> seen;
  JobRunner runner(**store, /*workerCount=*/1);
  runner.registerKind("STEPS", [&](JobContext& context) -> server::Result<json> {
    const auto started = (*store)->job("job");
    seen.emplace_back(started->progress, started->message);
    for (const Step& step : steps) {
      context.report(step.reported, step.message);
      const auto now = (*store)->job("job");
      seen.emplace_back(now->progress, now->message);
    }
    return json::object();
  });
  runner.submit("job");
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while ((*store)->job("job")->status != job_status::kComplete && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  runner.stop();

  ASSERT_EQ(seen.size(), std::size(steps) + 1);
  EXPECT_EQ(seen[0], std::make_pair(1, std::string("Starting...")));
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(steps[i].message);
    EXPECT_EQ(seen[i + 1].first, steps[i].seen);
    EXPECT_EQ(seen[i + 1].second, steps[i].message);
  }
  EXPECT_EQ((*store)->job("job")->progress, 100);
}
