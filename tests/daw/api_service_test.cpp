// The processing-service protocol against a scripted server on 127.0.0.1:
// the job record, the periodic polls, the bounded render poll, session
// re-establishment and recovery. Poll periods are shrunk to milliseconds.
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "core/app_context.h"
#include "core/async.h"
#include "core/timings.h"
#include "main/tonvik_daw_state.h"
#include "support/fake_platform.h"
#include "support/local_http_server.h"

using namespace tonvik;
using test::CannedResponse;

namespace {

// An answer with HTTP status 200. With a delay longer than the poll period, further ticks send
// their queries before this answer arrives.
CannedResponse status(const char* json, int delayMs = 0) { return {200, json, {}, delayMs}; }

// Gives each test a fresh state that talks to its own scripted server, with a fake platform behind
// it and a spy collecting the notices. A test queues answers in server.responses, starts a poll,
// waits, then looks at the state, the stored preferences and the recorded requests.
class ApiServiceTest : public ::testing::Test {
 protected:
  // The short period is set before the state is built, so it applies whether the period is read at
  // construction or later.
  void SetUp() override {
    Timings t;
    t.pollPeriod = std::chrono::milliseconds(2);
    setTimings(t);
    state = std::make_unique<TonvikDAWState>();
    state->serviceBaseUrl = server.baseUrl();
    notices = std::make_unique<QSignalSpy>(state.get(), &TonvikDAWStateBase::noticeRequested);
  }
  // The event log goes first, then the state, while the server and the platform still exist. The
  // timings are global, so the defaults are put back for the tests that follow.
  void TearDown() override {
    appContext().eventLog.reset();
    state.reset();
    setTimings(Timings{});
  }

  // Counts event-log lines that start with `prefix`: ticks may overlap, so
  // request counts vary, but every processed failure logs exactly once.
  int* countLogs(const QString& prefix) {
    // The count is shared between the log callback and logCounters, so the returned pointer stays
    // valid until the fixture is destroyed, even after another call has replaced the event log.
    // After such a call only the newest prefix is counted.
    auto counter = std::make_shared<int>(0);
    logCounters.push_back(counter);
    appContext().eventLog = makeEventLog([counter, prefix](const QString& m, const QString&) {
      if (m.startsWith(prefix)) ++*counter;
    });
    return counter.get();
  }
  std::vector<std::shared_ptr<int>> logCounters;

  QStringList noticeTexts() const {
    QStringList out;
    for (const auto& args : *notices) out << args.at(0).toString();
    return out;
  }

  // Returns false if the poll is still running when the time is up.
  bool waitForPollEnd(int timeoutMs = 5000) {
    return test::waitUntil([&] { return !state->api().isPolling(); }, timeoutMs);
  }

  // Members are destroyed in reverse order: the state goes before the server it talks to, and the
  // context scope before the platform it was given.
  test::FakePlatform platform;
  test::ScopedAppContext scope{platform};
  test::LocalHttpServer server;
  std::unique_ptr<TonvikDAWState> state;
  std::unique_ptr<QSignalSpy> notices;
};

TEST_F(ApiServiceTest, JobRecordKeepsKeyOrderAndClearing) {
  bool done = false;
  // The lambda captures nothing and receives everything as parameters. Parameters are copied into
  // the coroutine's frame, whereas captures stay in the lambda object and would be lost with it.
  auto flow = [](DawApiService& api, bool* d) -> QCoro::Task<> {
    co_await api.registerActiveJob(QStringLiteral("j1"), QStringLiteral("t1"),
                                   QString::fromLatin1(job_types::kInitialStemAnalysis), QStringLiteral("vocals"));
    *d = true;
  };
  launchDetached(flow(state->api(), &done));
  ASSERT_TRUE(test::waitUntil([&] { return done; }));
  // The stored text is compared as a whole, so a change in the order of its keys fails here too.
  EXPECT_EQ(platform.preferences->values.value(QStringLiteral("pending_backend_job")),
            QStringLiteral(R"({"job_id":"j1","task_id":"t1","job_type":"INITIAL_STEM_ANALYSIS","target":"vocals"})"));
  EXPECT_EQ(state->currentJobId, QStringLiteral("j1"));
  EXPECT_EQ(state->currentTaskId, QStringLiteral("t1"));
  EXPECT_TRUE(state->isProcessing);

  // The flag is used again and has to be lowered, or the second wait would end at once.
  done = false;
  auto clear = [](DawApiService& api, bool* d) -> QCoro::Task<> {
    co_await api.clearActiveJob();
    *d = true;
  };
  launchDetached(clear(state->api(), &done));
  ASSERT_TRUE(test::waitUntil([&] { return done; }));
  EXPECT_FALSE(platform.preferences->values.contains(QStringLiteral("pending_backend_job")));
  EXPECT_FALSE(state->currentJobId.has_value());
}

TEST_F(ApiServiceTest, StemPollCompletesOnceEvenWhenSlowTicksOverlap) {
  // The stored target is "drums" while the poll is started for "mix". The result must be handed
  // over for the argument, and both stored keys must be gone afterwards.
  platform.preferences->setString(QStringLiteral("active_job_id"), QStringLiteral("j9"));
  platform.preferences->setString(QStringLiteral("active_target_stem"), QStringLiteral("drums"));
  // One running answer, then four complete ones of 30 ms each. With ticks every 2 ms, several
  // queries are under way before the first complete answer arrives, so more than one tick sees the
  // finished job.
  server.responses.push_back(status(R"({"status":"running","progress":40,"message":"Separating"})"));
  for (int i = 0; i < 4; ++i)  // each answer takes longer than the poll period
    server.responses.push_back(status(R"({"status":"complete","progress":100,"result":{"duration":12.5}})", 30));
  int applied = 0;
  Json seen;
  QString seenTarget;
  state->api().onStemResult = [&](Json result, QString target) -> QCoro::Task<> {
    ++applied;
    seen = result;
    seenTarget = target;
    co_return;
  };
  QSignalSpy autosave(state.get(), &TonvikDAWStateBase::autoSaveRequested);
  state->isProcessing = true;
  state->api().pollForStemData(QStringLiteral("j9"), QStringLiteral("mix"));
  ASSERT_TRUE(test::waitUntil([&] { return applied > 0; }));
  // The result is ignored on purpose. This only gives late answers up to 300 ms to arrive, so that
  // a second delivery would show in the count.
  test::waitUntil([&] { return server.responses.empty(); }, 300);  // let the overlapping ticks land
  EXPECT_EQ(applied, 1);
  // One running answer and at least two queries after it show that ticks did overlap. Without
  // that, the single delivery would prove little.
  EXPECT_GE(server.requests.size(), 3u);
  // The job id is sent in the parameter named task_id.
  EXPECT_EQ(server.requests[0].path, "/get-task-status?task_id=j9");
  EXPECT_EQ(seen["duration"].get<double>(), 12.5);
  EXPECT_EQ(seenTarget, QStringLiteral("mix"));
  EXPECT_FALSE(state->isProcessing);
  EXPECT_TRUE(state->statusMessage.isEmpty());
  EXPECT_EQ(autosave.count(), 1);
  EXPECT_FALSE(platform.preferences->values.contains(QStringLiteral("active_job_id")));
  EXPECT_FALSE(platform.preferences->values.contains(QStringLiteral("active_target_stem")));
}

// A failed stem job never becomes anything else: the poll ends, the job record
// and the busy flags are cleared, and the job's message is the notice.
TEST_F(ApiServiceTest, FailedStemJobEndsThePollAndClearsTheJob) {
  struct Case {
    const char* document;
    QString notice;
  };
  // The second document has no message, which brings out the default text "the job failed".
  for (const Case& c : {Case{R"({"status":"error","message":"Separation failed: out of memory"})",
                             "Processing Error: Separation failed: out of memory"},
                        Case{R"({"status":"error"})", "Processing Error: the job failed"}}) {
    SCOPED_TRACE(c.document);
    // Both documents run in the same fixture, so what the first one left in the spy and the server
    // must be cleared. Otherwise the exact comparisons below would count it again.
    notices->clear();
    server.requests.clear();
    int* failures = countLogs(QStringLiteral("Stem job j7 failed: "));
    platform.preferences->setString(QStringLiteral("active_job_id"), QStringLiteral("j7"));
    // Registering stores the record and sets the current ids, so that the checks below see them
    // cleared and not merely never set.
    ASSERT_TRUE(test::runToCompletion(state->api().registerActiveJob(QStringLiteral("j7"), QStringLiteral("t7"),
                                                                     QString::fromLatin1(job_types::kStemGeneration),
                                                                     QStringLiteral("bass"))));
    state->update([&] { state->activeLayers.insert(QStringLiteral("bass")); });
    server.responses.push_back(status(R"({"status":"running","progress":50})"));
    server.responses.push_back(status(c.document));
    state->api().pollForStemData(QStringLiteral("j7"), QStringLiteral("bass"));
    ASSERT_TRUE(waitForPollEnd());
    ASSERT_TRUE(test::waitUntil([&] { return !notices->isEmpty(); }));
    EXPECT_EQ(noticeTexts(), QStringList{c.notice});
    EXPECT_FALSE(state->isProcessing);
    EXPECT_TRUE(state->statusMessage.isEmpty());
    EXPECT_FALSE(state->currentJobId.has_value());
    EXPECT_FALSE(state->activeLayers.contains(QStringLiteral("bass")));
    EXPECT_FALSE(platform.preferences->values.contains(QStringLiteral("pending_backend_job")));
    EXPECT_FALSE(platform.preferences->values.contains(QStringLiteral("active_job_id")));
    // Overlapping ticks may read the same failed job, but only one of them may act on it.
    EXPECT_EQ(*failures, 1);
    // A query sent by an overlapping tick before the end may still land;
    // after that, nothing asks again.
    test::waitUntil([] { return false; }, 20);
    // Counted after 20 ms of quiet, so a query that was already under way is included and only new
    // ones would raise the number.
    const size_t asked = server.requests.size();
    test::waitUntil([] { return false; }, 30);  // fifteen poll periods
    EXPECT_EQ(server.requests.size(), asked);
  }
}

TEST_F(ApiServiceTest, StemPollShowsProgressWithDefaults) {
  // Neither progress nor message is given, so the state has to show 0.0 and "Processing...".
  server.responses.push_back(status(R"({"status":"queued"})"));
  // Held back for 200 ms so that the default text can be observed before completion clears it.
  server.responses.push_back(status(R"({"status":"complete","result":{}})", 200));
  state->api().pollForStemData(QStringLiteral("j"), QStringLiteral("mix"));
  ASSERT_TRUE(test::waitUntil([&] { return state->statusMessage == QLatin1String("Processing..."); }));
  EXPECT_DOUBLE_EQ(state->processingProgress, 0.0);
  // The queued job is not finished when the checks are done, so the poll is stopped by hand.
  state->api().cancelPoll();
}

TEST_F(ApiServiceTest, StemPollStopsAtOnceOnAnErrorStatus) {
  server.responses.push_back({503, "busy"});
  // Only the layer being processed may be removed on failure. "vocals" is the target and goes,
  // "original" stays.
  state->activeLayers.insert(QStringLiteral("original"));
  state->activeLayers.insert(QStringLiteral("vocals"));
  state->isProcessing = true;
  state->api().pollForStemData(QStringLiteral("j"), QStringLiteral("vocals"));
  ASSERT_TRUE(waitForPollEnd());
  test::waitUntil([] { return false; }, 50);  // a query still in flight is ignored
  EXPECT_GE(server.requests.size(), 1u);
  EXPECT_FALSE(state->isProcessing);
  // The same failure appears in two places with different wording: "Error: " in the status message
  // and "Processing Error: " in the notice.
  EXPECT_EQ(state->statusMessage, QStringLiteral("Error: Server returned 503"));
  EXPECT_EQ(state->activeLayers.values(), std::vector<QString>{"original"});
  EXPECT_EQ(noticeTexts(), QStringList{"Processing Error: Server returned 503"});
}

TEST_F(ApiServiceTest, StemPollSurvivesFortyFailuresAndStopsAtTheFortyFirst) {
  // Undecodable answers count as failed queries; a running answer in between
  // does not reset the count.
  for (int i = 0; i < 20; ++i) server.responses.push_back(status("not json"));
  // If this answer reset the count, the failures would start again from zero and the poll would
  // not stop at the 41st.
  server.responses.push_back(status(R"({"status":"running","progress":10})"));
  for (int i = 0; i < 20; ++i) server.responses.push_back(status("not json"));
  server.responses.push_back(status(R"({"status":"running","progress":20})"));
  server.responses.push_back(status("still not json"));  // the 41st failure
  server.responses.push_back(status(R"({"status":"running"})"));
  // Serves whatever is asked after the script has run out. These answers are failures too, so an
  // extra one counted after the end would push the total above 41.
  server.fallback = status("broken");
  const int* failures = countLogs(QStringLiteral("Polling network blink (app likely backgrounded): "));
  state->isProcessing = true;
  state->api().pollForStemData(QStringLiteral("j"), QStringLiteral("mix"));
  ASSERT_TRUE(waitForPollEnd(20000));
  test::waitUntil([] { return false; }, 50);
  // 20 failures, 20 more after the first running answer, and the one after the second: 41.
  EXPECT_EQ(*failures, 41);
  // 41 failed queries plus the two running answers make 43. Overlapping ticks can add more, hence
  // a lower bound.
  EXPECT_GE(server.requests.size(), 43u);
  EXPECT_EQ(noticeTexts(), QStringList{"Connection lost. Please check your internet."});
  EXPECT_FALSE(state->isProcessing);
  EXPECT_TRUE(state->statusMessage.isEmpty());
}

// One way for an X-Ray poll to end. taskForgotten says whether the current task id is cleared, and
// resultApplied whether the result handler ran for the right stem.
struct XrayCase {
  const char* name;
  CannedResponse response;
  const char* notice;
  bool taskForgotten;
  bool resultApplied;
};

class XrayPoll : public ApiServiceTest, public ::testing::WithParamInterface<XrayCase> {};

// Starts with a stored job record, a task id and both busy flags set, then feeds a single answer.
// The notice, the task id and the handler vary with the case, while the record must be gone and
// the poll ended in each of them.
TEST_P(XrayPoll, EndsAndAlwaysRemovesTheJobRecord) {
  platform.preferences->setString(QStringLiteral("pending_backend_job"), QStringLiteral("{}"));
  state->currentTaskId = QStringLiteral("task-1");
  state->isXrayProcessing = true;
  state->isProcessing = true;
  bool applied = false;
  state->api().onXrayResult = [&](Json, QString stem) -> QCoro::Task<> {
    // Becomes true only if the handler is called with the stem the poll was started for.
    applied = stem == QLatin1String("vocals");
    co_return;
  };
  server.responses.push_back(GetParam().response);
  state->api().pollForXrayReprocess(QStringLiteral("jx"), QStringLiteral("vocals"));
  ASSERT_TRUE(test::waitUntil([&] { return !noticeTexts().isEmpty(); }));
  EXPECT_EQ(noticeTexts(), QStringList{QString::fromUtf8(GetParam().notice)});
  EXPECT_EQ(!state->currentTaskId.has_value(), GetParam().taskForgotten);
  EXPECT_EQ(applied, GetParam().resultApplied);
  EXPECT_FALSE(platform.preferences->values.contains(QStringLiteral("pending_backend_job")));
  EXPECT_FALSE(state->api().isPolling());
}

// The two job errors differ only in their message. "Session NOT Found" forgets the task id, so the
// match ignores capitals, while "model crashed" keeps it. An HTTP error status also forgets the
// task, and success keeps it.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, XrayPoll,
    ::testing::Values(XrayCase{"Complete", status(R"({"status":"complete","result":{"continuous_xray":[]}})"),
                               "X-Ray high-resolution tracking complete.", false, true},
                      XrayCase{"NotFoundInAnyCapitals", status(R"({"status":"error","message":"Session NOT Found"})"),
                               "X-Ray Error: Session NOT Found", true, false},
                      XrayCase{"OtherJobError", status(R"({"status":"error","message":"model crashed"})"),
                               "X-Ray Error: model crashed", false, false},
                      XrayCase{"ServerStatus", {500, "oops"}, "Server Error: Status 500. Session reset.", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiServiceTest, XrayPollGivesUpAfterTwentyOneFailedQueries) {
  // Every query gets an undecodable answer, so only the failure limit can end this poll. It is
  // lower than that of the stem poll: 21 here against 41.
  server.fallback = status("broken");
  const int* failures = countLogs(QStringLiteral("X-Ray polling network blink: "));
  state->isXrayProcessing = true;
  state->api().pollForXrayReprocess(QStringLiteral("jx"), QStringLiteral("vocals"));
  ASSERT_TRUE(waitForPollEnd());
  test::waitUntil([] { return false; }, 50);
  EXPECT_EQ(*failures, 21);
  EXPECT_EQ(noticeTexts(), QStringList{"Network timeout while polling server."});
  EXPECT_FALSE(state->isXrayProcessing);
}

TEST_F(ApiServiceTest, StartingAnXrayPollStopsTheStemPoll) {
  // With 20 ms per answer, stem queries are still under way when the X-Ray poll starts, and their
  // late answers must be ignored.
  server.fallback = status(R"({"status":"running"})", 20);
  int stemResults = 0;
  state->api().onStemResult = [&](Json, QString) -> QCoro::Task<> {
    ++stemResults;
    co_return;
  };
  state->api().pollForStemData(QStringLiteral("stem-job"), QStringLiteral("mix"));
  ASSERT_TRUE(test::waitUntil([&] { return !server.requests.empty(); }));
  // From now on every job reads as complete: only the X-Ray poll may act on it.
  server.fallback = status(R"({"status":"complete","result":{}})");
  state->api().pollForXrayReprocess(QStringLiteral("xray-job"), QStringLiteral("vocals"));
  ASSERT_TRUE(test::waitUntil([&] { return !noticeTexts().isEmpty(); }));
  test::waitUntil([] { return false; }, 50);
  EXPECT_EQ(noticeTexts(), QStringList{"X-Ray high-resolution tracking complete."});
  // The last request belongs to the X-Ray job, so the stem poll has stopped asking.
  EXPECT_EQ(server.requests.back().path, "/get-task-status?task_id=xray-job");
  EXPECT_EQ(stemResults, 0);
}

// errorOrKey has two meanings: if ok is true it is a key that the result must contain, otherwise
// it is the exact error text.
struct RenderCase {
  const char* name;
  std::vector<CannedResponse> responses;
  bool ok;
  const char* errorOrKey;
};

class RenderPoll : public ApiServiceTest, public ::testing::WithParamInterface<RenderCase> {};

TEST_P(RenderPoll, Outcome) {
  for (const auto& r : GetParam().responses) server.responses.push_back(r);
  auto out = test::tryAwait(state->api().pollRenderJob(QStringLiteral("rj")));
  // Two levels are checked: first that the call gave an outcome at all, then whether that outcome
  // is a success.
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->ok(), GetParam().ok) << (out->ok() ? std::string() : out->error().toStdString());
  if (GetParam().ok)
    EXPECT_TRUE(out->value().contains(GetParam().errorOrKey));
  else
    EXPECT_EQ(out->error(), QString::fromUtf8(GetParam().errorOrKey));
}

// Server errors and undecodable answers are retried: the first case succeeds on its third answer.
// A job error or a 404 ends the poll on the first answer. The last case queues exactly 100 running
// answers, which use up the attempts.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, RenderPoll,
    ::testing::Values(
        RenderCase{"CompleteAfterRetriedServerErrors",
                   {{500, "x"}, status("garbage"), status(R"({"status":"complete","result":{"file_id":"f1"}})")},
                   true,
                   "file_id"},
        RenderCase{"JobErrorFailsAtOnce",
                   {status(R"({"status":"error","message":"render exploded"})")},
                   false,
                   "render exploded"},
        RenderCase{"MissingTaskFailsAtOnce", {{404, "{}"}}, false, "Task expired or crashed on server"},
        RenderCase{"GivesUpAfterHundredAttempts", std::vector<CannedResponse>(100, status(R"({"status":"running"})")),
                   false, "Polling timed out after 5 minutes."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiServiceTest, RenderPollReportsProgressIntoTheExportOverlay) {
  server.responses.push_back(status(R"({"status":"running","progress":50})"));
  server.responses.push_back(status(R"({"status":"complete","result":{}})"));
  // Marks a stem render as under way, the situation in which progress belongs in the export
  // overlay.
  state->isRenderingStem = true;
  auto out = test::tryAwait(state->api().pollRenderJob(QStringLiteral("rj")));
  ASSERT_TRUE(out && out->ok());
  EXPECT_EQ(state->exportStatusMessage, QStringLiteral("Processing..."));
  // One request for each scripted answer, and none after the complete one.
  EXPECT_EQ(server.requests.size(), 2u);
}

// Makes three calls in a row against three queued answers: a stem upload, a mix upload and a
// refusal. The last check depends on the second call, since the refusal must leave its task id in
// place.
TEST_F(ApiServiceTest, SessionReestablishmentSendsASingleStemUpload) {
  QTemporaryDir dir;
  const QString cache = dir.filePath(QStringLiteral("t1_vocals.ogg"));
  QFile f(cache);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("OggS-audio-bytes");
  // Closed before the upload, so that the buffered bytes are in the file when it is read.
  f.close();
  server.responses.push_back(status(R"({"task_id":"new-task","job_id":"ignored"})"));
  server.responses.push_back(status(R"({"task_id":"mix-task"})"));
  server.responses.push_back({502, "bad gateway"});

  auto first = test::tryAwait(
      state->api().reestablishSession(QStringLiteral("vocals"), cache, DawApiService::SessionSource::stemCache));
  ASSERT_TRUE(first && first->ok());
  EXPECT_EQ(state->currentTaskId, QStringLiteral("new-task"));
  // The answer does contain a job_id, and it is left unused.
  EXPECT_FALSE(state->currentJobId.has_value());  // no job is recorded for it
  // The parts are compared by position, so their order is held fixed along with their names and
  // contents.
  const auto parts = test::parseMultipart(server.requests[0]);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(server.requests[0].path, "/analyze-advanced");
  EXPECT_EQ(parts[0].name, "upload_type");
  EXPECT_EQ(parts[0].body, "stem");
  EXPECT_EQ(parts[1].name, "stem_target");
  EXPECT_EQ(parts[1].body, "vocals");
  EXPECT_EQ(parts[2].name, "instruments_json");
  EXPECT_EQ(parts[2].body, R"(["vocals"])");
  EXPECT_EQ(parts[3].name, "file");
  EXPECT_EQ(parts[3].fileName, "t1_vocals.ogg");
  EXPECT_TRUE(parts[3].contentType.isEmpty());
  EXPECT_EQ(parts[3].body, "OggS-audio-bytes");
  // Only the file part may carry a file name, so the three text parts before it are checked to
  // have none.
  for (const auto& p : parts.size() ? std::vector<test::FormPart>(parts.begin(), parts.begin() + 3) : parts)
    EXPECT_FALSE(p.hasFileName);

  // The same file sent as the original mix gives five parts instead of four: acoustic_profile
  // comes before the file, and the file is named master.wav instead of after the cache file.
  auto second = test::tryAwait(
      state->api().reestablishSession(QStringLiteral("drums"), cache, DawApiService::SessionSource::originalMix));
  ASSERT_TRUE(second && second->ok());
  const auto mixParts = test::parseMultipart(server.requests[1]);
  ASSERT_EQ(mixParts.size(), 5u);
  EXPECT_EQ(mixParts[3].name, "acoustic_profile");
  EXPECT_EQ(mixParts[3].body, "standard");
  EXPECT_EQ(mixParts[4].fileName, "master.wav");

  auto failed = test::tryAwait(
      state->api().reestablishSession(QStringLiteral("drums"), cache, DawApiService::SessionSource::stemCache));
  ASSERT_TRUE(failed && !failed->ok());
  // The error is the bare status number, without the body of the answer.
  EXPECT_EQ(failed->error(), QStringLiteral("502"));
  EXPECT_EQ(state->currentTaskId, QStringLiteral("mix-task"));
}

TEST_F(ApiServiceTest, RecoveryRestoresIdsAndResumesOnlyWithASelectedStem) {
  // The autosave has a job id but no task id, so the fixed text "recovered_task_id" takes its
  // place.
  state->api().restoreJobIdsFromAutosave(Json::parse(R"({"job_id":"j5"})"));
  EXPECT_EQ(state->currentTaskId, QStringLiteral("recovered_task_id"));
  EXPECT_EQ(state->currentJobId, QStringLiteral("j5"));

  state->isProcessing = true;
  // Without a stem there is no target to poll for. The busy flag must still be lowered, or the
  // state would stay busy with no poll running.
  state->api().resumeRecoveredJob();  // no selected stem
  EXPECT_FALSE(state->isProcessing);
  EXPECT_FALSE(state->api().isPolling());

  state->api().restoreJobIdsFromAutosave(Json::parse(R"({"task_id":"t7","job_id":"j7"})"));
  EXPECT_EQ(state->currentTaskId, QStringLiteral("t7"));
  state->selectedStem = QStringLiteral("vocals");
  server.responses.push_back(status(R"({"status":"running"})"));
  state->api().resumeRecoveredJob();
  EXPECT_TRUE(state->api().isPolling());
  ASSERT_TRUE(test::waitUntil([&] { return !server.requests.empty(); }));
  // The query carries the job id j7 and not the task id t7.
  EXPECT_EQ(server.requests[0].path, "/get-task-status?task_id=j7");
  state->api().cancelPoll();
}

// Each kind of field has its own text form. The whole number 30 is sent as "30.0", a flag as the
// word "false", and JSON keeps its keys in the order b, a. A file part keeps the content type it
// was given.
TEST(MultipartConventions, NumbersFlagsJsonAndFileParts) {
  test::LocalHttpServer server;
  test::FakePlatform platform;
  test::ScopedAppContext scope(platform);
  QNetworkAccessManager nam;
  HttpClient http(&nam);
  MultipartForm form;
  form.number(QStringLiteral("song_duration"), 30)
      .flag(QStringLiteral("is_test_mode"), false)
      .json(QStringLiteral("markers_json"), Json::parse(R"([{"b":1,"a":2}])"))
      .fileBytes(QStringLiteral("notes_manifest"), QStringLiteral("manifest.json"), "{}",
                 QByteArrayLiteral("text/plain; charset=utf-8"));
  auto out = test::tryAwait(http.postMultipart(QUrl(server.baseUrl() + QStringLiteral("/batch-render-and-mix")), form));
  ASSERT_TRUE(out && out->ok());
  const auto parts = test::parseMultipart(server.requests[0]);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].body, "30.0");
  EXPECT_EQ(parts[1].body, "false");
  EXPECT_EQ(parts[2].body, R"([{"b":1,"a":2}])");
  EXPECT_EQ(parts[3].contentType, "text/plain; charset=utf-8");
  EXPECT_FALSE(server.requests[0].headers.contains("authorization"));
}

TEST(HttpLimits, UploadLimitEndsWhenHeadersDoNotArriveInTime) {
  test::LocalHttpServer server;
  // The answer is held for 500 ms against a limit of 50 ms, so the limit is reached long before
  // the headers could arrive.
  server.responses.push_back({200, "{}", {}, 500});
  QNetworkAccessManager nam;
  HttpClient http(&nam);
  RequestLimit limit{std::chrono::milliseconds(50), true,
                     QStringLiteral("File upload timed out (4 min max). The server took too long to respond.")};
  auto out = test::tryAwait(
      http.postMultipart(QUrl(server.baseUrl() + QStringLiteral("/analyze-advanced")),
                         MultipartForm().text(QStringLiteral("upload_type"), QStringLiteral("mix")), limit));
  ASSERT_TRUE(out && !out->ok());
  // The limit's own message is returned unchanged, so the caller can show it as it stands.
  EXPECT_EQ(out->error(), limit.timeoutMessage);
}

}  // namespace

namespace {

TEST_F(ApiServiceTest, SequentialLoopWaitsQueriesAndDecides) {
  // The take-comparison loop: "processing" goes on, another status fails.
  auto decide = [](const HttpAnswer& a) {
    // An answer that is not JSON leaves the status empty, which matches neither word below and so
    // ends in failure.
    auto doc = a.json();
    const QString status = doc.ok() ? json::text(doc.value(), "status") : QString();
    if (status == QLatin1String("success")) return LoopStep{LoopStep::Kind::success, doc.value(), {}};
    // A default LoopStep means that the loop goes on.
    if (status == QLatin1String("processing")) return LoopStep{};
    return LoopStep{LoopStep::Kind::failure, {}, QStringLiteral("comparison failed: ") + status};
  };
  // The address is built anew for each query, so changing serviceBaseUrl later in this test
  // redirects the same function.
  auto query = [this]() { return state->api().http().get(state->api().endpoint(QStringLiteral("/s"))); };
  server.responses.push_back(status(R"({"status":"processing"})"));
  server.responses.push_back(status(R"({"status":"success","offset_sec":0.125})"));
  auto ok = test::tryAwait(state->api().runSequentialPoll(std::chrono::milliseconds(1), query, decide));
  ASSERT_TRUE(ok && ok->ok());
  EXPECT_DOUBLE_EQ(ok->value()["offset_sec"].get<double>(), 0.125);
  // The first answer asks for another round and the second ends the loop, so exactly two queries
  // are sent.
  EXPECT_EQ(server.requests.size(), 2u);

  server.responses.push_back(status(R"({"status":"failed"})"));
  auto failed = test::tryAwait(state->api().runSequentialPoll(std::chrono::milliseconds(1), query, decide));
  ASSERT_TRUE(failed && !failed->ok());
  EXPECT_EQ(failed->error(), QStringLiteral("comparison failed: failed"));

  // A query that cannot reach the service ends the loop with failure.
  state->serviceBaseUrl = QStringLiteral("http://127.0.0.1:1");
  // No answer is queued for this call. The error text is left unchecked, as it comes from the
  // network layer and not from decide.
  auto unreachable = test::tryAwait(state->api().runSequentialPoll(std::chrono::milliseconds(1), query, decide));
  ASSERT_TRUE(unreachable && !unreachable->ok());
}

TEST(UrlEncodedForm, AccountDeletionCarriesOnlyTheToken) {
  test::LocalHttpServer server;
  QNetworkAccessManager nam;
  HttpClient http(&nam);
  // The token contains "+", "/", "=" and "&" on purpose. Sent as it is, "&" would begin a new
  // field and "+" would be read as a space.
  auto out = test::tryAwait(http.postUrlEncoded(QUrl(server.baseUrl() + QStringLiteral("/api/account/delete")),
                                                {{QStringLiteral("access_token"), QStringLiteral("a+b/c=d&e")}}));
  ASSERT_TRUE(out && out->ok());
  EXPECT_EQ(server.requests[0].headers.value("content-type"), "application/x-www-form-urlencoded");
  // Comparing the whole body also shows that no other field is sent.
  EXPECT_EQ(server.requests[0].body, "access_token=a%2Bb%2Fc%3Dd%26e");
}

}  // namespace
