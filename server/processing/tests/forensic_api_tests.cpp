// The forensic and performance analyses over HTTP on 127.0.0.1, measured
// against synthesized audio whose truth is known: the AI-vocal report, rhythm
// (tempo, bar lines) and the error answers of their endpoints.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/synth_voice.h"
#include "dsp/ai_vocal_detector.h"
#include "service/session_store.h"
#include "service_fixture.h"

using namespace tonvik;
using namespace tonvik::processing::testing;
using nlohmann::json;

namespace {

constexpr int kRate = dsp::kServiceSampleRateHz;

std::string wavOf(const std::vector<float>& mono, const std::string& name) {
  TempDir dir;
  dsp::AudioBuffer audio;
  audio.channels = {mono};
  return encode(audio, dsp::AudioFileFormat::Wav, dir.file(name));
}

double nearestDistance(const std::vector<double>& truth, double t) {
  double best = 1e9;
  for (double x : truth) best = std::min(best, std::abs(x - t));
  return best;
}

// ---------------------------------------------------------------- AI-vocal detection

// The melody hard-quantised to semitones with instant moves, as pitch correction at full speed leaves it.
std::vector<float> quantisedTake() {
  testfx::SungVoiceOptions options;
  options.vibratoCents = 0.0;
  options.glideSec = 0.0;
  return testfx::makeSungVoice(kRate, options).samples;
}

json inspect(httplib::Client& client, const std::string& wav) {
  auto res = client.Post("/detect-ai-vocal", httplib::MultipartFormDataItems{{"files", wav, "vocals_check.wav", ""}});
  EXPECT_TRUE(res);
  if (!res) return json();
  EXPECT_EQ(res->status, 200) << res->body;
  return json::parse(res->body, nullptr, false);
}

TEST_F(ServiceFixture, AiVocalReportNamesTheFileScoresItAndMarksTheJumps) {
  startService();
  const json report = inspect(*client_, wavOf(quantisedTake(), "take.wav"));
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["file_info"]["filename"], "vocals_check.wav");
  EXPECT_EQ(report["file_info"]["sample_rate"], kRate);
  EXPECT_NEAR(report["file_info"]["duration_sec"].get<double>(), testfx::melodyTruth().back().endSec + 0.4, 0.01);
  EXPECT_GT(report["summary"]["ai_probability_score"].get<double>(), 75.0);
  EXPECT_FALSE(report["summary"]["verdict"].get<std::string>().empty());
  const auto& waveform = report["waveform"];
  ASSERT_GT(waveform.size(), 50u);
  double loudest = 0.0;
  for (const auto& v : waveform) {
    ASSERT_TRUE(v.is_number());
    EXPECT_GE(v.get<double>(), 0.0);
    loudest = std::max(loudest, v.get<double>());
  }
  EXPECT_DOUBLE_EQ(loudest, 1.0);
  std::vector<double> jumps;
  for (const auto& n : testfx::melodyTruth())
    if (n.legato) jumps.push_back(n.startSec);
  int slews = 0;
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
      EXPECT_LT(nearestDistance(jumps, t), 0.25) << t;
    }
  }
  EXPECT_EQ(slews, static_cast<int>(jumps.size()));
}

TEST_F(ServiceFixture, AiVocalScoreUsesTheWeightsInTheDatabase) {
  startService();
  const std::string wav = wavOf(quantisedTake(), "take.wav");
  EXPECT_GT(inspect(*client_, wav)["summary"]["ai_probability_score"].get<double>(), 75.0);
  {
    auto store = processing::SessionStore::open(data_.path() + "/processing.db");
    ASSERT_TRUE(store.ok()) << store.error().message;
    for (const char* name : dsp::kDetectorFeatureNames) ASSERT_TRUE((*store)->setDetectorWeight(name, 0.0).ok());
    ASSERT_TRUE((*store)->setDetectorWeight("bias", -2.0).ok());
  }
  const json report = inspect(*client_, wav);
  EXPECT_NEAR(report["summary"]["ai_probability_score"].get<double>(), 100.0 / (1.0 + std::exp(2.0)), 0.1);
  EXPECT_EQ(report["summary"]["weights"]["bias"], -2.0);
  // A restart keeps the tuned weights.
  stopService();
  startService();
  EXPECT_EQ(inspect(*client_, wav)["summary"]["weights"]["bias"], -2.0);
}

TEST_F(ServiceFixture, AiVocalChecksTheAccessTokenWhenOneIsSent) {
  startService(64 * 1024 * 1024, 1, true);
  const std::string wav = wavOf(std::vector<float>(kRate / 2, 0.0f), "quiet.wav");
  expectJsonError(
      client_->Post("/detect-ai-vocal", httplib::MultipartFormDataItems{{"files", wav, "vocals_check.wav", ""},
                                                                        {"access_token", "not.a.token", "", ""}}),
      401);
  auto res =
      client_->Post("/detect-ai-vocal", httplib::MultipartFormDataItems{{"files", wav, "vocals_check.wav", ""},
                                                                        {"access_token", token("user-1"), "", ""}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
}

// ---------------------------------------------------------------- rhythm

class RhythmTempo : public ServiceFixture, public ::testing::WithParamInterface<double> {};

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
    EXPECT_LT(nearestDistance(drums.barSec, t), 0.030) << "bar line " << i << " at " << t;
    // The ruler looks a bar's record up by exact equality of "time".
    EXPECT_EQ(tempoMap[i]["time"].get<double>(), t);
    EXPECT_NEAR(tempoMap[i]["bpm"].get<double>(), bpm, 1.0) << "bar " << i;
    EXPECT_EQ(tempoMap[i]["time_sig"], 4);
  }
  EXPECT_NEAR(answer["tempo_bpm"].get<double>(), bpm, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Tempos, RhythmTempo, ::testing::Values(97.0, 128.0));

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

struct FormCase {
  const char* name;
  const char* path;
  httplib::MultipartFormDataItems items;
  int status;
};

class ForensicFormErrors : public ServiceFixture, public ::testing::WithParamInterface<FormCase> {};

TEST_P(ForensicFormErrors, AnswerWithStatusAndDetail) {
  startService();
  expectJsonError(client_->Post(GetParam().path, GetParam().items), GetParam().status);
  // A refused upload leaves nothing behind.
  EXPECT_TRUE(!std::filesystem::exists(data_.path() + "/incoming") ||
              std::filesystem::is_empty(data_.path() + "/incoming"));
}

std::vector<FormCase> formCases() {
  const std::string drums = wavOf(testfx::makeDrumPattern(2.0, kRate).samples, "drums.wav");
  return {
      {"DetectWithoutFiles", "/detect-ai-vocal", {{"access_token", "", "", ""}}, 400},
      {"DetectFileNotAudio", "/detect-ai-vocal", {{"files", "plain text", "vocals_check.wav", ""}}, 400},
      {"DetectOneOfTwoNotAudio",
       "/detect-ai-vocal",
       {{"files", drums, "kick_check.wav", ""}, {"files", "plain text", "snare_check.wav", ""}},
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
  startService(64 * 1024);
  const std::string big = wavOf(std::vector<float>(kRate * 2, 0.1f), "big.wav");
  expectJsonError(client_->Post("/analyze-rhythm", httplib::MultipartFormDataItems{{"drums_file", big, "d.wav", ""}}),
                  413);
  expectJsonError(client_->Post("/detect-ai-vocal", httplib::MultipartFormDataItems{{"files", big, "v.wav", ""}}), 413);
  for (const char* path : {"/analyze-rhythm", "/detect-ai-vocal"})
    expectJsonError(client_->Post(path, "drums_file=x", "application/x-www-form-urlencoded"), 400);
}

}  // namespace
