// The forensic flows against a scripted processing service: what the
// inspection, the rhythm analysis, the two-take alignment and the reports
// send, how each words its outcomes, and what each leaves in the workstation.
#include <gtest/gtest.h>

#include "audio/audio_engine.h"
#include "build_config.h"
#include "support/service_flow_fixture.h"

using namespace tonvik;
using test::CannedResponse;
using test::FormPart;
using test::noteRecord;

namespace {

// Runs the service calls of the workstation against answers queued in advance. A test queues the
// answers in the order the flow will ask for them, awaits the flow, then reads the recorded
// requests and the state it left.
class ForensicsFlowTest : public test::ServiceFlowTest {
 protected:
  void SetUp() override {
    test::ServiceFlowTest::SetUp();
    // Timings are shared settings, so a copy is changed and written back. Polling every 2 ms keeps
    // the alignment tests short.
    Timings t = timings();
    t.dualTakePollPeriod = Millis(2);
    setTimings(t);
  }
  void TearDown() override {
    // One test installs a token source. Left in place, it would add a token part to the requests
    // of tests that expect none.
    appContext().accessToken = nullptr;
    test::ServiceFlowTest::TearDown();
  }
  // Uses a checked lookup, so asking for a request that was never made raises an error instead of
  // reading past the list.
  std::vector<FormPart> parts(size_t request = 0) const { return test::parseMultipart(server.requests.at(request)); }
  // Returns the first part with this name. A missing part and an empty one both come back empty,
  // so tests also compare the list of names.
  static QByteArray field(const std::vector<FormPart>& parts, const char* name) {
    for (const FormPart& p : parts)
      if (p.name == name) return p.body;
    return {};
  }
  // Keeps order and repeats, because several audio parts may share the name "files".
  static QStringList names(const std::vector<FormPart>& parts) {
    QStringList out;
    for (const FormPart& p : parts) out << QString::fromUtf8(p.name);
    return out;
  }
  // A stem whose notes carry contours, with its audio in memory.
  void xrayStem(const QString& key, const QString& label, Json contour = Json::array()) {
    // The contour on the note itself matters: alignment accepts it as pitch detail even when the
    // stem has no continuous contour.
    Json n = noteRecord(0, 1, 60.2);
    n["contour"] = Json::array({5, 15});
    state->allStemsNotes.insertOrAssign(key, Json::array({n}));
    // An empty contour is not stored at all, which is how a test describes a take without one.
    if (!contour.empty()) state->allStemsContinuousXray.insertOrAssign(key, contour);
    state->stemAudioBuffers.insertOrAssign(key, test::sineWav(1));
    // Each call appends a channel, even for a key already present, so a test that calls this in a
    // loop has to clear the channels first.
    state->channels.push_back(AudioChannel{key, label, key, key});
  }
  // The first channel with the key wins, and an unknown key gives a default channel, not a
  // failure.
  AudioChannel channel(const QString& key) const {
    for (const AudioChannel& c : state->channels)
      if (c.stemKey == key) return c;
    return {};
  }
  // What a finished alignment must leave behind whether it worked or not: no busy flag, no
  // progress, no status text.
  void expectIdle() const {
    EXPECT_FALSE(state->isProcessing);
    EXPECT_DOUBLE_EQ(state->processingProgress, 0.0);
    EXPECT_EQ(state->statusMessage, QString());
  }
  std::optional<DawApiService::MatchSummary> align(const QString& a, const QString& b) {
    return test::awaitTask(state->api().runAnyToAnyForensicAlign(channel(a), channel(b)));
  }
  std::optional<Json> inspect() { return test::awaitTask(state->api().runAiVocalInspection()); }
  std::optional<QString> fetchDossier(const QString& stem) {
    return test::awaitTask(state->api().fetchDossierMarkdown(stem));
  }
  static Json report(Json events) {
    Json r{{"file_info", {{"filename", "vocals_check.wav"}, {"duration_sec", 12.5}, {"sample_rate", 44100}}},
           {"summary", {{"ai_probability_score", 72.4}, {"verdict", "Likely synthetic"}}},
           {"waveform", {0.1, 0.5, 0.2}}};
    // A null argument leaves the "events" key out altogether, which is different from sending an
    // empty list.
    if (!events.is_null()) r["events"] = std::move(events);
    return r;
  }
};

// ---- Inspection

TEST_F(ForensicsFlowTest, InspectingDrumsSendsTheFoundPiecesInOrder) {
  // The drums are inspected as their separate pieces. Snare is registered before kick here, yet
  // kick is sent first, so the order comes from the flow and not from the order of insertion.
  state->selectedStem = "drums";
  state->stemFilePaths.insertOrAssign("snare", cacheFile("snare.ogg", test::sineWav(1)));
  // The kick comes from memory and the snare from its cache file, so both places are searched for
  // each piece.
  state->stemAudioBuffers.insertOrAssign("kick", test::sineWav(1));
  state->stemFilePaths.insertOrAssign("toms", QDir(env.documents()).filePath("gone.ogg"));  // no file: skipped
  // The token is given as a function, and what it returns is sent as the last part of the form.
  appContext().accessToken = [] { return std::optional<QString>(QStringLiteral("user-token")); };
  server.responses.push_back(ok(report(Json::array())));
  // The flow hands back a report only on success; failures are told through notices, as the
  // outcome table further down shows.
  ASSERT_TRUE(inspect().has_value());
  const auto p = parts();
  ASSERT_EQ(names(p), QStringList({"files", "files", "access_token"}));
  EXPECT_EQ(p[0].fileName, "kick_check.wav");
  EXPECT_EQ(p[1].fileName, "snare_check.wav");
  EXPECT_EQ(p[2].body, "user-token");
  EXPECT_EQ(server.requests[0].path, "/detect-ai-vocal");
}

TEST_F(ForensicsFlowTest, InspectingTheOriginalFallsBackToTheMix) {
  state->selectedStem = "original";
  // No stem audio is stored under "original", so the bytes of the uploaded mix are sent in its
  // place.
  state->originalMixBytes = test::sineWav(1);
  server.responses.push_back(ok(report(Json::array())));
  ASSERT_TRUE(inspect().has_value());
  const auto p = parts();
  ASSERT_EQ(names(p), QStringList({"files"}));  // no session, no token
  EXPECT_EQ(p[0].fileName, "original_check.wav");
  EXPECT_EQ(p[0].body, *state->originalMixBytes);
}

// The missing audio is found before any request is made, and the notice names the stem in
// capitals.
TEST_F(ForensicsFlowTest, InspectionWithoutAudioAsksForTheStem) {
  state->selectedStem = "vocals";
  EXPECT_FALSE(inspect().has_value());
  EXPECT_TRUE(server.requests.empty());
  EXPECT_EQ(noticeTexts(), QStringList({"No audio available for VOCALS. Generate or load this stem first."}));
  EXPECT_FALSE(state->isProcessing);
}

// A valid report replaces the stored one, while any failure leaves the earlier result as it was.
// Both kinds must clear the busy flags.
TEST_F(ForensicsFlowTest, InspectionOutcomes) {
  struct Case {
    const char* name;
    CannedResponse answer;
    bool opens;
    size_t storedEvents;  // the result kept afterwards (the earlier one has 9)
    QString notice;
  };
  const Json event{
      {"timestamp_sec", 1.5}, {"severity", "high"}, {"metric_name", "Grid Lock"}, {"metric_key", "grid_lock"}};
  Json badWaveform = report(Json::array());
  // The text "loud" stands where a number belongs, so the answer is valid JSON but cannot be read
  // as a report.
  badWaveform["waveform"] = Json::array({"loud"});
  const std::vector<Case> cases = {
      {"ReportStored", ok(report(Json::array({event, event}))), true, 2, {}},
      {"NoEventsIsAnEmptyList", ok(report(Json())), true, 0, {}},
      {"ServerErrorKeepsThePrevious", {503, "{}", {}, 0}, false, 9, "AI Inspection failed: 503"},
      {"MalformedReportKeepsThePrevious", ok(badWaveform), false, 9, "AI Inspection Error: "},
      {"UndecodableAnswer", {200, "not json", {}, 0}, false, 9, "AI Inspection Error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notices->clear();
    state->selectedStem = "vocals";
    state->stemAudioBuffers.insertOrAssign("vocals", test::sineWav(1));
    // Nine events match neither success case, which store 2 and 0, so the count alone tells
    // whether the earlier result was kept.
    AiDetectionResult earlier;
    earlier.events = Json::array();
    for (int i = 0; i < 9; ++i) earlier.events.push_back(event);
    state->aiDetectionResult = earlier;
    server.responses.push_back(c.answer);
    const std::optional<Json> opened = inspect();
    EXPECT_EQ(opened.has_value(), c.opens);
    ASSERT_TRUE(state->aiDetectionResult.has_value());
    EXPECT_EQ(state->aiDetectionResult->events.size(), c.storedEvents);
    if (c.notice.isEmpty()) {
      EXPECT_TRUE(noticeTexts().isEmpty()) << noticeTexts().join('|').toStdString();
    } else {
      ASSERT_EQ(noticeTexts().size(), 1);
      // Only the beginning is compared, because the parser's own message follows "AI Inspection
      // Error: ".
      EXPECT_TRUE(noticeTexts()[0].startsWith(c.notice)) << noticeTexts()[0].toStdString();
    }
    EXPECT_FALSE(state->isAiInspecting);
    EXPECT_FALSE(state->isProcessing);
    EXPECT_EQ(state->statusMessage, QString());
  }
}

TEST_F(ForensicsFlowTest, InspectionStateWhileItRuns) {
  state->selectedStem = "vocals";
  state->stemAudioBuffers.insertOrAssign("vocals", test::sineWav(1));
  server.responses.push_back({200, QByteArray::fromStdString(report(Json::array()).dump()), {}, 50});
  QStringList seen;
  // The busy state is gone once the flow returns, so it is recorded from the change signal while
  // both flags are set.
  QObject::connect(state.get(), &TonvikDAWStateBase::changed, [&] {
    if (state->isAiInspecting && state->isProcessing) seen << state->statusMessage;
  });
  inspect();
  ASSERT_FALSE(seen.isEmpty());
  // The very first busy notification must already carry the text, so the screen does not show a
  // busy state without a reason.
  EXPECT_EQ(seen.front(), "Running deep forensic analysis on VOCALS...");
}

// An inspection still marked as running must not carry over into the next project any more than a
// finished result does.
TEST_F(ForensicsFlowTest, NewProjectForgetsTheInspection) {
  state->aiDetectionResult = AiDetectionResult{};
  state->isAiInspecting = true;
  state->resetToNewProject();
  EXPECT_FALSE(state->aiDetectionResult.has_value());
  EXPECT_FALSE(state->isAiInspecting);
}

// ---- Rhythm

TEST_F(ForensicsFlowTest, RhythmNeedsATrack) {
  run(state->api().runRhythmAnalysis());
  EXPECT_EQ(noticeTexts(), QStringList({"Load or process a track first."}));
  EXPECT_TRUE(server.requests.empty());
}

// Checks which audio goes along with the drums, depending on the selected stem and on which stems
// are at hand.
TEST_F(ForensicsFlowTest, RhythmRequestParts) {
  struct Case {
    const char* name;
    QString selected;
    bool drums, bass, vocals;
    QStringList expected;
    bool drumsFromMix;
  };
  // The selected stem is sent as a helper unless it is drums or bass, which have parts of their
  // own. In the first case vocals exist but are not selected, so they are left out.
  const std::vector<Case> cases = {
      {"BassSelected", "bass", true, true, true, {"user_overrides_json", "drums_file", "bass_file"}, false},
      {"VocalsHelp",
       "vocals",
       true,
       true,
       true,
       {"user_overrides_json", "drums_file", "bass_file", "helper_file"},
       false},
      {"NoDrumStemSendsTheMix",
       "vocals",
       false,
       false,
       true,
       {"user_overrides_json", "drums_file", "helper_file"},
       true},
      {"DrumsSelectedIsNoHelper", "drums", true, false, false, {"user_overrides_json", "drums_file"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests and stems are cleared for every case, as the parts are read from the first request
    // and a stem left over would be sent again.
    server.requests.clear();
    state->stemAudioBuffers.clear();
    state->stemFilePaths.clear();
    state->currentTaskId = QStringLiteral("t1");
    // Each source has its own readable bytes, so the body of a part shows where it was taken from.
    state->originalMixBytes = QByteArray("MIXBYTES");
    state->selectedStem = c.selected;
    if (c.drums) state->stemAudioBuffers.insertOrAssign("drums", QByteArray("DRUMS"));
    // Only the bass comes from a cache file, which covers reading from disk beside the stems held
    // in memory.
    if (c.bass) state->stemFilePaths.insertOrAssign("bass", cacheFile("bass.ogg", "BASS"));
    if (c.vocals) state->stemAudioBuffers.insertOrAssign("vocals", QByteArray("VOX"));
    server.responses.push_back(ok({{"status", "success"}, {"bar_lines", Json::array()}, {"tempo_map", Json::array()}}));
    run(state->api().runRhythmAnalysis());
    const auto p = parts();
    EXPECT_EQ(names(p), c.expected);
    // With no corrections by the user, the overrides are still sent, as an empty JSON list.
    EXPECT_EQ(field(p, "user_overrides_json"), "[]");
    EXPECT_EQ(field(p, "drums_file"), c.drumsFromMix ? "MIXBYTES" : "DRUMS");
    if (c.bass) {
      EXPECT_EQ(field(p, "bass_file"), "BASS");
    }
    // The part is called drums.wav even when it holds the full mix.
    EXPECT_EQ(p[1].fileName, "drums.wav");
  }
}

TEST_F(ForensicsFlowTest, RhythmOutcomes) {
  Json bars = Json::array();
  Json tempo = Json::array();
  // Bars two seconds apart fit the tempo: four beats at 120 per minute take 4 × 0.5 = 2 s.
  for (int i = 0; i < 48; ++i) {
    bars.push_back(i * 2.0);
    tempo.push_back({{"time", i * 2.0}, {"bpm", 120.0}, {"time_sig", 4}});
  }
  struct Case {
    const char* name;
    CannedResponse answer;
    QString notice;
    size_t bars;
  };
  const std::vector<Case> cases = {
      {"Success", ok({{"status", "success"}, {"bar_lines", bars}, {"tempo_map", tempo}}),
       "Tempo Map Ready! Found 48 bars.", 48},
      {"ServiceFailure", ok({{"status", "error"}, {"message", "no onsets"}}), "Rhythm Analysis Failed: no onsets", 3},
      {"HttpError", {502, "bad gateway", {}, 0}, "Server error: 502", 3},
      {"Undecodable", {200, "[1,", {}, 0}, "Rhythm Analysis Error: ", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notices->clear();
    // Three earlier bar lines are put in place for each case. A failure has to leave exactly
    // these, while success replaces them with 48.
    state->barLines = {1.0, 2.0, 3.0};
    state->currentTaskId = QStringLiteral("t1");
    state->stemAudioBuffers.insertOrAssign("drums", QByteArray("DRUMS"));
    server.responses.push_back(c.answer);
    run(state->api().runRhythmAnalysis());
    // One outcome, one notice: a failure must not be followed by the success message or a second
    // warning.
    ASSERT_EQ(noticeTexts().size(), 1);
    EXPECT_TRUE(noticeTexts()[0].startsWith(c.notice)) << noticeTexts()[0].toStdString();
    EXPECT_EQ(state->barLines.size(), c.bars);
    EXPECT_FALSE(state->isProcessing);
    EXPECT_EQ(state->statusMessage, QString());
  }
  // The last success's tempo records are what the ruler looks up by "time".
  server.responses.push_back(ok({{"status", "success"}, {"bar_lines", bars}, {"tempo_map", tempo}}));
  run(state->api().runRhythmAnalysis());
  ASSERT_EQ(state->tempoMap.size(), 48u);
  // Record 5 was written with time 5 × 2.0 = 10.0.
  EXPECT_DOUBLE_EQ(state->tempoMap[5].timeSec, 10.0);
  EXPECT_DOUBLE_EQ(state->tempoMap[5].timeSig, 4.0);
}

// There is a task, but neither a drum stem nor an original mix to fall back on.
TEST_F(ForensicsFlowTest, RhythmWithoutAnyDrumAudio) {
  state->currentTaskId = QStringLiteral("t1");
  run(state->api().runRhythmAnalysis());
  EXPECT_EQ(noticeTexts(), QStringList({"Error: No audio found to analyze."}));
  EXPECT_TRUE(server.requests.empty());
  EXPECT_FALSE(state->isProcessing);
}

// ---- Alignment

TEST(EnvelopeShift, RoundsHalvesAwayAndDropsFrames) {
  // All values are 1, so any zero in the result must be padding.
  const std::vector<double> env(1000, 1.0);
  struct Case {
    double offsetSec;
    size_t size;
    size_t leadingZeros;
  };
  for (const Case& c : {Case{0.25, 1003, 3}, Case{-0.5, 995, 0}, Case{-200.0, 0, 0}, Case{0.0, 1000, 0},
                        Case{0.04, 1000, 0}, Case{-0.05, 999, 0}}) {
    const auto out = DawApiService::shiftEnvelope(env, c.offsetSec, 100.0);
    EXPECT_EQ(out.size(), c.size) << c.offsetSec;
    // The distance to the first value that is not zero is the number of zeros put in front.
    const auto zeros = std::find_if(out.begin(), out.end(), [](double v) { return v != 0.0; }) - out.begin();
    if (c.size > 0) EXPECT_EQ(static_cast<size_t>(zeros), c.leadingZeros) << c.offsetSec;
  }
  EXPECT_EQ(DawApiService::shiftEnvelope(env, 5.0, 0.0).size(), 1000u);  // no song length: unchanged
  EXPECT_TRUE(DawApiService::shiftEnvelope({}, 5.0, 100.0).empty());
}

// Follows one alignment from upload through polling to its result. Take A stays where it is;
// notes, contour, volume envelope and audio of take B are all moved or replaced.
TEST_F(ForensicsFlowTest, AlignmentAppliesTheOffsetToTakeB) {
  state->currentTaskId = QStringLiteral("t1");
  // With the 1000 envelope frames set below, this length makes 10 frames per second.
  state->songDuration = 100.0;
  state->selectedStem = "vocals";
  xrayStem("vocals", "Lead", Json::array({{1.0, 60.0}, {1.01, 60.1}}));
  // Contour points are pairs of time and pitch; only the time is expected to move.
  xrayStem("vocals2", "Double", Json::array({{2.0, 62.0}, {2.5, 62.5}}));
  state->channelStates.insertOrAssign("vocals2", ChannelState{});
  state->channelStates.get("vocals2")->rmsEnvelope = std::vector<double>(1000, 0.5);
  const QByteArray aligned = test::sineWav(1);
  // The answer that starts the job supplies both ids used in the later status address.
  server.responses.push_back(ok({{"status", "processing"}, {"call_id", "c1"}, {"task_id", "t1"}}));
  server.responses.push_back(ok({{"status", "processing"}, {"progress", 140}, {"stage", "Correlating"}}));
  server.responses.push_back(
      ok({{"status", "success"},
          {"offset_sec", 0.125},
          {"confidence_score", 0.91},
          {"shifted_notes", Json::array({noteRecord(0.125, 1.125)})},
          {"contour_1", Json::array({{0.0, 60.0}})},
          {"contour_2", Json::array({{0.0, 61.0}})},
          {"identical_regions", Json::array({{{"start", 1.0}, {"end", 2.0}}, {{"start", 3.0}, {"end", 4.0}}})},
          {"aligned_audio_b64", aligned.toBase64().toStdString()}}));
  std::vector<std::pair<QString, double>> seen;
  // Progress and status text are overwritten as the job goes on and cleared at its end, so each
  // pair is recorded when it is announced.
  QObject::connect(state.get(), &TonvikDAWStateBase::changed,
                   [&] { seen.emplace_back(state->statusMessage, state->processingProgress); });

  const auto summary = align("vocals", "vocals2");

  ASSERT_TRUE(summary.has_value()) << noticeTexts().join('|').toStdString();
  // The number of matched segments is the number of identical regions in the answer.
  EXPECT_EQ(summary->matchedSegments, 2);
  EXPECT_EQ(summary->masterLabel, "Lead");
  EXPECT_EQ(summary->takeLabel, "Double");
  EXPECT_DOUBLE_EQ(summary->confidence, 0.91);
  EXPECT_DOUBLE_EQ(summary->offsetSec, 0.125);
  // What was sent.
  const auto p = parts();
  EXPECT_EQ(names(p), QStringList({"session_id", "notes_a_json", "notes_b_json", "file_1", "file_2"}));
  EXPECT_EQ(field(p, "session_id"), "t1");
  // The channel's label is used as the file name, not its stem key.
  EXPECT_EQ(p[3].fileName, "Lead");
  EXPECT_EQ(p[4].fileName, "Double");
  EXPECT_EQ(server.requests[1].path, "/api/dual-take/status/c1?task_id=t1");
  // The progress of a running job is limited to 1 while its text says what the service said.
  EXPECT_NE(std::find(seen.begin(), seen.end(), std::pair<QString, double>{"[140%] Correlating", 1.0}), seen.end());
  EXPECT_NE(
      std::find(seen.begin(), seen.end(), std::pair<QString, double>{"[5%] Initializing task on Modal GPU...", 0.05}),
      seen.end());
  // What changed.
  EXPECT_EQ(*state->allStemsNotes.get("vocals2"), Json::array({noteRecord(0.125, 1.125)}));
  // This is take B's own contour moved by the offset: 2.0 + 0.125 = 2.125 and 2.5 + 0.125 = 2.625.
  EXPECT_EQ(state->dualContourB, Json::array({{2.125, 62.0}, {2.625, 62.5}}));
  EXPECT_EQ(*state->allStemsContinuousXray.get("vocals2"), state->dualContourB);
  EXPECT_EQ(state->dualContourA, Json::array({{1.0, 60.0}, {1.01, 60.1}}));
  // The contour returned by the service is kept separately and stored unshifted.
  EXPECT_EQ(state->dualContour2, Json::array({{0.0, 61.0}}));
  EXPECT_EQ(state->identicalRegions.size(), 2u);
  EXPECT_EQ(state->dualLabel1, "Lead");
  EXPECT_EQ(state->dualLabel2, "Double");
  EXPECT_TRUE(state->isDualContourActive);
  EXPECT_EQ(*state->stemAudioBuffers.get("vocals2"), aligned);
  // The stem is marked as changed, since its audio in memory is now the aligned version.
  EXPECT_TRUE(state->dirtyStems.contains("vocals2"));
  const auto& env = state->channelStates.get("vocals2")->rmsEnvelope;
  ASSERT_EQ(env.size(), 1001u);  // 0.125 s × 10 frames/s = 1.25 → 1 zero in front
  EXPECT_EQ(env[0], 0.0);
  // The aligned audio plays in take B's place.
  ASSERT_TRUE(state->stemSources.contains("vocals2"));
  EXPECT_TRUE(audioEngine().sourceInfo(*state->stemSources.get("vocals2"))->name.ends_with("_aligned"));
  EXPECT_EQ(previews->size(), 1);
  EXPECT_EQ(previews->at(0).at(0).toString(), "Auto-Aligned! Offset applied: 125 ms.");
  // The alignment overwrites the notes and audio of take B, so an undo step has to be there
  // afterwards.
  EXPECT_FALSE(state->undoStack.empty());
  expectIdle();
}

// Take B has a contour on its note but no continuous one. That is enough to align, and there is
// simply nothing to shift for the overlay.
TEST_F(ForensicsFlowTest, TakeWithoutContourStillShowsTheOverlay) {
  state->currentTaskId = QStringLiteral("t1");
  xrayStem("vocals", "Lead", Json::array({{1.0, 60.0}}));
  xrayStem("vocals2", "Double");
  server.responses.push_back(ok({{"status", "processing"}, {"call_id", "c1"}}));
  server.responses.push_back(ok({{"status", "success"}, {"offset_sec", -0.5}, {"confidence_score", 0.5}}));
  ASSERT_TRUE(align("vocals", "vocals2").has_value());
  EXPECT_TRUE(state->dualContourB.empty());
  EXPECT_TRUE(state->isDualContourActive);
  EXPECT_EQ(previews->at(0).at(0).toString(), "Auto-Aligned! Offset applied: -500 ms.");
  // The starting answer named no task, so the id in the address is empty; the current task t1 is
  // not used in its place.
  EXPECT_EQ(server.requests[1].path, "/api/dual-take/status/c1?task_id=");
}

// Each case stops at a different step. Every one must end with a single notice, no overlay and an
// idle workstation.
TEST_F(ForensicsFlowTest, AlignmentFailures) {
  struct Case {
    const char* name;
    std::vector<CannedResponse> answers;
    QString notice;
    size_t requests;
  };
  const std::vector<Case> cases = {
      {"UploadRefused", {{500, "{}", {}, 0}}, "Upload error: 500", 1},
      {"JobNotStarted", {ok({{"status", "queued"}, {"call_id", "c1"}})}, "Server failed to start job.", 1},
      {"NoCallId", {ok({{"status", "processing"}})}, "Server failed to start job.", 1},
      {"StatusRefused",
       {ok({{"status", "processing"}, {"call_id", "c1"}}), {404, "{}", {}, 0}},
       "Error checking status: 404",
       2},
      {"JobFailed",
       {ok({{"status", "processing"}, {"call_id", "c1"}}), ok({{"status", "processing"}}), ok({{"status", "failed"}})},
       "Alignment failed on server.",
       3},
      {"UndecodableStatus",
       {ok({{"status", "processing"}, {"call_id", "c1"}}), {200, "<html>", {}, 0}},
       "Comparison Error: ",
       2},
      {"NeverFinishes",
       {ok({{"status", "processing"}, {"call_id", "c1"}})},
       "Alignment timed out: the service was still working after ",
       0},
  };
  Timings t = timings();
  t.dualTakePollPeriod = Millis(2);
  // Short enough for the case that never finishes to reach its limit within the test.
  t.dualTakeAlignLimit = Millis(20);
  setTimings(t);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notices->clear();
    server.requests.clear();
    // The stem helper appends channels, so without this every case would add the same two again.
    state->channels.clear();
    state->currentTaskId = QStringLiteral("t1");
    xrayStem("vocals", "Lead");
    xrayStem("vocals2", "Double");
    for (const CannedResponse& r : c.answers) server.responses.push_back(r);
    // Served once the queued answers run out. It reports a job still at work, which is what drives
    // the case that never finishes.
    server.fallback = ok({{"status", "processing"}, {"progress", 10}});
    EXPECT_FALSE(align("vocals", "vocals2").has_value());
    // Answers a case did not use would otherwise be given to the next one.
    server.responses.clear();
    ASSERT_EQ(noticeTexts().size(), 1) << noticeTexts().join('|').toStdString();
    EXPECT_TRUE(noticeTexts()[0].startsWith(c.notice)) << noticeTexts()[0].toStdString();
    // A count of 0 means the number is not fixed, as it depends on how many polls fit into the
    // time limit.
    if (c.requests > 0) EXPECT_EQ(server.requests.size(), c.requests);
    EXPECT_FALSE(state->isDualContourActive);
    expectIdle();
  }
  // The bound: 20 ms of 2-ms rounds, then it stops asking.
  EXPECT_LE(server.requests.size(), 12u);
}

// Goes through the conditions in the order the flow checks them: pitch detail for both takes, then
// audio for both, then the upload.
TEST_F(ForensicsFlowTest, AlignmentNeedsContoursAndAudio) {
  // Without a session and a cache file no X-Ray can be made for take B.
  xrayStem("vocals", "Lead");
  // This note has no contour, unlike those made by the stem helper, so take B lacks pitch detail.
  state->allStemsNotes.insertOrAssign("vocals2", Json::array({noteRecord(0, 1)}));
  state->channels.push_back(AudioChannel{"vocals2", "Double", "vocals2", "vocals"});
  EXPECT_FALSE(align("vocals", "vocals2").has_value());
  EXPECT_EQ(noticeTexts(), QStringList({"Error: Could not generate required high-res X-Ray data."}));
  expectIdle();

  // Contours but no audio anywhere: nothing is sent.
  notices->clear();
  // Adds the missing contour and, with it, audio; the audio is removed again on the next line so
  // that only that condition fails.
  xrayStem("vocals2", "Double");
  state->stemAudioBuffers.remove("vocals2");
  EXPECT_FALSE(align("vocals", "vocals2").has_value());
  EXPECT_EQ(noticeTexts(), QStringList({"Error: Audio data missing from RAM cache."}));
  EXPECT_TRUE(server.requests.empty());
  expectIdle();

  // A separated stem's cache file serves as its audio.
  notices->clear();
  state->stemFilePaths.insertOrAssign("vocals2", cacheFile("t1_vocals2.ogg", "TAKEB"));
  // A refused upload ends the flow right after the one request whose contents are of interest
  // here.
  server.responses.push_back({500, "{}", {}, 0});
  align("vocals", "vocals2");
  ASSERT_EQ(server.requests.size(), 1u);
  EXPECT_EQ(field(parts(), "file_2"), "TAKEB");
}

// ---- Reports

TEST_F(ForensicsFlowTest, PdfDossierPerStem) {
  for (const char* stem : {"vocals", "bass", "guitar"}) xrayStem(stem, stem);
  // Only the last extension is removed for the saved name, giving "song.mix".
  state->originalFileName = "song.mix.wav";
  state->songDuration = 30.0;
  const QByteArray pdf("%PDF-1.4 fake");
  server.responses.push_back(ok({{"status", "success"}, {"pdf_b64", pdf.toBase64().toStdString()}}));
  server.responses.push_back(ok({{"status", "error"}}));
  server.responses.push_back(ok({{"status", "success"}, {"pdf_b64", pdf.toBase64().toStdString()}}));
  run(state->api().downloadDossier());
  ASSERT_EQ(server.requests.size(), 3u);
  const auto p = parts(0);
  EXPECT_EQ(names(p), QStringList({"task_id", "notes_manifest", "session_meta"}));
  // With no current task a fixed id is sent instead of an empty one.
  EXPECT_EQ(field(p, "task_id"), "offline_session");
  EXPECT_TRUE(field(p, "notes_manifest").contains("\"is_poly\""));
  // Compared as exact text, so the order of the keys and the form 30.0 are fixed too. The version
  // macro is a string literal, joined to its neighbours when compiled.
  EXPECT_EQ(field(p, "session_meta"),
            QByteArray(R"({"filename":"song.mix.wav","duration":30.0,"stem_target":"vocals","xray_enabled":true,)") +
                R"("version":")" TONVIK_APP_VERSION R"("})");
  ASSERT_EQ(platform.fileSaver->saved.size(), 2u);  // the failed stem is skipped
  EXPECT_EQ(platform.fileSaver->saved[0].name, "song.mix_vocals_dossier");
  EXPECT_EQ(platform.fileSaver->saved[1].name, "song.mix_guitar_dossier");
  EXPECT_EQ(platform.fileSaver->saved[0].extension, "pdf");
  EXPECT_EQ(platform.fileSaver->saved[0].mimeType, "application/pdf");
  EXPECT_EQ(platform.fileSaver->saved[0].bytes, pdf);
  EXPECT_EQ(noticeTexts(), QStringList({"All Dossiers saved successfully."}));
  EXPECT_FALSE(state->isExporting);
  EXPECT_EQ(state->exportStatusMessage, QString());
}

// A server error ends the whole run, unlike a stem that the service itself reports as failed.
TEST_F(ForensicsFlowTest, PdfDossierStopsAtAServerError) {
  for (const char* stem : {"vocals", "bass", "guitar"}) xrayStem(stem, stem);
  server.responses.push_back(ok({{"status", "success"}, {"pdf_b64", ""}}));
  server.responses.push_back({500, "{}", {}, 0});
  run(state->api().downloadDossier());
  // Vocals and bass were asked for; guitar never was.
  EXPECT_EQ(server.requests.size(), 2u);
  EXPECT_EQ(noticeTexts(), QStringList({"Dossier generation failed: Server error 500 on bass"}));
  EXPECT_FALSE(state->isExporting);

  notices->clear();
  state->allStemsNotes.clear();
  run(state->api().downloadDossier());
  EXPECT_EQ(noticeTexts(), QStringList({"No X-Ray data to analyze. Please process a stem first."}));

  notices->clear();
  // With a single stem the closing notice is worded in the singular.
  xrayStem("vocals", "vocals");
  server.responses.push_back(ok({{"status", "success"}, {"pdf_b64", ""}}));
  run(state->api().downloadDossier());
  EXPECT_EQ(noticeTexts(), QStringList({"Dossier saved successfully."}));
}

// Fetches the report as text to show on screen. Here a success without text still returns a page
// that says so, while failures return nothing and give a notice.
TEST_F(ForensicsFlowTest, DossierForReading) {
  xrayStem("vocals", "vocals");
  state->currentTaskId = QStringLiteral("t9");
  struct Case {
    const char* name;
    CannedResponse answer;
    std::optional<QString> markdown;
    QString notice;
  };
  const std::vector<Case> cases = {
      {"Report", ok({{"status", "success"}, {"report_md", "# Dossier\n- one"}}), QString("# Dossier\n- one"), {}},
      {"MissingText", ok({{"status", "success"}}), QString("# Error\nMarkdown payload missing from server."), {}},
      {"ServiceFailure", ok({{"status", "error"}}), std::nullopt, "Failed to generate dossier."},
      {"HttpError", {500, "x", {}, 0}, std::nullopt, "Server error: 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notices->clear();
    // The parts are read from the first recorded request, so that has to be this case's own.
    server.requests.clear();
    server.responses.push_back(c.answer);
    EXPECT_EQ(fetchDossier("vocals"), c.markdown);
    EXPECT_EQ(noticeTexts(), c.notice.isEmpty() ? QStringList() : QStringList({c.notice}));
    const auto p = parts();
    EXPECT_EQ(names(p), QStringList({"task_id", "session_meta", "notes_manifest"}));
    EXPECT_EQ(field(p, "task_id"), "t9");
    // The notes as stored, without the polyphonic context.
    EXPECT_FALSE(field(p, "notes_manifest").contains("is_poly"));
    EXPECT_FALSE(state->isProcessing);
    // The status text stays after the flow ends; only the busy flag is cleared.
    EXPECT_EQ(state->statusMessage, "Compiling Forensic Dossier for VOCALS...");
  }
}

// Checks the exported graph: what is sent, how the file is named and how each ending is worded.
TEST_F(ForensicsFlowTest, CantrixGraph) {
  xrayStem("vocals", "vocals");
  state->originalFileName = "take";
  state->songDuration = 42.0;
  const QByteArray svg("<svg xmlns='http://www.w3.org/2000/svg'/>");
  server.responses.push_back(ok({{"status", "success"}, {"svg_b64", svg.toBase64().toStdString()}}));
  run(state->api().downloadCantrix(true, "vocals", 42.0, 0.0));
  const auto p = parts();
  EXPECT_EQ(names(p),
            QStringList({"task_id", "notes_manifest", "full_song", "visible_start", "visible_end", "song_duration"}));
  EXPECT_EQ(field(p, "full_song"), "true");
  // Numbers are sent with a decimal point even when whole, so 0 becomes "0.0".
  EXPECT_EQ(field(p, "visible_start"), "0.0");
  EXPECT_EQ(field(p, "visible_end"), "42.0");
  EXPECT_EQ(field(p, "song_duration"), "42.0");
  EXPECT_TRUE(field(p, "notes_manifest").contains("\"is_poly\""));
  ASSERT_EQ(platform.fileSaver->saved.size(), 1u);
  // The name has no extension to remove, so it is used whole in front of "_cantrix".
  EXPECT_EQ(platform.fileSaver->saved[0].name, "take_cantrix");
  EXPECT_EQ(platform.fileSaver->saved[0].extension, "svg");
  EXPECT_EQ(platform.fileSaver->saved[0].mimeType, "image/svg+xml");
  EXPECT_EQ(platform.fileSaver->saved[0].bytes, svg);
  EXPECT_EQ(noticeTexts(), QStringList({"Cantrix™ saved successfully."}));
  EXPECT_FALSE(state->isExporting);

  struct Case {
    const char* name;
    CannedResponse answer;
    QStringList notices;
  };
  // From here on the save dialog acts as if the user had closed it without choosing a file.
  platform.fileSaver->answer = std::nullopt;
  // A failure reported by the service gives no notice at all, while an HTTP error and a cancelled
  // save each give one. The export flag and its text are cleared in all three.
  const std::vector<Case> cases = {
      {"Cancelled", ok({{"status", "success"}, {"svg_b64", ""}}), {"Save cancelled."}},
      {"ServiceFailureIsSilent", ok({{"status", "error"}}), {}},
      {"HttpError", {503, "", {}, 0}, {"Cantrix™ generation failed: Server error 503"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notices->clear();
    server.responses.push_back(c.answer);
    run(state->api().downloadCantrix(false, "vocals", 10.5, 2.25));
    EXPECT_EQ(noticeTexts(), c.notices);
    EXPECT_FALSE(state->isExporting);
    EXPECT_EQ(state->exportStatusMessage, QString());
  }
  // A stem without notes asks nothing.
  server.requests.clear();
  // Only vocals have notes, so the graph for the bass ends before a request is made.
  run(state->api().downloadCantrix(true, "bass", 1.0, 0.0));
  EXPECT_TRUE(server.requests.empty());
}

}  // namespace
