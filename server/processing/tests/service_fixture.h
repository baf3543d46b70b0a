#pragma once
// The service in-process on 127.0.0.1 (port 0) in a temporary data folder, a
// client that polls the way the workstation does, and the audio it is fed.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/synth_voice.h"
#include "common/temp_dir.h"
#include "dsp/audio_io.h"
#include "dsp/pitch_tracker.h"
#include "dsp/stem_analysis.h"
#include "service/processing_service.h"

namespace tonvik::processing::testing {

using nlohmann::json;

inline constexpr const char* kSecret = "processing-test-signing-secret";

// A temporary folder whose path reads as text, the way the service's settings take it.
class TempDir : public testsupport::TempDir {
 public:
  TempDir() : testsupport::TempDir("tonvik-processing") {}
  std::string path() const { return testsupport::TempDir::path().string(); }
};

dsp::AudioBuffer toBuffer(const testfx::StereoAudio& audio);
std::string encode(const dsp::AudioBuffer& audio, dsp::AudioFileFormat format, const std::string& path);
const std::string& mixWav();
// A short sung phrase as a 48 kHz mono FLAC, so the upload path resamples.
const std::string& voiceFlac48k();
// 0.3 s of a 440 Hz tone, mono 44.1 kHz float WAV.
const std::string& tinyWav();
// A mono PCM 16-bit WAV written byte by byte, so its header can say what real writers refuse to.
std::string pcm16Wav(int rateHz, const std::vector<float>& samples);
// Harmonic tone (weak fundamental, bright upper partials) following a pitch curve `midiAt(t)`.
template <class MidiAt>
std::vector<float> harmonicVoice(double durationSec, MidiAt midiAt, double fundamentalGain = 0.4,
                                 int rateHz = dsp::kAnalysisRateHz) {
  std::vector<float> out(static_cast<std::size_t>(durationSec * rateHz));
  double phase = 0.0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / rateHz;
    const double f0 = dsp::midiToHz(midiAt(t));
    phase += 2.0 * M_PI * f0 / rateHz;
    double v = 0.0;
    for (int k = 1; k * f0 < 5000.0; ++k) v += (k == 1 ? fundamentalGain : 1.0 / k) * std::sin(k * phase);
    out[i] = static_cast<float>(0.2 * v);
  }
  return out;
}
// Standard base64 (with padding), as documents and audio travel inside JSON answers.
std::string base64Decoded(const std::string& text);
// Seconds since the epoch, the clock of token expiries.
long long unixNowSec();
// The claims of `token` with `changes` applied, signed with `secret`.
std::string resigned(const std::string& token, const std::string& secret, const json& changes);
// An access token of a signed-in user, signed with kSecret; with an "email" claim when one is given.
std::string token(const std::string& subject, long long lifetimeSec = 3600, const std::string& email = "");

inline constexpr auto kPollPeriod = std::chrono::milliseconds(20);
inline constexpr auto kJobTimeout = std::chrono::seconds(90);

class ServiceFixture : public ::testing::Test {
 protected:
  void startService(std::size_t maxUploadBytes = 64 * 1024 * 1024, int workers = 1, bool withSecret = false,
                    const std::function<void(ServiceConfig&)>& tune = {}) {
    ServiceConfig config;
    config.dataDir = data_.path();
    config.maxUploadBytes = maxUploadBytes;
    config.workerCount = workers;
    if (withSecret) config.jwtSecret = kSecret;
    if (tune) tune(config);
    auto created = ProcessingService::create(config);
    ASSERT_TRUE(created.ok()) << created.error().message;
    service_ = std::move(created.value());
    service_->start();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", service_->port());
    client_->set_read_timeout(60, 0);
  }
  void stopService() {
    client_.reset();
    service_.reset();
  }
  void TearDown() override { stopService(); }

  httplib::Result upload(httplib::MultipartFormDataItems items) { return client_->Post("/analyze-advanced", items); }

  static httplib::MultipartFormDataItems mixForm(const std::string& fileBytes, const std::string& instruments) {
    return {{"instruments_json", instruments, "", ""}, {"upload_type", "mix", "", ""},
            {"stem_target", "none", "", ""},           {"acoustic_profile", "standard", "", ""},
            {"is_test_mode", "false", "", ""},         {"file", fileBytes, "song.wav", ""}};
  }
  static httplib::MultipartFormDataItems stemForm(const std::string& fileBytes, const std::string& stem) {
    return {{"upload_type", "stem", "", ""},
            {"stem_target", stem, "", ""},
            {"instruments_json", json::array({stem}).dump(), "", ""},
            {"file", fileBytes, "take.flac", ""}};
  }

  // Polls the way the workstation does, with a short period; checks every status document on the way.
  json waitForJob(const std::string& jobId) {
    const auto deadline = std::chrono::steady_clock::now() + kJobTimeout;
    int lastProgress = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      auto res = client_->Get("/get-task-status?task_id=" + jobId);
      EXPECT_TRUE(res);
      if (!res) return json();
      EXPECT_EQ(res->status, 200) << res->body;
      const json doc = json::parse(res->body);
      const int progress = doc.value("progress", -1);
      EXPECT_GE(progress, lastProgress) << "progress went backwards";
      EXPECT_LE(progress, 100);
      EXPECT_TRUE(doc["message"].is_string());
      lastProgress = progress;
      const std::string status = doc.value("status", "");
      if (status == "complete" || status == "error") return doc;
      std::this_thread::sleep_for(kPollPeriod);
    }
    ADD_FAILURE() << "job " << jobId << " did not finish";
    return json();
  }

  static void expectJsonError(const httplib::Result& res, int status) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status) << res->body;
    const json body = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << res->body;
    ASSERT_TRUE(body.contains("detail")) << res->body;
    EXPECT_FALSE(body["detail"].get<std::string>().empty());
  }

  std::string downloadOgg(const std::string& taskId, const std::string& stem) {
    auto res = client_->Get("/api/stem/" + taskId + "/" + stem + "?format=ogg");
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << res->body;
    return res->body;
  }

  TempDir data_;
  TempDir scratch_;
  std::unique_ptr<ProcessingService> service_;
  std::unique_ptr<httplib::Client> client_;
};

}  // namespace tonvik::processing::testing
