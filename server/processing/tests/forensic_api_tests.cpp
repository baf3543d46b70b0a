// The forensic and performance analyses over HTTP on 127.0.0.1, measured
// against synthesized audio whose truth is known: the AI-vocal report, rhythm
// (tempo, bar lines), the alignment of two takes and the error answers of
// their endpoints.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "common/synth_voice.h"
#include "dsp/ai_vocal_detector.h"
#include "dsp/rms_envelope.h"
#include "service/session_store.h"
#include "service_fixture.h"

using namespace tonvik;
using namespace tonvik::processing::testing;
using nlohmann::json;

namespace {

// The synthetic signals, their envelopes and the expected sample rate below share this one rate,
// so seconds turn into samples by a single factor.
constexpr int kRate = dsp::kServiceSampleRateHz;

// Returns the encoded file as a string, because the upload forms take contents and not paths; the
// folder it is written to is local to this call. Only the channels are filled in, the buffer's
// other fields keep their defaults.
std::string wavOf(const std::vector<float>& mono, const std::string& name) {
  TempDir dir;
  dsp::AudioBuffer audio;
  audio.channels = {mono};
  return encode(audio, dsp::AudioFileFormat::Wav, dir.file(name));
}

// Scans the whole list, so the truth needs no order: for {1.0, 2.0} and t = 1.2 the result is 0.2.
// An empty list gives 1e9, which fails every tolerance it is compared with here.
double nearestDistance(const std::vector<double>& truth, double t) {
  double best = 1e9;
  for (double x : truth) best = std::min(best, std::abs(x - t));
  return best;
}

// ---------------------------------------------------------------- AI-vocal detection

// The melody hard-quantised to semitones with instant moves, as pitch correction at full speed leaves it.
std::vector<float> quantisedTake() {
  // No vibrato keeps a note flat on its pitch and a glide of zero makes the change between joined
  // notes instant. The tests below rely on both: the score above 75 and one slew event for each
  // legato start.
  testfx::SungVoiceOptions options;
  options.vibratoCents = 0.0;
  options.glideSec = 0.0;
  return testfx::makeSungVoice(kRate, options).samples;
}

// Posts one file under a fixed upload name, whatever name the caller gave to wavOf. The checks are
// EXPECT and not ASSERT because ASSERT can only be used in a function returning void; without an
// answer the caller gets a null value.
json inspect(httplib::Client& client, const std::string& wav) {
  auto res = client.Post("/detect-ai-vocal", httplib::MultipartFormDataItems{{"files", wav, "vocals_check.wav", ""}});
  EXPECT_TRUE(res);
  if (!res) return json();
  EXPECT_EQ(res->status, 200) << res->body;
  // With exceptions off, a body that is not JSON becomes a discarded value, which then fails the
  // caller's is_object() check instead of throwing here.
  return json::parse(res->body, nullptr, false);
}

// Sends the quantised take and checks the report against the melody it was made from: the file
// facts first, then the counts behind the verdict, the waveform, and last the events against the
// known jumps.
TEST_F(ServiceFixture, AiVocalReportNamesTheFileScoresItAndMarksTheJumps) {
  startService();
  const json report = inspect(*client_, wavOf(quantisedTake(), "take.wav"));
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["file_info"]["filename"], "vocals_check.wav");
  EXPECT_EQ(report["file_info"]["sample_rate"], kRate);
  // The take is expected to run 0.4 s past the end of the melody's last note.
  EXPECT_NEAR(report["file_info"]["duration_sec"].get<double>(), testfx::melodyTruth().back().endSec + 0.4, 0.01);
  EXPECT_GT(report["summary"]["ai_probability_score"].get<double>(), 75.0);
  EXPECT_FALSE(report["summary"]["verdict"].get<std::string>().empty());
  // The report says how many notes its verdict stands on.
  const auto& summary = report["summary"];
  const auto notes = summary["note_count"].get<std::size_t>(),
             confident = summary["confident_note_count"].get<std::size_t>();
  // Multiplying before dividing matters in integers: 3 / 4 alone would be 0, while 6 notes give 18
  // / 4 = 4. A quarter of the notes, rounded up, may go undetected.
  EXPECT_GE(notes, testfx::melodyTruth().size() * 3 / 4);
  EXPECT_LE(confident, notes);
  EXPECT_GE(confident, notes * 3 / 4);  // a clean machine take: hardly a doubt
  // The sentence is rebuilt from the two counts in the same report, so text and numbers cannot
  // drift apart.
  EXPECT_EQ(summary["based_on"], "Based on " + std::to_string(confident) + " of " + std::to_string(notes) + " notes");
  // The JSON parser stores a whole number without a minus sign as unsigned, so zero passes while a
  // negative or fractional value fails.
  EXPECT_TRUE(summary["doubtful_transition_count"].is_number_unsigned());
  const auto& waveform = report["waveform"];
  ASSERT_GT(waveform.size(), 50u);
  double loudest = 0.0;
  for (const auto& v : waveform) {
    ASSERT_TRUE(v.is_number());
    EXPECT_GE(v.get<double>(), 0.0);
    loudest = std::max(loudest, v.get<double>());
  }
  // The waveform is scaled to its own peak: no value is below zero and the largest is exactly 1.
  EXPECT_DOUBLE_EQ(loudest, 1.0);
  // Only the starts of legato notes are expected as jumps; a note that is not joined to the one
  // before may start at another pitch without counting as a slew.
  std::vector<double> jumps;
  for (const auto& n : testfx::melodyTruth())
    if (n.legato) jumps.push_back(n.startSec);
  int slews = 0;
  // Starting from zero also rejects a negative time on the first event. Equal times are allowed,
  // since two kinds of event may fall on the same moment.
  double previous = 0.0;
  for (const auto& e : report["events"]) {
    const double t = e["timestamp_sec"].get<double>();
    EXPECT_GE(t, previous) << "events are in time order";
    previous = t;
    EXPECT_TRUE(e["severity"].is_string());
    EXPECT_FALSE(e["metric_name"].get<std::string>().empty());
    const std::string key = e["metric_key"];
    EXPECT_TRUE(key == "pitch_slew" || key == "grid_lock" || key == "formant_decoupling") << key;
    if (key == "pitch_slew") {
      ++slews;
      // A slew must lie within a quarter of a second of a true jump, before or after it.
      EXPECT_LT(nearestDistance(jumps, t), 0.25) << t;
    }
  }
  // The loop alone would also pass with no slew events at all; the count demands as many as there
  // are legato starts.
  EXPECT_EQ(slews, static_cast<int>(jumps.size()));
}

// Scores the same audio before and after the weights are changed in the database of the running
// service, so a difference in the score can only come from the weights.
TEST_F(ServiceFixture, AiVocalScoreUsesTheWeightsInTheDatabase) {
  startService();
  const std::string wav = wavOf(quantisedTake(), "take.wav");
  EXPECT_GT(inspect(*client_, wav)["summary"]["ai_probability_score"].get<double>(), 75.0);
  {
    // Opens the service's own database file beside it. The block ends the store's life before the
    // next request, which must pick up the new weights without a restart.
    auto store = processing::SessionStore::open(data_.path() + "/processing.db");
    ASSERT_TRUE(store.ok()) << store.error().message;
    for (const char* name : dsp::kDetectorFeatureNames) ASSERT_TRUE((*store)->setDetectorWeight(name, 0.0).ok());
    ASSERT_TRUE((*store)->setDetectorWeight("bias", -2.0).ok());
  }
  const json report = inspect(*client_, wav);
  // With every feature weight at zero only the bias is left, and the logistic function turns -2
  // into 100 / (1 + e^2), about 11.9, whatever the audio holds.
  EXPECT_NEAR(report["summary"]["ai_probability_score"].get<double>(), 100.0 / (1.0 + std::exp(2.0)), 0.1);
  EXPECT_EQ(report["summary"]["weights"]["bias"], -2.0);
  // A restart keeps the tuned weights.
  stopService();
  startService();
  EXPECT_EQ(inspect(*client_, wav)["summary"]["weights"]["bias"], -2.0);
}

TEST_F(ServiceFixture, AiVocalChecksTheAccessTokenWhenOneIsSent) {
  // The last argument gives the service the secret that access tokens are checked with; the upload
  // limit and the single worker are spelled out only to reach it.
  startService(64 * 1024 * 1024, 1, true);
  // Half a second of silence is enough, as only the status of the answer is checked.
  const std::string wav = wavOf(std::vector<float>(kRate / 2, 0.0f), "quiet.wav");
  expectJsonError(
      client_->Post("/detect-ai-vocal", httplib::MultipartFormDataItems{{"files", wav, "vocals_check.wav", ""},
                                                                        {"access_token", "not.a.token", "", ""}}),
      401);
  // The same audio with a valid token is accepted, which shows that the 401 above came from the
  // token and not from the file.
  auto res =
      client_->Post("/detect-ai-vocal", httplib::MultipartFormDataItems{{"files", wav, "vocals_check.wav", ""},
                                                                        {"access_token", token("user-1"), "", ""}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
}

// ---------------------------------------------------------------- dual-take comparison

// A take: the voice after `delaySec` of silence, over a white noise floor of `noiseRms`.
std::vector<float> takeOf(const std::vector<float>& voice, double delaySec, float noiseRms, unsigned seed) {
  // The delay is cut down to whole samples. The voice follows unchanged, so the result is longer
  // than the voice by exactly that many samples.
  std::vector<float> out(static_cast<std::size_t>(delaySec * kRate), 0.0f);
  out.insert(out.end(), voice.begin(), voice.end());
  // A fixed seed makes each run repeat the same noise. Callers give the two takes different seeds,
  // so that the noise floors have nothing in common and only the voice can be matched.
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(0.0f, noiseRms);
  // The noise also covers the silent lead-in, which is therefore not a run of zeros.
  for (float& v : out) v += noise(random);
  return out;
}

json notesOf(const std::vector<testfx::TruthNote>& truth, double shiftSec) {
  json notes = json::array();
  for (const auto& n : truth)
    notes.push_back(
        json{{"start_time", n.startSec + shiftSec}, {"end_time", n.endSec + shiftSec}, {"actual_midi", n.midi}});
  return notes;
}

// Adds the start-then-poll exchange to the service fixture, so that a test sees a comparison as a
// single call. The service must have been started before compare() is used.
class DualTake : public ServiceFixture {
 protected:
  // Starts a comparison and polls its status the way the workstation does; returns the final answer.
  json compare(const std::string& wavA, const std::string& wavB, const json& notesB) {
    // The session name needs no session created beforehand, unlike a 32-character id, which must
    // exist. Take A's notes are left empty; only take B's are passed on.
    auto res =
        client_->Post("/api/dual-take/compare", httplib::MultipartFormDataItems{{"session_id", "temp_session", "", ""},
                                                                                {"notes_a_json", "[]", "", ""},
                                                                                {"notes_b_json", notesB.dump(), "", ""},
                                                                                {"file_1", wavA, "Lead", ""},
                                                                                {"file_2", wavB, "Double", ""}});
    EXPECT_TRUE(res);
    if (!res) return json();
    EXPECT_EQ(res->status, 200) << res->body;
    const json started = json::parse(res->body);
    EXPECT_EQ(started.value("status", ""), "processing");
    // Both ids come from the first answer. A missing one becomes an empty string, so the failure
    // shows up in the polled status and not as an exception here.
    const std::string path =
        "/api/dual-take/status/" + started.value("call_id", "") + "?task_id=" + started.value("task_id", "");
    // The steady clock keeps the time limit right even if the system's time is changed during the
    // run.
    const auto deadline = std::chrono::steady_clock::now() + kJobTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto polled = client_->Get(path);
      EXPECT_TRUE(polled);
      if (!polled) return json();
      EXPECT_EQ(polled->status, 200) << polled->body;
      const json doc = json::parse(polled->body);
      // Any status but "processing" ends the polling, a failed job included, so the caller has to
      // check for "success" itself.
      if (doc.value("status", "") != "processing") return doc;
      // Progress and stage are checked only while the job is running; a job that finishes before
      // the first poll skips these two checks.
      EXPECT_TRUE(doc["progress"].is_number_integer());
      EXPECT_TRUE(doc["stage"].is_string());
      std::this_thread::sleep_for(kPollPeriod);
    }
    ADD_FAILURE() << "the comparison did not finish";
    return json();
  }
};

// One voice is used for both takes, so delay, identical regions and shifted notes all have known
// answers. A different melody at the end gives the confidence score something to be measured
// against.
TEST_F(DualTake, FindsTheDelayOfADoubledTakeAndItsIdenticalPhrases) {
  startService();
  const auto voice = testfx::makeSungVoice(kRate).samples;
  const auto a = takeOf(voice, 0.0, 1e-4f, 1);
  // Take B starts 0.37 s later and has thirty times the noise of take A, about 30 dB more, so the
  // two are alike only in the voice.
  const auto b = takeOf(voice, 0.37, 3e-3f, 2);
  const json result = compare(wavOf(a, "a.wav"), wavOf(b, "b.wav"), notesOf(testfx::melodyTruth(), 0.37));
  ASSERT_EQ(result.value("status", ""), "success") << result.dump().substr(0, 300);
  const double offset = result["offset_sec"].get<double>();
  // The offset is what is added to take B's times to reach take A's: a sound at 1.37 s in B
  // belongs at 1.00 s in A, hence the minus sign.
  EXPECT_NEAR(offset, -0.37, 0.010);
  EXPECT_GT(result["confidence_score"].get<double>(), 0.85);

  // The identical regions cover the sung notes (in take A's time).
  double sung = 0.0, covered = 0.0;
  for (const auto& n : testfx::melodyTruth()) {
    sung += n.endSec - n.startSec;
    // Adds up the overlap of each region with the note: the earlier end minus the later start, or
    // zero if they do not meet. A note from 1.0 to 1.6 s and a region from 1.2 to 2.0 s share 0.4
    // s.
    for (const auto& r : result["identical_regions"])
      covered +=
          std::max(0.0, std::min(n.endSec, r["end"].get<double>()) - std::max(n.startSec, r["start"].get<double>()));
  }
  EXPECT_GT(covered / sung, 0.8) << result["identical_regions"].dump();

  const auto& shiftedNotes = result["shifted_notes"];
  ASSERT_EQ(shiftedNotes.size(), testfx::melodyTruth().size());
  // The notes went in 0.37 s late, so coming back at the melody's own start shows that the offset
  // was applied to them, and in the right direction.
  EXPECT_NEAR(shiftedNotes[0]["start_time"].get<double>(), testfx::melodyTruth()[0].startSec, 0.010);
  ASSERT_FALSE(result["contour_1"].empty());
  ASSERT_FALSE(result["contour_2"].empty());

  // The aligned take B keeps its length and now plays with take A.
  TempDir dir;
  // The decoder reads from a path, so the audio in the answer has to be written to a file first.
  testsupport::writeFile(dir.file("aligned.flac"), base64Decoded(result["aligned_audio_b64"]));
  auto aligned = dsp::decodeAudioFile(dir.file("aligned.flac"));
  ASSERT_TRUE(aligned.ok()) << aligned.error().message;
  // Take B is longer than take A by the delay, so this also shows that the aligned audio was not
  // cut to A's length.
  EXPECT_EQ(aligned->frameCount(), b.size());
  // Loudness in 10 ms blocks: the offset is good to a few milliseconds, not to the phase of a harmonic.
  const auto envelopeA = dsp::rmsEnvelope(a, kRate, 100.0);
  const auto envelopeB = dsp::rmsEnvelope(aligned->channels[0], kRate, 100.0);
  double dot = 0.0, energyA = 0.0, energyB = 0.0;
  // The envelopes differ in length, as the aligned take keeps B's; only the part they share is
  // compared.
  for (std::size_t i = 0; i < std::min(envelopeA.size(), envelopeB.size()); ++i) {
    dot += static_cast<double>(envelopeA[i]) * envelopeB[i];
    energyA += static_cast<double>(envelopeA[i]) * envelopeA[i];
    energyB += static_cast<double>(envelopeB[i]) * envelopeB[i];
  }
  // Dividing by both energies leaves the likeness of shape: 1 means proportional envelopes, and a
  // plain difference in gain changes nothing.
  EXPECT_GT(dot / std::sqrt(energyA * energyB), 0.9);

  // An unrelated melody is less alike than the double.
  testfx::SungVoiceOptions other;
  const std::vector<testfx::TruthNote> otherMelody{{0.30, 0.90, 57, false}, {0.90, 1.60, 59, true},
                                                   {1.80, 2.60, 64, false}, {2.60, 3.40, 62, true},
                                                   {3.60, 4.80, 55, false}, {5.00, 6.20, 65, false}};
  // The options hold only a pointer, so the melody must stay alive until the voice has been made
  // from it.
  other.melody = &otherMelody;
  const auto unrelated = takeOf(testfx::makeSungVoice(kRate, other).samples, 0.2, 3e-3f, 3);
  const json different = compare(wavOf(a, "a.wav"), wavOf(unrelated, "c.wav"), json::array());
  ASSERT_EQ(different.value("status", ""), "success");
  // The bound is relative to the double's own score: if that is 0.95, the unrelated melody must
  // stay below 0.65.
  EXPECT_LT(different["confidence_score"].get<double>(), result["confidence_score"].get<double>() - 0.3);
}

TEST_F(DualTake, StatusOfUnknownOrForeignComparisonsIsNotFound) {
  startService();
  const std::string wav = wavOf(testfx::makeTone(220.0, 1.0, kRate, 0.3), "tone.wav");
  // The form leaves out both note lists and is still accepted, so they are optional.
  auto res =
      client_->Post("/api/dual-take/compare",
                    httplib::MultipartFormDataItems{
                        {"session_id", "temp_session", "", ""}, {"file_1", wav, "A", ""}, {"file_2", wav, "B", ""}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json started = json::parse(res->body);
  const std::string callId = started["call_id"];
  // Four ways to miss: a real call id with someone else's task id, a well-formed id that was never
  // given out, an id that holds an encoded path, and one of the wrong shape. All get the same 404,
  // so the answer does not tell which part was wrong.
  const std::vector<std::string> paths{"/api/dual-take/status/" + callId + "?task_id=" + std::string(32, 'a'),
                                       "/api/dual-take/status/" + std::string(32, 'b'),
                                       "/api/dual-take/status/..%2Fprocessing.db", "/api/dual-take/status/ABC"};
  for (const auto& path : paths) expectJsonError(client_->Get(path), 404);
  // A call id is not a task status.
  auto plain = client_->Get("/api/dual-take/status/" + callId);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
}

// ---------------------------------------------------------------- rhythm

class RhythmTempo : public ServiceFixture, public ::testing::WithParamInterface<double> {};

// Runs once for each tempo in the suite below and compares the answer with the bar times the
// pattern was made from.
TEST_P(RhythmTempo, FindsTheTempoAndTheBarLinesOfADrumPattern) {
  const double bpm = GetParam();
  startService();
  const auto drums = testfx::makeDrumPattern(20.0, kRate, testfx::DrumPatternOptions{bpm, 1.6});
  auto res = client_->Post("/analyze-rhythm", httplib::MultipartFormDataItems{
                                                  {"user_overrides_json", "[]", "", ""},
                                                  {"drums_file", wavOf(drums.samples, "drums.wav"), "drums.wav", ""},
                                              });
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json answer = json::parse(res->body);
  ASSERT_EQ(answer.value("status", ""), "success") << answer.dump();
  const auto& bars = answer["bar_lines"];
  const auto& tempoMap = answer["tempo_map"];
  ASSERT_EQ(bars.size(), tempoMap.size());
  // Every bar of the pattern is found (the last one may lack the beats that would confirm it).
  ASSERT_GE(bars.size() + 1, drums.barSec.size()) << answer.dump();
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const double t = bars[i].get<double>();
    // A bar of four beats lasts 2.47 s at 97 BPM and 1.88 s at 128, so 30 ms is far less than a
    // beat and a bar line placed on the wrong beat fails.
    EXPECT_LT(nearestDistance(drums.barSec, t), 0.030) << "bar line " << i << " at " << t;
    // The ruler looks a bar's record up by exact equality of "time".
    EXPECT_EQ(tempoMap[i]["time"].get<double>(), t);
    // One BPM either way also rules out a reading at half or double speed, such as 64 for 128.
    EXPECT_NEAR(tempoMap[i]["bpm"].get<double>(), bpm, 1.0) << "bar " << i;
    EXPECT_EQ(tempoMap[i]["time_sig"], 4);
  }
  EXPECT_NEAR(answer["tempo_bpm"].get<double>(), bpm, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Tempos, RhythmTempo, ::testing::Values(97.0, 128.0));

// Readable audio without any rhythm is a result and not a bad request: the HTTP status stays 200
// and the body carries the error with a message. Files that cannot be decoded get 400 instead, as
// the table of form errors below shows.
TEST_F(ServiceFixture, RhythmOfSilenceIsAFailureTheWorkstationCanShow) {
  startService();
  auto res = client_->Post("/analyze-rhythm",
                           httplib::MultipartFormDataItems{
                               {"drums_file", wavOf(std::vector<float>(kRate * 3, 0.0f), "quiet.wav"), "drums.wav", ""},
                           });
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json answer = json::parse(res->body);
  EXPECT_EQ(answer.value("status", ""), "error");
  EXPECT_FALSE(answer.value("message", "").empty());
}

// One request and the status it must get. The name becomes part of the test's name, for which
// gtest wants it unique and made of letters, digits or underscores.
struct FormCase {
  const char* name;
  const char* path;
  httplib::MultipartFormDataItems items;
  int status;
};

class ForensicFormErrors : public ServiceFixture, public ::testing::WithParamInterface<FormCase> {};

// Each case gets a service of its own, so the check of the upload folder sees only what this one
// request left. The folder may be absent, if nothing ever needed it, or present and empty.
TEST_P(ForensicFormErrors, AnswerWithStatusAndDetail) {
  startService();
  expectJsonError(client_->Post(GetParam().path, GetParam().items), GetParam().status);
  // A refused upload leaves nothing behind.
  EXPECT_TRUE(!std::filesystem::exists(data_.path() + "/incoming") ||
              std::filesystem::is_empty(data_.path() + "/incoming"));
}

// Called while gtest registers the tests, before any fixture or service exists, so the rows can
// hold only ready-made data.
std::vector<FormCase> formCases() {
  // The drums and the note list are valid and shared by the rows, so that a refusal comes from the
  // field the row is named after.
  const std::string drums = wavOf(testfx::makeDrumPattern(2.0, kRate).samples, "drums.wav");
  const std::string notes = R"([{"start_time": 0.5, "end_time": 1.0, "actual_midi": 60.1}])";
  // The statuses follow one rule: a missing or malformed field is 400, while a well-formed
  // 32-character id that belongs to nothing is 404. Path-like ids count as malformed. Where a form
  // carries several files, one that is not audio is enough to refuse the whole request.
  return {
      {"DossierWithoutTask", "/generate-dossier", {{"notes_manifest", notes, "", ""}}, 400},
      {"DossierPathLikeTask",
       "/generate-dossier",
       {{"task_id", "../../etc", "", ""}, {"notes_manifest", notes, "", ""}},
       400},
      {"DossierUnknownTask",
       "/generate-dossier",
       {{"task_id", std::string(32, 'd'), "", ""}, {"notes_manifest", notes, "", ""}},
       404},
      {"DossierWithoutNotes", "/generate-dossier", {{"task_id", "offline_session", "", ""}}, 400},
      {"DossierNotesNotJson",
       "/generate-dossier",
       {{"task_id", "offline_session", "", ""}, {"notes_manifest", "[{", "", ""}},
       400},
      {"DossierNotesNotRecords",
       "/generate-dossier",
       {{"task_id", "offline_session", "", ""}, {"notes_manifest", "[1, 2]", "", ""}},
       400},
      {"DossierMetaNotObject",
       "/generate-dossier",
       {{"task_id", "offline_session", "", ""}, {"notes_manifest", notes, "", ""}, {"session_meta", "[]", "", ""}},
       400},
      {"CantrixBadFullSong",
       "/generate-cantrix",
       {{"task_id", "offline_session", "", ""}, {"notes_manifest", notes, "", ""}, {"full_song", "yes", "", ""}},
       400},
      {"CantrixBadRegion",
       "/generate-cantrix",
       {{"task_id", "offline_session", "", ""}, {"notes_manifest", notes, "", ""}, {"visible_start", "nan", "", ""}},
       400},
      {"CantrixUnknownTask",
       "/generate-cantrix",
       {{"task_id", std::string(32, 'e'), "", ""}, {"notes_manifest", notes, "", ""}},
       404},

      {"DetectWithoutFiles", "/detect-ai-vocal", {{"access_token", "", "", ""}}, 400},
      {"DetectFileNotAudio", "/detect-ai-vocal", {{"files", "plain text", "vocals_check.wav", ""}}, 400},
      {"DetectOneOfTwoNotAudio",
       "/detect-ai-vocal",
       {{"files", drums, "kick_check.wav", ""}, {"files", "plain text", "snare_check.wav", ""}},
       400},
      {"CompareWithoutSession",
       "/api/dual-take/compare",
       {{"file_1", drums, "A", ""}, {"file_2", drums, "B", ""}},
       400},
      {"ComparePathLikeSession",
       "/api/dual-take/compare",
       {{"session_id", "../sessions", "", ""}, {"file_1", drums, "A", ""}, {"file_2", drums, "B", ""}},
       400},
      {"CompareUnknownSession",
       "/api/dual-take/compare",
       {{"session_id", std::string(32, 'c'), "", ""}, {"file_1", drums, "A", ""}, {"file_2", drums, "B", ""}},
       404},
      {"CompareNotesNotJson",
       "/api/dual-take/compare",
       {{"session_id", "temp_session", "", ""},
        {"notes_b_json", "[{", "", ""},
        {"file_1", drums, "A", ""},
        {"file_2", drums, "B", ""}},
       400},
      {"CompareNotesNotAList",
       "/api/dual-take/compare",
       {{"session_id", "temp_session", "", ""},
        {"notes_a_json", "{\"start_time\": 1}", "", ""},
        {"file_1", drums, "A", ""},
        {"file_2", drums, "B", ""}},
       400},
      {"CompareWithoutSecondTake",
       "/api/dual-take/compare",
       {{"session_id", "temp_session", "", ""}, {"file_1", drums, "A", ""}},
       400},
      {"CompareTakeNotAudio",
       "/api/dual-take/compare",
       {{"session_id", "temp_session", "", ""}, {"file_1", drums, "A", ""}, {"file_2", "text", "B", ""}},
       400},
      {"RhythmWithoutDrums", "/analyze-rhythm", {{"user_overrides_json", "[]", "", ""}}, 400},
      {"RhythmDrumsNotAudio", "/analyze-rhythm", {{"drums_file", "not audio at all", "drums.wav", ""}}, 400},
      {"RhythmBassNotAudio",
       "/analyze-rhythm",
       {{"drums_file", drums, "drums.wav", ""}, {"bass_file", "RIFF....WAVE", "bass.wav", ""}},
       400},
      {"RhythmOverridesNotJson",
       "/analyze-rhythm",
       {{"drums_file", drums, "drums.wav", ""}, {"user_overrides_json", "[1,", "", ""}},
       400},
      {"RhythmOverridesNotAList",
       "/analyze-rhythm",
       {{"drums_file", drums, "drums.wav", ""}, {"user_overrides_json", "{}", "", ""}},
       400},
      {"RhythmDrumsTwice",
       "/analyze-rhythm",
       {{"drums_file", drums, "drums.wav", ""}, {"drums_file", drums, "drums.wav", ""}},
       400},
  };
}

INSTANTIATE_TEST_SUITE_P(Endpoints, ForensicFormErrors, ::testing::ValuesIn(formCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceFixture, ForensicUploadsOverTheLimitAreRefusedWith413) {
  // Lowering the upload limit to 64 KiB lets a two-second file go over it, without sending
  // anything large.
  startService(64 * 1024);
  const std::string big = wavOf(std::vector<float>(kRate * 2, 0.1f), "big.wav");
  expectJsonError(client_->Post("/analyze-rhythm", httplib::MultipartFormDataItems{{"drums_file", big, "d.wav", ""}}),
                  413);
  expectJsonError(client_->Post("/detect-ai-vocal", httplib::MultipartFormDataItems{{"files", big, "v.wav", ""}}), 413);
  // This body is far below the limit but is not a multipart form, so it must get 400: the size
  // answer is kept for size alone.
  for (const char* path : {"/analyze-rhythm", "/detect-ai-vocal"})
    expectJsonError(client_->Post(path, "drums_file=x", "application/x-www-form-urlencoded"), 400);
}

}  // namespace
