// Upload, manifest application, on-demand stems and imports against a
// scripted service on 127.0.0.1, with scripted dialog answers.
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <cmath>
#include <gtest/gtest.h>

#include "audio/audio_engine.h"
#include "core/async.h"
#include "core/settings.h"
#include "core/timings.h"
#include "core/app_context.h"
#include "main/tonvik_daw_state.h"
#include "ui/restore_stems_dialog.h"
#include "support/fake_platform.h"
#include "support/local_http_server.h"
#include "support/scripted_dialogs.h"
#include "support/test_audio.h"

using namespace tonvik;
using test::CannedResponse;
using test::ScriptedDialogs;

namespace {

// Keeps the parts in the order they came and keeps duplicates, so comparing the result with a list
// checks the order and number of the form fields as well as their presence.
std::vector<QByteArray> names(const std::vector<test::FormPart>& parts) {
  std::vector<QByteArray> out;
  for (const auto& p : parts) out.push_back(p.name);
  return out;
}

// Every test starts signed out, with a working engine, a fresh state, one file already waiting in
// the picker and dialogs that answer by themselves. A test that changes nothing therefore runs a
// complete upload, and each case only alters the one answer or response it is about.
class UploadFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Timings t;
    // A short poll period lets the first status request arrive within milliseconds. The timings
    // are global, so TearDown has to put the defaults back.
    t.pollPeriod = std::chrono::milliseconds(5);
    setTimings(t);
    ASSERT_TRUE(env.engineReady());
    state = std::make_unique<TonvikDAWState>();
    state->serviceBaseUrl = server.baseUrl();
    auto d = std::make_unique<ScriptedDialogs>();
    // The raw pointer is taken before the move hands the dialogs over to the state's API;
    // afterwards it is the test's only way to change answers or read what was offered.
    dialogs = d.get();
    state->api().setDialogs(std::move(d));
    notices = std::make_unique<QSignalSpy>(state.get(), &TonvikDAWStateBase::noticeRequested);
    // The name carries two extensions on purpose of the check further down, which expects it to
    // reach the server whole.
    song = docs.filePath(QStringLiteral("My Song.mp3.wav"));
    QFile f(song);
    f.open(QIODevice::WriteOnly);
    f.write(test::sineWav(2.0));
    f.close();
    platform.filePicker->answers.push_back(platform::PickedFile{song, QStringLiteral("My Song.mp3.wav")});
    // Any request without a scripted response gets a valid two-second WAV with status 200, so
    // tests script only the answers they care about and stem loads still succeed.
    server.fallback = {200, test::sineWav(2.0)};  // stem downloads
  }
  void TearDown() override {
    // The token source lives in the app context and not in the state, so resetting the state would
    // not remove it.
    appContext().accessToken = nullptr;
    // The state goes while the engine, platform and server are still there. The dialogs pointer
    // must not be used after this.
    state.reset();
    setTimings(Timings{});
  }

  // The ASSERT returns from this helper only. When a task does not finish, the failure is recorded
  // but the calling test goes on to its next line.
  void run(QCoro::Task<> task) { ASSERT_TRUE(test::runToCompletion(std::move(task))); }

  // Each recorded emission is a list of signal arguments; the first one is the notice text. The
  // texts come out in the order they were raised, since the start or the last clear of the spy.
  QStringList noticeTexts() const {
    QStringList out;
    for (const auto& a : *notices) out << a.at(0).toString();
    return out;
  }

  // The order of these members matters: docs is built from env and scope from platform, and
  // destruction runs in reverse, so the state is gone before the server and the environment.
  test::OfflineWorkstationEnvironment env;
  const QDir docs{env.documents()};
  test::FakePlatform platform;
  test::ScopedAppContext scope{platform};
  test::LocalHttpServer server;
  std::unique_ptr<TonvikDAWState> state;
  // Not owned; it points at the object given to the state's API in SetUp.
  ScriptedDialogs* dialogs = nullptr;
  std::unique_ptr<QSignalSpy> notices;
  QString song;
};

// For the standard profile the first flag adds vocals and instrumental together and the second
// adds guitar, always behind the four basic stems. The classical profile gives its own three stems
// even with both flags set. The order counts, because the list is sent to the server as it stands.
TEST(InstrumentList, FollowsProfileAndPresentInstruments) {
  EXPECT_EQ(DawApiService::instrumentList("standard", true, true),
            (QStringList{"bass", "drums", "piano", "other", "vocals", "instrumental", "guitar"}));
  EXPECT_EQ(DawApiService::instrumentList("standard", false, true),
            (QStringList{"bass", "drums", "piano", "other", "guitar"}));
  EXPECT_EQ(DawApiService::instrumentList("standard", false, false), (QStringList{"bass", "drums", "piano", "other"}));
  EXPECT_EQ(DawApiService::instrumentList("classical", true, true), (QStringList{"piano", "orchestral", "other"}));
}

TEST_F(UploadFlowTest, FullMixUploadSendsTheFieldsInOrderAndStartsThePoll) {
  appContext().accessToken = [] { return std::optional<QString>(QStringLiteral("user-token")); };
  // Responses are used up in the order they are queued: the upload takes this one and the first
  // status poll takes the next.
  server.responses.push_back({200, R"({"task_id":"task-1","job_id":"job-1"})"});
  server.responses.push_back({200, R"({"status":"running","progress":25,"message":"Separating"})"});
  // The task ends once the job has been accepted and the poll started, not when the job is done,
  // which is why isProcessing is still true below.
  run(state->api().loadFileAndAnalyze(nullptr));

  const auto& upload = server.requests.at(0);
  EXPECT_EQ(upload.path, "/analyze-advanced");
  // The token travels as a form field, not as a header.
  EXPECT_FALSE(upload.headers.contains("authorization"));
  const auto parts = test::parseMultipart(upload);
  EXPECT_EQ(names(parts), (std::vector<QByteArray>{"instruments_json", "upload_type", "stem_target", "acoustic_profile",
                                                   "is_test_mode", "access_token", "file"}));
  // The same list that instrumentList gives for the standard profile with both flags set.
  EXPECT_EQ(parts[0].body, R"(["bass","drums","piano","other","vocals","instrumental","guitar"])");
  EXPECT_EQ(parts[1].body, "mix");
  EXPECT_EQ(parts[2].body, "none");
  EXPECT_EQ(parts[3].body, "standard");
  EXPECT_EQ(parts[4].body, "false");
  EXPECT_EQ(parts[5].body, "user-token");
  EXPECT_EQ(parts[6].fileName, "My Song.mp3.wav");
  // The file part is sent without a content type of its own.
  EXPECT_TRUE(parts[6].contentType.isEmpty());
  EXPECT_EQ(parts[6].body, test::sineWav(2.0));

  // The stored record is compared as text, so the order of its keys counts too.
  EXPECT_EQ(platform.preferences->values.value("pending_backend_job"),
            R"({"job_id":"job-1","task_id":"task-1","job_type":"INITIAL_STEM_ANALYSIS","target":"mix"})");
  EXPECT_EQ(state->currentTaskId, QStringLiteral("task-1"));
  EXPECT_TRUE(state->isProcessing);
  EXPECT_TRUE(state->isOriginalMixAvailable);
  EXPECT_TRUE(state->activeLayers.contains("original"));
  EXPECT_EQ(state->statusMessage, QStringLiteral("Analyzing and extracting all stems... Please keep app open."));
  QFile cache(docs.filePath("cached_original_mix.dat"));
  ASSERT_TRUE(cache.open(QIODevice::ReadOnly));
  EXPECT_EQ(cache.readAll(), test::sineWav(2.0));
  ASSERT_TRUE(state->originalMixSource.has_value());
  // The engine source gets a fixed name and not that of the picked file.
  EXPECT_EQ(audioEngine().sourceInfo(*state->originalMixSource)->name, "master.wav");
  EXPECT_EQ(dialogs->uploadCatalogue.size(), 19);  // all three groups, forensic included

  // The poll runs on its own after the upload task has returned, so its request has to be waited
  // for before it can be indexed.
  ASSERT_TRUE(test::waitUntil([&] { return server.requests.size() >= 2; }));
  // The parameter is called task_id, but the value is the job id from the upload response, job-1
  // and not task-1.
  EXPECT_EQ(server.requests[1].path, "/get-task-status?task_id=job-1");
  // The last answer said running, so the poll would otherwise carry on while the test is being
  // torn down.
  state->api().cancelPoll();
}

TEST_F(UploadFlowTest, SingleStemUploadNamesTheStemAndSendsNoIdentityWhenSignedOut) {
  dialogs->uploadType = UploadChoice{"stem", "bass"};
  server.responses.push_back({200, R"({"task_id":"t","job_id":"j"})"});
  run(state->api().loadFileAndAnalyze(nullptr));
  const auto parts = test::parseMultipart(server.requests.at(0));
  // Without a token source the access_token field is left out altogether, not sent empty.
  EXPECT_EQ(names(parts), (std::vector<QByteArray>{"instruments_json", "upload_type", "stem_target", "acoustic_profile",
                                                   "is_test_mode", "file"}));
  EXPECT_EQ(parts[0].body, R"(["bass"])");
  EXPECT_EQ(parts[1].body, "stem");
  EXPECT_EQ(parts[2].body, "bass");
  EXPECT_EQ(parts[3].body, "standard");
  EXPECT_EQ(platform.preferences->values.value("pending_backend_job"),
            R"({"job_id":"j","task_id":"t","job_type":"INITIAL_STEM_ANALYSIS","target":"bass"})");
  // A lone stem does not count as the original mix. Its audio goes into stemAudioBuffers under its
  // own key, and its channel exists before the job has reported anything.
  EXPECT_FALSE(state->isOriginalMixAvailable);
  EXPECT_EQ(state->selectedStem, QStringLiteral("bass"));
  ASSERT_EQ(state->channels.size(), 1u);
  EXPECT_EQ(state->channels[0].label, QStringLiteral("Bass"));
  EXPECT_TRUE(state->stemAudioBuffers.contains("bass"));
  EXPECT_EQ(state->statusMessage, QStringLiteral("Uploading BASS stem... Please keep app open."));
  state->api().cancelPoll();
}

// One way to abandon the upload. The name becomes the suffix of the test name, so it may hold only
// letters, digits and underscores and must be unique in the suite.
struct CancelCase {
  const char* name;
  std::function<void(ScriptedDialogs&, test::FakePlatform&)> cancel;
};

class UploadCancelled : public UploadFlowTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(UploadCancelled, EndsTheFlowWithNothingChanged) {
  // Runs after SetUp has prepared answers for every step, so the step changed here is the only one
  // that can stop the flow.
  GetParam().cancel(*dialogs, platform);
  run(state->api().loadFileAndAnalyze(nullptr));
  // Even a cancel at the last step leaves the server untouched: nothing is sent until all the
  // questions have been answered.
  EXPECT_TRUE(server.requests.empty());
  EXPECT_FALSE(state->hasSession);
  EXPECT_FALSE(state->isProcessing);
}

// An emptied picker queue stands for a closed file chooser, and an answer that is reset stands for
// a dismissed dialog.
INSTANTIATE_TEST_SUITE_P(
    Steps, UploadCancelled,
    ::testing::Values(
        CancelCase{"FileChooser", [](ScriptedDialogs&, test::FakePlatform& p) { p.filePicker->answers.clear(); }},
        CancelCase{"UploadType", [](ScriptedDialogs& d, test::FakePlatform&) { d.uploadType.reset(); }},
        CancelCase{"Profile", [](ScriptedDialogs& d, test::FakePlatform&) { d.profile.reset(); }},
        CancelCase{"Instruments", [](ScriptedDialogs& d, test::FakePlatform&) { d.instruments.reset(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UploadFlowTest, RejectedOrTimedOutUploadFailsToStart) {
  struct Case {
    CannedResponse response;
    int timeoutMs;
    QString notice;
  };
  // The timeout case comes last because a lowered timeout stays in the global timings and would
  // also apply to cases after it. Its limit is 50 ms against the 400 given to its response, while
  // the notice keeps its fixed wording of four minutes.
  for (const Case& c :
       {Case{{500, "boom"}, 0, "Initialization Failed: Server rejected file upload"},
        Case{{200, "{}", {}, 400},
             50,
             "Initialization Failed: File upload timed out (4 min max). The server took too long to respond."}}) {
    // Starting from the current timings keeps the short poll period set in SetUp; a timeoutMs of
    // zero leaves the upload timeout as it is.
    Timings t = timings();
    if (c.timeoutMs) t.uploadTimeout = std::chrono::milliseconds(c.timeoutMs);
    setTimings(t);
    // The spy collects over the whole test, so it is emptied to compare only this round's notice.
    notices->clear();
    server.responses.push_back(c.response);
    platform.filePicker->answers.push_back(platform::PickedFile{song, QStringLiteral("x.wav")});
    run(state->api().loadFileAndAnalyze(nullptr));
    EXPECT_EQ(noticeTexts(), QStringList{c.notice});
    EXPECT_EQ(state->statusMessage, QStringLiteral("Failed to start."));
    EXPECT_FALSE(state->isProcessing);
    EXPECT_FALSE(state->isImporting);
    // A failed start leaves no job record behind and no poll running, so there is nothing to pick
    // up again later.
    EXPECT_FALSE(platform.preferences->values.contains("pending_backend_job"));
    EXPECT_FALSE(state->api().isPolling());
  }
}

// The previous song's stems and original mix are given back to the engine
// when a new song is uploaded, not only forgotten by the state.
TEST_F(UploadFlowTest, NewUploadGivesThePreviousSongsAudioBack) {
  // Loads two stems into the engine under an old task, so that there are real sources to give
  // back.
  for (const char* stem : {"vocals", "bass"}) {
    state->stemAudioBuffers.insertOrAssign(stem, test::sineWav(1.0));
    run(state->audio().loadStemPlayerSource(stem, server.baseUrl(), QStringLiteral("old-task")));
  }
  ASSERT_EQ(state->stemSources.size(), 2u);
  server.responses.push_back({200, R"({"task_id":"t2","job_id":"j2"})"});
  run(state->api().loadFileAndAnalyze(nullptr));
  state->api().cancelPoll();
  std::vector<float> block(512);
  ASSERT_TRUE(audioEngine().renderOffline(block).ok());  // disposals land with the next block
  EXPECT_EQ(audioEngine().sourceCount(), 1u);            // the new song's original mix alone
  ASSERT_TRUE(state->originalMixSource.has_value());
  EXPECT_EQ(audioEngine().sourceInfo(*state->originalMixSource)->name, "master.wav");
  EXPECT_TRUE(state->stemSources.empty());
}

// Renders and the autosave read the cached copy of the song later; when it
// cannot be written the upload does not start.
TEST_F(UploadFlowTest, UnwritableSongCacheFailsTheUploadBeforeAnyRequest) {
  ASSERT_TRUE(QDir(docs).mkpath(QStringLiteral("cached_original_mix.dat")));  // a folder stands in the way
  run(state->api().loadFileAndAnalyze(nullptr));
  ASSERT_EQ(noticeTexts().size(), 1);
  EXPECT_TRUE(noticeTexts()[0].startsWith(QStringLiteral("Initialization Failed: Could not write ")))
      << noticeTexts()[0].toStdString();
  // The cache is written before the upload is sent, so a failed write costs no request. The local
  // path also stays empty and never points to a file that was not written.
  EXPECT_TRUE(server.requests.empty());
  EXPECT_TRUE(state->originalMixLocalPath.isEmpty());
  EXPECT_FALSE(state->isProcessing);
  EXPECT_FALSE(platform.preferences->values.contains("pending_backend_job"));
}

TEST_F(UploadFlowTest, MixManifestBuildsChannelsNotesEnvelopesAndLoadsAllButDrums) {
  // The task id is part of every stem download address, as the paths at the end of this test show.
  state->currentTaskId = QStringLiteral("t9");
  const Json manifest = Json::parse(R"({
    "valid_stems": ["instrumental", "vocals", "drums", "kick", "vocals2"],
    "all_stems_notes": {"vocals": [{"start_time": 0.5, "end_time": 1.0, "actual_midi": 64.2}], "kick": []},
    "stem_rms_data": {"vocals": [0.1, 0.5, 1], "kick": [0.2]},
    "duration": 0.1})");
  run(state->api().applyStemManifest(manifest, QStringLiteral("mix")));

  // The vocals are selected although the instrumental stands first in the manifest.
  EXPECT_EQ(state->selectedStem, QStringLiteral("vocals"));
  ASSERT_EQ(state->channels.size(), 5u);
  EXPECT_EQ(state->channels[1].label, QStringLiteral("Vocals"));
  // A numbered stem is labelled with its key in capitals, while its base type drops the number:
  // vocals2 becomes VOCALS2 of type vocals. An import labels the same key "Vocals 2" instead.
  EXPECT_EQ(state->channels[4].label, QStringLiteral("VOCALS2"));
  EXPECT_EQ(state->channels[4].baseType, QStringLiteral("vocals"));
  EXPECT_EQ(state->allStemsNotes.get("vocals")->size(), 1u);
  // The baseline is kept as JSON text, so the key order and the way numbers are written have to
  // survive from the manifest.
  EXPECT_EQ(*state->notesBaselines.get("vocals"), R"([{"start_time":0.5,"end_time":1.0,"actual_midi":64.2}])");
  EXPECT_EQ(state->getChannelState("vocals").rmsEnvelope, (std::vector<double>{0.1, 0.5, 1.0}));
  EXPECT_TRUE(state->getChannelState("instrumental").isMuted);
  // The synth channel starts muted too, although the manifest does not name it.
  EXPECT_TRUE(state->getChannelState("synth").isMuted);
  EXPECT_DOUBLE_EQ(state->songDuration, 0.1);
  // The loop normally ends 0.05 s before the song does, as the 12 s song in a later test shows
  // with 11.95. At 0.1 s the loop end is not shortened and equals the full duration.
  EXPECT_DOUBLE_EQ(state->loopEnd, 0.1);
  EXPECT_DOUBLE_EQ(state->markers[1].timeSec, 0.1);

  EXPECT_FALSE(state->activeLayers.contains("drums"));
  EXPECT_FALSE(state->activeLayers.contains("instrumental"));
  EXPECT_TRUE(state->activeLayers.contains("kick"));
  // The drums get a channel but no player and no download, while the kick, one of their pieces, is
  // loaded and active.
  EXPECT_FALSE(state->stemHandles.contains("drums"));
  for (const char* loaded : {"instrumental", "vocals", "kick", "vocals2"})
    EXPECT_TRUE(state->stemHandles.contains(loaded)) << loaded;
  QStringList paths;
  for (const auto& r : server.requests) paths << QString::fromUtf8(r.path);
  // The requests follow the order of valid_stems with drums left out, so a change in loading order
  // shows up here as well.
  EXPECT_EQ(paths, (QStringList{"/api/stem/t9/instrumental?format=ogg", "/api/stem/t9/vocals?format=ogg",
                                "/api/stem/t9/kick?format=ogg", "/api/stem/t9/vocals2?format=ogg"}));
}

// The exact key "vocals" wins wherever it stands, even behind vocals2. Without it the first stem
// other than the instrumental is taken.
TEST_F(UploadFlowTest, AMixOpensOnItsVocalsWhereverTheyStandInTheManifest) {
  struct Case {
    const char* manifest;
    const char* selected;
  };
  const Case cases[] = {
      {R"({"valid_stems":["bass","drums","vocals","kick"]})", "vocals"},  // the order a request names them in
      {R"({"valid_stems":["instrumental","bass","drums"]})", "bass"},     // no voice: the first stem not the rest
      {R"({"valid_stems":["vocals2","piano","vocals"]})", "vocals"},
  };
  for (const Case& c : cases) {
    // The same state serves all cases, so each manifest has to replace the selection left by the
    // one before.
    run(state->api().applyStemManifest(Json::parse(c.manifest), QStringLiteral("mix")));
    EXPECT_EQ(state->selectedStem, QString::fromLatin1(c.selected)) << c.manifest;
  }
}

// Stems named in empty_stems move to hiddenChannels, muted and outside the active layers and the
// target selection, but they still count as generated. The snare is a drum piece like the kick,
// yet it stays visible because it is not listed as empty.
TEST_F(UploadFlowTest, StemsTheSongDoesNotHaveStartHiddenAndMutedButCanBeRestored) {
  // A voice alone asked for drums: the kit's pieces came back as near-silent tracks among the instruments.
  run(state->api().applyStemManifest(
      Json::parse(R"({"valid_stems":["vocals","drums","kick","hihat","snare"],"empty_stems":["kick","hihat"],)"
                  R"("all_stems_notes":{"vocals":[],"kick":[],"hihat":[],"snare":[]}})"),
      QStringLiteral("mix")));
  QStringList shown, hidden;
  for (const auto& c : state->channels) shown << c.stemKey;
  for (const auto& c : state->hiddenChannels) hidden << c.stemKey;
  EXPECT_TRUE(shown.contains("vocals") && shown.contains("drums") && shown.contains("snare"))
      << shown.join(",").toStdString();
  EXPECT_FALSE(shown.contains("kick") || shown.contains("hihat")) << shown.join(",").toStdString();
  // Hidden channels keep the order in which the manifest names them.
  EXPECT_EQ(hidden, (QStringList{"kick", "hihat"}));
  EXPECT_TRUE(state->getChannelState("kick").isMuted);
  EXPECT_FALSE(state->getChannelState("snare").isMuted);
  EXPECT_FALSE(state->activeLayers.contains("kick"));
  EXPECT_FALSE(state->targetStemsSelection.contains("hihat"));
  EXPECT_TRUE(state->generatedStems.contains("hihat"));  // its audio is loaded, for a restore
  EXPECT_EQ(state->selectedStem, QStringLiteral("vocals"));

  // A second manifest (a stem generated on demand) does not hide them twice.
  run(state->api().applyStemManifest(Json::parse(R"({"valid_stems":["kick"],"empty_stems":["kick"]})"),
                                     QStringLiteral("mix")));
  EXPECT_EQ(state->hiddenChannels.size(), 2u);

  // The id is copied first, because restoring takes the channel out of the list it is read from.
  const QString kickId = state->hiddenChannels.front().id;
  state->restoreChannel(kickId);
  EXPECT_TRUE(std::any_of(state->channels.begin(), state->channels.end(),
                          [](const AudioChannel& c) { return c.stemKey == "kick"; }));
  EXPECT_EQ(state->hiddenChannels.size(), 1u);

  // An empty voice does not open the song: the first stem that is there does.
  run(state->api().applyStemManifest(
      Json::parse(R"({"valid_stems":["vocals","instrumental","bass"],"empty_stems":["vocals"]})"),
      QStringLiteral("mix")));
  // Vocals are passed over as empty and the instrumental as the rest of the mix, which leaves
  // bass.
  EXPECT_EQ(state->selectedStem, QStringLiteral("bass"));
}

TEST_F(UploadFlowTest, ManifestSelectionAndDurationEdgeCases) {
  // With nothing else to choose from, the instrumental is selected after all.
  run(state->api().applyStemManifest(Json::parse(R"({"valid_stems":["instrumental"]})"), QStringLiteral("mix")));
  EXPECT_EQ(state->selectedStem, QStringLiteral("instrumental"));
  EXPECT_DOUBLE_EQ(state->songDuration, 30.0);  // missing duration keeps the current one

  // A single-stem job reads "notes" when "all_stems_notes" lacks the target.
  state->currentTaskId = QStringLiteral("t2");
  run(state->api().applyStemManifest(Json::parse(R"({"notes":[{"start_time":1}],"duration":12})"),
                                     QStringLiteral("bass")));
  EXPECT_EQ(state->allStemsNotes.get("bass")->size(), 1u);
  // The manifest has no valid_stems; the target given with the call is enough to register the stem
  // and make it active.
  EXPECT_TRUE(state->generatedStems.contains("bass"));
  EXPECT_TRUE(state->activeLayers.contains("bass"));
  // 12 s less 0.05 s gives 11.95.
  EXPECT_DOUBLE_EQ(state->loopEnd, 11.95);
  EXPECT_EQ(state->statusMessage, QStringLiteral("Downloading audio for BASS..."));
}

// Each refused call meets one more condition than the one before, so every guard is reached in
// turn. The fallback would answer any request with success, so the empty request list is what
// proves the refusal.
TEST_F(UploadFlowTest, OnDemandStemNeedsASessionASignedInUserAndANewStem) {
  run(state->api().generateStemOnDemand("bass"));  // no task id
  state->currentTaskId = QStringLiteral("t1");
  state->generatedStems.insert("vocals");
  run(state->api().generateStemOnDemand("vocals"));  // already generated
  run(state->api().generateStemOnDemand("bass"));    // nobody signed in
  EXPECT_TRUE(server.requests.empty());
  EXPECT_FALSE(state->isProcessing);

  appContext().accessToken = [] { return std::optional<QString>(QStringLiteral("tok")); };
  server.responses.push_back({200, R"({"job_id":"gen-1"})"});
  server.responses.push_back({200, R"({"status":"running"})"});
  run(state->api().generateStemOnDemand("bass"));
  const auto parts = test::parseMultipart(server.requests.at(0));
  EXPECT_EQ(server.requests[0].path, "/generate-stem-on-demand");
  EXPECT_EQ(names(parts), (std::vector<QByteArray>{"task_id", "target_stem", "access_token"}));
  EXPECT_EQ(parts[1].body, "bass");
  // The job is stored twice: as separate keys for the job and its target, and as the pending
  // record with the type STEM_GENERATION.
  EXPECT_EQ(platform.preferences->values.value("active_job_id"), "gen-1");
  EXPECT_EQ(platform.preferences->values.value("active_target_stem"), "bass");
  EXPECT_EQ(platform.preferences->values.value("pending_backend_job"),
            R"({"job_id":"gen-1","task_id":"t1","job_type":"STEM_GENERATION","target":"bass"})");
  EXPECT_EQ(state->statusMessage, QStringLiteral("Isolating bass & extracting notes..."));
  state->api().cancelPoll();

  // The poll may have been cancelled before it fetched its "running" answer. Left in the queue,
  // that answer would go to the next request in place of the 500.
  server.responses.clear();
  server.responses.push_back({500, "down"});
  // Selects and activates the piano beforehand, so that the checks below can see the failure undo
  // both.
  state->selectedStem = QStringLiteral("piano");
  state->activeLayers.insert("piano");
  run(state->api().generateStemOnDemand("piano"));
  // The list holds exactly one notice, so the refused calls above raised none.
  EXPECT_EQ(noticeTexts(), QStringList{"Failed to generate PIANO stem: API Error: 500"});
  EXPECT_FALSE(state->activeLayers.contains("piano"));
  // After the failure the selection falls back to the vocals.
  EXPECT_EQ(state->selectedStem, QStringLiteral("vocals"));
  EXPECT_FALSE(state->isProcessing);
}

TEST_F(UploadFlowTest, ImportNumbersRepeatedTypesAndPollsWithoutAJobRecord) {
  // With one vocals channel present, the imported voice becomes vocals2, and the next one vocals3.
  state->channels.push_back(AudioChannel::forSeparatedStem("vocals", 1));
  server.responses.push_back({200, R"({"task_id":"imp","job_id":"imp-job"})"});
  run(state->api().importIndividualStem(nullptr));
  // The import does not offer the forensic entry, unlike the full catalogue shown for an upload.
  EXPECT_FALSE(dialogs->importKeys.contains("forensic_id"));
  const auto parts = test::parseMultipart(server.requests.at(0));
  // An import sends fewer fields than an upload and in another order: no profile, no test mode,
  // and the instrument list after the stem target.
  EXPECT_EQ(names(parts), (std::vector<QByteArray>{"upload_type", "stem_target", "instruments_json", "file"}));
  EXPECT_EQ(parts[1].body, "vocals2");
  EXPECT_EQ(parts[2].body, R"(["vocals2"])");
  EXPECT_EQ(state->channels.back().label, QStringLiteral("Vocals 2"));
  EXPECT_EQ(state->selectedStem, QStringLiteral("vocals2"));
  EXPECT_TRUE(state->stemAudioBuffers.contains("vocals2"));
  // The import is polled like any other job but leaves no pending record.
  EXPECT_FALSE(platform.preferences->values.contains("pending_backend_job"));
  EXPECT_TRUE(state->api().isPolling());
  state->api().cancelPoll();

  platform.filePicker->answers.push_back(platform::PickedFile{song, QStringLiteral("x.wav")});
  server.responses.clear();
  // The response lacks a job_id, so the import fails after the server has accepted the file.
  server.responses.push_back({200, R"({"task_id":"imp2"})"});
  run(state->api().importIndividualStem(nullptr));
  ASSERT_EQ(noticeTexts().size(), 1);
  // Only the fixed beginning is compared; the rest is the text of the error.
  EXPECT_TRUE(noticeTexts()[0].startsWith("Import matrix generation crashed: "));
  // The channel was added before the failure and stays in the list.
  EXPECT_EQ(state->channels.back().stemKey, QStringLiteral("vocals3"));
  EXPECT_FALSE(state->isProcessing);
}

TEST_F(UploadFlowTest, RestoreDialogBringsAHiddenChannelBack) {
  state->hiddenChannels.push_back(AudioChannel::forSeparatedStem("piano", 7));
  QWidget parent;
  showRestoreStemsDialog(*state, &parent);
  // The button is named after the channel id, which here is the number 7 followed by the stem key.
  // It can be looked up at once because the dialog call returns without waiting for the user.
  auto* button = parent.findChild<QPushButton*>(QStringLiteral("restore_7piano"));
  ASSERT_NE(button, nullptr);
  // A click runs its handlers before it returns, so the state can be checked on the next line.
  button->click();
  EXPECT_TRUE(state->hiddenChannels.empty());
  ASSERT_EQ(state->channels.size(), 1u);
  // Restoring also marks the stem as generated and as a target, although this test only put the
  // channel into the hidden list.
  EXPECT_TRUE(state->generatedStems.contains("piano"));
  EXPECT_TRUE(state->targetStemsSelection.contains("piano"));
  EXPECT_EQ(noticeTexts(), QStringList{"Restored PIANO!"});
}

}  // namespace
