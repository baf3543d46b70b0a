// The editing road over HTTP on 127.0.0.1: X-Ray contours, stem renders,
// master exports in every format, marked-stem WAVs and their error answers.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "common/synth_voice.h"
#include "dsp/audio_io.h"
#include "dsp/stem_analysis.h"
#include "service_fixture.h"

using namespace tonvik;
using namespace tonvik::processing::testing;
using nlohmann::json;

namespace {

// Test audio is made and measured at the service's own rate, so a sample index means the same
// moment in what is sent and what comes back.
constexpr int kRate = dsp::kServiceSampleRateHz;

// The sung melody as a single vocal stem; `vibratoCents` 0 gives steady notes whose pitch can be read exactly.
const std::string& melodyWav(double vibratoCents) {
  // Encoded once per vibrato depth and kept until the program ends. Adding an entry to a std::map
  // does not move the others, so references handed out earlier stay valid.
  static std::map<double, std::string> cache;
  auto& bytes = cache[vibratoCents];
  if (bytes.empty()) {
    TempDir dir;
    dsp::AudioBuffer audio;
    audio.channels = {testfx::makeSungVoice(kRate, vibratoCents).samples};
    bytes = encode(audio, dsp::AudioFileFormat::Wav, dir.file("melody.wav"));
  }
  return bytes;
}

// A note with no edits: both shifts are zero, and the tests change single fields on top. is_poly,
// target_freq and component_count are sent so that the X-Ray test can check that they are dropped
// from the answer.
json noteRecord(const testfx::TruthNote& n) {
  return json{{"start_time", n.startSec},
              {"end_time", n.endSec},
              {"actual_midi", n.midi},
              {"semitone_shift", 0},
              {"cents_shift", 0},
              {"is_poly", false},
              {"target_freq", dsp::midiToHz(n.midi)},
              {"component_count", 1}};
}

// The melody's notes as the workstation sends them.
json melodyNotes() {
  // Keeps the order of melodyTruth, so one index picks the same note in the JSON and in the truth.
  json notes = json::array();
  for (const auto& n : testfx::melodyTruth()) notes.push_back(noteRecord(n));
  return notes;
}

// Goes through a file because the decoder takes a path. A failed decode is recorded and gives a
// buffer without channels, on which the callers' channels.at(0) throws instead of reading past the
// end.
dsp::AudioBuffer decodeBytes(const std::string& bytes, const std::string& path) {
  testsupport::writeFile(path, bytes);
  auto decoded = dsp::decodeAudioFile(path);
  EXPECT_TRUE(decoded.ok()) << decoded.error().message;
  return decoded.ok() ? decoded.value() : dsp::AudioBuffer{};
}

// Pitch of a stretch of audio by the service's own tracker: the median of its voiced frames.
double trackedMidi(const std::vector<float>& mono, double fromSec, double toSec) {
  // The tracker runs at the analysis rate, not at kRate. Its frames carry times in seconds, so the
  // limits need no conversion.
  auto analysis = dsp::resampleMono(mono, kRate, dsp::kAnalysisRateHz);
  auto track = dsp::trackStemPitch("vocals", analysis.value(), dsp::kAnalysisRateHz);
  EXPECT_TRUE(track.ok());
  std::vector<double> midi;
  for (const auto& f : track->frames)
    if (f.voiced && f.timeSec >= fromSec && f.timeSec <= toSec) midi.push_back(f.midi);
  if (midi.empty()) return 0.0;
  // Puts the middle value in place without a full sort; with an even count it is the upper of the
  // two, index 2 of 4. A few frames tracked an octave off do not move a median as they would a
  // mean.
  std::nth_element(midi.begin(), midi.begin() + static_cast<long>(midi.size() / 2), midi.end());
  return midi[midi.size() / 2];
}

// An estimate independent of the service: the normalised autocorrelation's
// peak over lags within three semitones of `nearMidi`, refined by a parabola,
// averaged over 40 ms windows.
double autocorrelationMidi(const std::vector<float>& x, double fromSec, double toSec, double nearMidi) {
  const auto window = static_cast<std::size_t>(0.04 * kRate);
  const double nearHz = dsp::midiToHz(nearMidi);
  // A lag is a period in samples, so the highest pitch gives the shortest lag. At a rate of 48000
  // and MIDI 69 (440 Hz) the range is 91 to 130. Three semitones either way also keep out twice
  // the true period, which correlates just as well and would read an octave low.
  const auto minLag = static_cast<std::size_t>(kRate / (nearHz * std::pow(2.0, 3.0 / 12.0)));
  const auto maxLag = static_cast<std::size_t>(kRate / (nearHz / std::pow(2.0, 3.0 / 12.0))) + 1;
  double sumMidi = 0.0;
  int windows = 0;
  // The margin of maxLag + 1 is for the parabola, which may read one lag past the longest
  // searched; with it x[i + lag] stays below toSec. The caller must pass a stretch that lies
  // inside x.
  for (auto start = static_cast<std::size_t>(fromSec * kRate); start + window + maxLag + 1 < toSec * kRate;
       start += window) {
    // Dividing by the energy of both windows makes lags comparable when the level changes along
    // the note. The small constant avoids 0/0 in silence.
    auto r = [&](std::size_t lag) {
      double xy = 0.0, xx = 0.0, yy = 0.0;
      for (std::size_t i = start; i < start + window; ++i) {
        xy += double(x[i]) * x[i + lag];
        xx += double(x[i]) * x[i];
        yy += double(x[i + lag]) * x[i + lag];
      }
      return xy / std::sqrt(xx * yy + 1e-20);
    };
    // The strict comparison keeps the shortest of equally good lags.
    std::size_t best = minLag;
    for (std::size_t lag = minLag; lag <= maxLag; ++lag)
      if (r(lag) > r(best)) best = lag;
    // Whole lags are too coarse: near lag 100 one sample is about 17 cents, more than the 10 cents
    // the caller tolerates. The vertex of the parabola through the three points gives the
    // fraction: for 0.90, 1.00 and 0.96 it is 0.5 * -0.06 / -0.14 = 0.21, so lag 100 becomes
    // 100.21.
    const double a = r(best - 1), b = r(best), c = r(best + 1);
    const double lag = static_cast<double>(best) + 0.5 * (a - c) / (a - 2.0 * b + c);
    sumMidi += dsp::hzToMidi(kRate / lag);
    ++windows;
  }
  // A stretch too short for one window and its lags fails here and returns 0 rather than dividing
  // by zero.
  EXPECT_GT(windows, 0);
  return windows ? sumMidi / windows : 0.0;
}

// Level of the largest sample against full scale 1.0: a peak of 0.001 gives -60 dB. The added
// constant makes pure silence -240 dB instead of minus infinity. The stretch must lie inside x.
double peakDbfs(const std::vector<float>& x, double fromSec, double toSec) {
  float peak = 0.0f;
  for (auto i = static_cast<std::size_t>(fromSec * kRate); i < static_cast<std::size_t>(toSec * kRate); ++i)
    peak = std::max(peak, std::fabs(x[i]));
  return 20.0 * std::log10(peak + 1e-12);
}

// Where a note sounds: from the first to the last 5 ms block louder than 30 dB under the stretch's loudest.
double soundingSec(const std::vector<float>& x, double fromSec, double toSec) {
  const std::size_t block = kRate / 200;
  std::vector<double> levels;
  // Takes whole blocks only and stops at the end of x even if toSec lies beyond it. At least one
  // block must fit, since the loudest level is looked up afterwards.
  for (auto i = static_cast<std::size_t>(fromSec * kRate); i + block <= std::min(x.size(), std::size_t(toSec * kRate));
       i += block) {
    double e = 0.0;
    for (std::size_t k = i; k < i + block; ++k) e += double(x[k]) * x[k];
    levels.push_back(10.0 * std::log10(e / block + 1e-20));
  }
  // The threshold follows the loudest block, so a note measures the same length whether it was
  // rendered louder or softer.
  const double loudest = *std::max_element(levels.begin(), levels.end());
  // Starting values that any block replaces; the loudest block always passes the threshold, so
  // both get set. Quiet blocks between the first and the last count as sounding: blocks 10 to 109
  // make 100 blocks, or 0.5 s.
  std::size_t first = levels.size(), last = 0;
  for (std::size_t k = 0; k < levels.size(); ++k)
    if (levels[k] > loudest - 30.0) {
      first = std::min(first, k);
      last = k;
    }
  return static_cast<double>(last + 1 - first) * block / kRate;
}

// The usual path is sessionWith, render, finished, then download with the result that finished
// returned. These helpers return values, so they cannot use ASSERT: they record a failure and
// return something empty, and the tests assert the job's status before going on.
class RenderFixture : public ServiceFixture {
 protected:
  // Uploads `wav` as a single stem and waits for its analysis: a session holding that stem.
  std::string sessionWith(const std::string& wav, const std::string& stem) {
    auto res = upload(stemForm(wav, stem));
    EXPECT_TRUE(res);
    // The check above does not stop the function, and an absent response must not be dereferenced.
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << res->body;
    const json started = json::parse(res->body);
    // Later requests work on the stored stem, so the session is handed out after its job has
    // ended.
    EXPECT_EQ(waitForJob(started["job_id"]).value("status", ""), "complete");
    return started["task_id"];
  }

  json finished(const httplib::Result& res) {
    EXPECT_TRUE(res);
    if (!res) return json();
    EXPECT_EQ(res->status, 200) << res->body;
    // With exceptions off, a body that is not JSON parses to a discarded value that contains
    // nothing, so the next check fails and prints the body.
    const json started = json::parse(res->body, nullptr, false);
    EXPECT_TRUE(started.contains("job_id")) << res->body;
    if (!started.contains("job_id")) return json();
    return waitForJob(started["job_id"]);
  }

  // Sends the form the way a client does, with the manifest as a file part. Without `stems` the
  // service renders those the session already holds.
  httplib::Result render(const std::string& taskId, const std::string& format, const json& manifest,
                         const std::vector<std::pair<std::string, std::string>>& stems = {}) {
    httplib::MultipartFormDataItems items{
        {"task_id", taskId, "", ""},
        {"export_format", format, "", ""},
        {"is_test_mode", "false", "", ""},
        {"render_data_file", manifest.dump(), "render_data.json", "text/plain; charset=utf-8"}};
    // The stem's key travels in the part's file name, after the task id. The tests send WAV bytes
    // under the .ogg name.
    for (const auto& [key, bytes] : stems)
      items.push_back({"audio_stems", bytes, "stems_" + taskId + "_" + key + ".ogg", ""});
    return client_->Post("/batch-render-and-mix", items);
  }

  // Both id and format come from the job's result, because a file is served only in the format it
  // was rendered in.
  std::string download(const json& result) {
    auto res =
        client_->Get("/api/download-mix/" + result.value("file_id", "") + "?format=" + result.value("format", ""));
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << res->body;
    return res->body;
  }
};

}  // namespace

// RenderFixture is already a GoogleTest fixture, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class StemRender : public RenderFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(StemRender, ShiftsMutesAndStretchesOnlyTheEditedNotes) {
  startService();
  const std::string taskId = sessionWith(melodyWav(0.0), "vocals");
  const auto& truth = testfx::melodyTruth();
  json edits = melodyNotes();
  // The stretched note is the melody's last, so its longer tail runs into silence and not over a
  // neighbour.
  const std::size_t up = 3, down = 7, muted = 10, stretched = 11;
  edits[up]["semitone_shift"] = 1;
  edits[down]["cents_shift"] = -50;
  edits[muted]["isMuted"] = true;
  edits[stretched]["time_ratio"] = 1.5;
  // The volume of 0.5 must have no effect on a solo stem render: the unedited samples are compared
  // for equality with the input further down, and any gain would change them.
  const json manifest{{"mixer_state", {{"vocals", {{"volume", 0.5}}}}},
                      {"edits", edits},
                      {"solo_stem", "vocals"},
                      {"processing_mode", GetParam()}};
  const json doc = finished(render(taskId, "wav", manifest, {{"vocals", melodyWav(0.0)}}));
  ASSERT_EQ(doc.value("status", ""), "complete") << doc.dump();
  EXPECT_EQ(doc["result"]["format"], "wav");
  EXPECT_EQ(doc["result"]["stem"], "vocals");

  // The reference is the session's stem as the service returns it, in lossless FLAC, so that it
  // can be compared with the render sample by sample.
  auto flac = client_->Get("/api/stem/" + taskId + "/vocals?format=flac");
  ASSERT_TRUE(flac);
  const auto input = decodeBytes(flac->body, scratch_.file("input.flac")).channels.at(0);
  const auto output = decodeBytes(download(doc["result"]), scratch_.file("rendered.wav")).channels.at(0);
  // A stretched note must not lengthen the stem. The comparisons below also use one index for both
  // buffers.
  ASSERT_EQ(output.size(), input.size());

  // Edited notes sound at their new pitch by two independent measures.
  for (const auto& [index, targetMidi] : {std::pair{up, truth[up].midi + 1.0}, {down, truth[down].midi - 0.5}}) {
    // Leaves out 80 ms at each end, where glides and crossfades would blur the reading.
    const double from = truth[index].startSec + 0.08, to = truth[index].endSec - 0.08;
    // The tolerance is 10 cents, while a note left unshifted would be off by 100 or 50.
    EXPECT_NEAR(trackedMidi(output, from, to), targetMidi, 0.10) << "note " << index;
    EXPECT_NEAR(autocorrelationMidi(output, from, to, targetMidi), targetMidi, 0.10) << "note " << index;
  }
  // Unedited notes keep their pitch and, outside the crossfades (10 ms around
  // each edited span), every sample.
  std::vector<bool> touched(input.size(), false);
  for (std::size_t index : {up, down, muted, stretched}) {
    // The stretched note ends later than its truth says: from 10.0 to 10.6 s it would now reach
    // 10.9 s. The larger of the two ends is masked, so both the old and the new span are left out
    // of the comparison.
    const double endSec =
        truth[index].startSec + (truth[index].endSec - truth[index].startSec) * (index == stretched ? 1.5 : 1.0);
    for (auto i = static_cast<std::size_t>((truth[index].startSec - 0.006) * kRate);
         i < std::min(input.size(), static_cast<std::size_t>((std::max(endSec, truth[index].endSec) + 0.006) * kRate));
         ++i)
      touched[i] = true;
  }
  // Differences are counted, so a broken render gives one failure and not one for each sample.
  std::size_t differing = 0, compared = 0;
  for (std::size_t i = 0; i < input.size(); ++i)
    if (!touched[i]) {
      ++compared;
      differing += output[i] != input[i] ? 1 : 0;
    }
  // Guards the next check: a mask grown over the whole stem would leave nothing to compare and
  // pass with zero differences.
  EXPECT_GT(compared, input.size() / 2);
  EXPECT_EQ(differing, 0u);
  for (std::size_t index = 0; index < truth.size(); ++index) {
    // The rest went through the renderer untouched, hence the tighter limit of 3 cents.
    if (index == up || index == down || index == muted || index == stretched) continue;
    EXPECT_NEAR(trackedMidi(output, truth[index].startSec + 0.08, truth[index].endSec - 0.08), truth[index].midi, 0.03)
        << "note " << index;
  }
  // The muted note is silent between its crossfades.
  EXPECT_LT(peakDbfs(output, truth[muted].startSec + 0.006, truth[muted].endSec - 0.006), -60.0);
  // Shows that the note was loud in the input, so the silence above comes from muting and not from
  // measuring a gap.
  EXPECT_GT(peakDbfs(input, truth[muted].startSec + 0.006, truth[muted].endSec - 0.006), -20.0);
  // The stretched note (the last, followed by silence) sounds half as long again.
  const double before = soundingSec(input, truth[stretched].startSec - 0.05, static_cast<double>(input.size()) / kRate);
  const double after =
      soundingSec(output, truth[stretched].startSec - 0.05, static_cast<double>(output.size()) / kRate);
  // Both lengths use the same start and threshold, so the decay cut off at the end largely cancels
  // in the ratio.
  EXPECT_NEAR(after / before, 1.5, 0.02) << before << " s became " << after << " s";
}

// Both modes have to meet the same limits, including identical samples outside the edited spans.
INSTANTIATE_TEST_SUITE_P(ProcessingModes, StemRender, ::testing::Values("advanced", "classic"));

TEST_F(RenderFixture, XrayGivesEveryNoteAContourAndTheStemAContinuousLine) {
  startService();
  const std::string taskId = sessionWith(melodyWav(35.0), "vocals");
  const auto& truth = testfx::melodyTruth();
  json notes = melodyNotes();
  notes[2]["semitone_shift"] = 2;  // the client's edits come back as they were sent
  notes[5]["isDeleted"] = true;
  const json doc = finished(client_->Post(
      "/analyze-xray",
      httplib::MultipartFormDataItems{
          {"task_id", taskId, "", ""}, {"stem_target", "vocals", "", ""}, {"notes_manifest", notes.dump(), "", ""}}));
  ASSERT_EQ(doc.value("status", ""), "complete") << doc.dump();
  const json& result = doc["result"];
  // The deleted note is still in the answer, so every note keeps its index. The loop relies on
  // that, which is why this check ends the test on failure.
  ASSERT_EQ(result["notes"].size(), truth.size());
  for (std::size_t i = 0; i < truth.size(); ++i) {
    const json& note = result["notes"][i];
    EXPECT_EQ(note["start_time"], notes[i]["start_time"]);
    EXPECT_EQ(note["semitone_shift"], notes[i]["semitone_shift"]);
    // These fields were sent with each note by noteRecord and must not come back.
    for (const char* key : {"is_poly", "target_freq", "component_count"}) EXPECT_FALSE(note.contains(key)) << key;
    ASSERT_TRUE(note["contour"].is_array()) << i;
    const auto cents = note["contour"].get<std::vector<double>>();
    // One point per 10 ms; a sung note stays within its vibrato and glides of the semitone.
    EXPECT_NEAR(static_cast<double>(cents.size()), (truth[i].endSec - truth[i].startSec) * 100.0 + 1.0, 1.5) << i;
    // The vibrato is 35 cents deep, so 60 leaves room around it; one point in five may lie
    // outside, for glides at the note's edges.
    const auto inside = std::count_if(cents.begin(), cents.end(), [](double c) { return std::fabs(c) <= 60.0; });
    EXPECT_GE(static_cast<double>(inside), 0.8 * static_cast<double>(cents.size())) << i;
    // Holds for note 2 as well, although it was sent with a shift of two semitones: the value
    // describes the pitch as sung, not as edited.
    EXPECT_NEAR(note["xray_cents"].get<double>(), 0.0, 10.0) << i;
  }
  EXPECT_EQ(result["notes"][5]["isDeleted"], true);
  const auto& line = result["continuous_xray"];
  ASSERT_GT(line.size(), 500u);
  std::size_t onMelody = 0;
  // Starts below zero so that a first point at 0 s passes; from there the times must strictly
  // rise.
  double previous = -1.0;
  for (const auto& point : line) {
    ASSERT_EQ(point.size(), 2u);
    const double t = point[0], midi = point[1];
    EXPECT_GT(t, previous);
    previous = t;
    // The end is exclusive, so a point on the border of two adjoining notes counts for the later
    // one only.
    for (const auto& n : truth)
      if (t >= n.startSec && t < n.endSec && std::fabs(midi - n.midi) < 0.6) ++onMelody;
  }
  // One point in ten may be off the melody, which leaves room for transitions between notes.
  EXPECT_GE(static_cast<double>(onMelody), 0.9 * static_cast<double>(line.size()));
}

class MasterFormats : public RenderFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(MasterFormats, DecodeBackAtTheMixLength) {
  startService();
  const std::string taskId = sessionWith(tinyWav(), "bass");
  TempDir dir;
  // The stems differ in length so that the mix length tells something: 1.25 s is the bass sent
  // here, while the session's own bass is the 0.3 s tiny file. A mix cut to the lead would last
  // 1.0 s.
  dsp::AudioBuffer lead, bass;
  lead.channels = {harmonicVoice(
      1.0, [](double) { return 69.0; }, 0.4, kRate)};
  bass.channels = {harmonicVoice(
      1.25, [](double) { return 45.0; }, 0.8, kRate)};
  // Without a solo_stem the request is for the master mix, and the empty notes object means no
  // stem is edited.
  const json manifest{{"mixer_state", {{"master", {{"plugin1", "Compressor"}, {"plugin2", "EQ"}, {"eqCutoff", 0.5}}}}},
                      {"all_stems_notes", json::object()},
                      {"processing_mode", "advanced"}};
  const json doc = finished(render(taskId, GetParam(), manifest,
                                   {{"vocals", encode(lead, dsp::AudioFileFormat::Wav, dir.file("lead.wav"))},
                                    {"bass", encode(bass, dsp::AudioFileFormat::Wav, dir.file("bass.wav"))}}));
  ASSERT_EQ(doc.value("status", ""), "complete") << doc.dump();
  EXPECT_EQ(doc["result"]["format"], GetParam());
  const std::string bytes = download(doc["result"]);
  const std::string path = dir.file(std::string("master.") + GetParam());
  testsupport::writeFile(path, bytes);
  // libsndfile opens the file without the service's decoder, so the format is checked
  // independently. It fills `info` on opening, which is why the file can be closed before the
  // fields are read. The length is compared in seconds because a format may come back at another
  // sample rate.
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  sf_close(file);
  // The stems are mono, but the master is stereo.
  EXPECT_EQ(info.channels, 2);
  // Lossy coders add a frame of priming at most; the mix is as long as its longest stem.
  EXPECT_NEAR(static_cast<double>(info.frames) / info.samplerate, 1.25, 0.03);
  auto decoded = dsp::decodeAudioFile(path);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  // Rules out a file of the right length that is silent; both stems sound throughout this stretch.
  EXPECT_GT(peakDbfs(decoded->channels[0], 0.2, 0.8), -30.0);
  // A format other than the one rendered is not served.
  auto other = client_->Get("/api/download-mix/" + doc["result"]["file_id"].get<std::string>() +
                            (std::string(GetParam()) == "wav" ? "?format=flac" : "?format=wav"));
  // The file id is a real one, so the 404 can only be due to the format.
  expectJsonError(other, 404);
}

INSTANTIATE_TEST_SUITE_P(Formats, MasterFormats, ::testing::Values("wav", "flac", "mp3", "opus"));

TEST_F(RenderFixture, MarkedStemCarriesTheMarkersAsCuePoints) {
  startService();
  const std::string taskId = sessionWith(tinyWav(), "vocals");
  const json markers = json::array({{{"timestamp_sec", 0.1}, {"label", "[TUNE] Pitch Corrected (88%)"}},
                                    {{"timestamp_sec", 0.25}, {"label", "[HIGH] Pitch slew"}}});
  auto res = client_->Post(
      "/api/export-marked-stem",
      httplib::MultipartFormDataItems{
          {"task_id", taskId, "", ""}, {"stem_target", "vocals", "", ""}, {"markers_json", markers.dump(), "", ""}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const std::string path = scratch_.file("marked.wav");
  testsupport::writeFile(path, res->body);
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr);
  // Equality on the whole field requires a plain WAV container and 16-bit samples together.
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  EXPECT_EQ(info.frames, static_cast<sf_count_t>(0.3 * kRate));
  SF_CUES cues{};
  // The cues have to be read while the file is open; they are copied into `cues` and stay usable
  // after closing.
  ASSERT_EQ(sf_command(file, SFC_GET_CUE, &cues, sizeof(cues)), SF_TRUE);
  sf_close(file);
  ASSERT_EQ(cues.cue_count, 2u);
  // Cue positions are sample frames, so time times rate: at a rate of 48000, 0.1 s would be frame
  // 4800 and 0.25 s frame 12000.
  EXPECT_EQ(cues.cue_points[0].position, static_cast<std::uint32_t>(0.1 * kRate));
  EXPECT_EQ(cues.cue_points[1].position, static_cast<std::uint32_t>(std::lround(0.25 * kRate)));
  // A WAV cue point holds a position but no text. The labels sit in separate "labl" chunks, so
  // they are looked for in the raw bytes.
  EXPECT_NE(res->body.find("labl"), std::string::npos);
  EXPECT_NE(res->body.find("[HIGH] Pitch slew"), std::string::npos);
}

struct BadRequest {
  const char* name;
  const char* path;
  httplib::MultipartFormDataItems items;  // "{task}" stands for the session's id
  int status;
};

// One session serves every row: its id replaces "{task}" in the fields and file names.
TEST_F(RenderFixture, EditingEndpointsAnswerBadRequestsWithADetail) {
  startService();
  const std::string taskId = sessionWith(tinyWav(), "vocals");
  // Has the shape of a real id but names no session, so it gets past the format check and must
  // give 404, where a path-like id gives 400.
  const std::string unknown = "0123456789abcdef0123456789abcdef";
  // Valid notes, so that a row using them is refused for its other fields.
  const std::string notes = R"([{"start_time":0.0,"end_time":0.2,"actual_midi":69.0}])";
  const std::string stemManifest = R"({"edits":[],"solo_stem":"vocals","processing_mode":"advanced"})";
  auto manifest = [](const std::string& text) {
    return httplib::MultipartFormData{"render_data_file", text, "render_data.json", "text/plain; charset=utf-8"};
  };
  auto field = [](const char* name, const std::string& value) {
    return httplib::MultipartFormData{name, value, "", ""};
  };
  // A row breaks one thing and keeps the rest valid. 400 means the request itself is wrong, 404
  // that a well-formed id or stem does not exist. The drums row shows the order: that stem is not
  // in the session either, yet the answer is 400, so whether a stem can have a pitch is decided
  // before it is looked up.
  const std::vector<BadRequest> cases{
      {"xray_without_task", "/analyze-xray", {field("stem_target", "vocals"), field("notes_manifest", notes)}, 400},
      {"xray_path_like_task",
       "/analyze-xray",
       {field("task_id", "../../processing.db"), field("stem_target", "vocals"), field("notes_manifest", notes)},
       400},
      {"xray_unknown_session",
       "/analyze-xray",
       {field("task_id", unknown), field("stem_target", "vocals"), field("notes_manifest", notes)},
       404},
      {"xray_without_stem", "/analyze-xray", {field("task_id", "{task}"), field("notes_manifest", notes)}, 400},
      {"xray_path_like_stem",
       "/analyze-xray",
       {field("task_id", "{task}"), field("stem_target", "../vocals"), field("notes_manifest", notes)},
       400},
      {"xray_unpitched_stem",
       "/analyze-xray",
       {field("task_id", "{task}"), field("stem_target", "drums"), field("notes_manifest", notes)},
       400},
      {"xray_stem_not_in_session",
       "/analyze-xray",
       {field("task_id", "{task}"), field("stem_target", "guitar"), field("notes_manifest", notes)},
       404},
      {"xray_without_notes", "/analyze-xray", {field("task_id", "{task}"), field("stem_target", "vocals")}, 400},
      {"xray_notes_not_json",
       "/analyze-xray",
       {field("task_id", "{task}"), field("stem_target", "vocals"), field("notes_manifest", "[{")},
       400},
      {"xray_notes_not_a_list",
       "/analyze-xray",
       {field("task_id", "{task}"), field("stem_target", "vocals"), field("notes_manifest", R"({"a":1})")},
       400},
      {"render_without_task", "/batch-render-and-mix", {field("export_format", "wav"), manifest(stemManifest)}, 400},
      {"render_path_like_task",
       "/batch-render-and-mix",
       {field("task_id", "..\\..\\x"), field("export_format", "wav"), manifest(stemManifest)},
       400},
      {"render_unknown_session",
       "/batch-render-and-mix",
       {field("task_id", unknown), field("export_format", "wav"), manifest(stemManifest)},
       404},
      {"render_unknown_format",
       "/batch-render-and-mix",
       {field("task_id", "{task}"), field("export_format", "exe"), manifest(stemManifest)},
       400},
      {"render_without_manifest",
       "/batch-render-and-mix",
       {field("task_id", "{task}"), field("export_format", "wav")},
       400},
      {"render_manifest_not_json",
       "/batch-render-and-mix",
       {field("task_id", "{task}"), field("export_format", "wav"), manifest("{\"edits\":")},
       400},
      {"render_manifest_not_an_object",
       "/batch-render-and-mix",
       {field("task_id", "{task}"), field("export_format", "wav"), manifest("[]")},
       400},
      {"render_unknown_mode",
       "/batch-render-and-mix",
       {field("task_id", "{task}"), field("export_format", "wav"),
        manifest(R"({"solo_stem":"vocals","processing_mode":"turbo"})")},
       400},
      {"render_path_like_solo_stem",
       "/batch-render-and-mix",
       {field("task_id", "{task}"), field("export_format", "wav"), manifest(R"({"solo_stem":"../../processing"})")},
       400},
      {"render_edits_not_a_list",
       "/batch-render-and-mix",
       {field("task_id", "{task}"), field("export_format", "wav"), manifest(R"({"solo_stem":"vocals","edits":7})")},
       400},
      {"render_stem_not_in_session",
       "/batch-render-and-mix",
       {field("task_id", "{task}"), field("export_format", "wav"), manifest(R"({"solo_stem":"guitar"})")},
       404},
      {"render_path_like_part_name",
       "/batch-render-and-mix",
       {field("task_id", "{task}"),
        field("export_format", "wav"),
        manifest(stemManifest),
        {"audio_stems", tinyWav(), "stems_{task}_../../processing.ogg", ""}},
       400},
      {"render_part_not_audio",
       "/batch-render-and-mix",
       {field("task_id", "{task}"),
        field("export_format", "wav"),
        manifest(stemManifest),
        {"audio_stems", std::string(4096, 'x'), "stems_{task}_bass.ogg", ""}},
       400},
      {"marked_without_task",
       "/api/export-marked-stem",
       {field("stem_target", "vocals"), field("markers_json", "[]")},
       400},
      {"marked_offline_session",
       "/api/export-marked-stem",
       {field("task_id", "offline_session"), field("stem_target", "vocals"), field("markers_json", "[]")},
       400},
      {"marked_unknown_session",
       "/api/export-marked-stem",
       {field("task_id", unknown), field("stem_target", "vocals"), field("markers_json", "[]")},
       404},
      {"marked_path_like_stem",
       "/api/export-marked-stem",
       {field("task_id", "{task}"), field("stem_target", "vocals/../../x"), field("markers_json", "[]")},
       400},
      {"marked_stem_not_in_session",
       "/api/export-marked-stem",
       {field("task_id", "{task}"), field("stem_target", "bass"), field("markers_json", "[]")},
       404},
      {"marked_without_markers",
       "/api/export-marked-stem",
       {field("task_id", "{task}"), field("stem_target", "vocals")},
       400},
      {"marked_marker_without_label",
       "/api/export-marked-stem",
       {field("task_id", "{task}"), field("stem_target", "vocals"),
        field("markers_json", R"([{"timestamp_sec":1.0}])")},
       400},
  };
  for (const auto& c : cases) {
    // expectJsonError is shared by all rows, so the row's name has to be added to its failures.
    SCOPED_TRACE(c.name);
    // The table is const, so each row is filled in on a copy.
    httplib::MultipartFormDataItems items = c.items;
    // Replaces the first placeholder in a text, 6 being the length of "{task}". File names are
    // covered too because the stem parts carry the task id there.
    for (auto& item : items)
      for (std::string* text : {&item.content, &item.filename})
        if (const auto at = text->find("{task}"); at != std::string::npos) text->replace(at, 6, taskId);
    expectJsonError(client_->Post(c.path, items), c.status);
  }
  // The right field in the wrong encoding: the endpoint needs a multipart form.
  expectJsonError(client_->Post("/batch-render-and-mix", "task_id=" + taskId, "application/x-www-form-urlencoded"),
                  400);
  // An unknown id, a path with encoded slashes and a session id used as a file id get the same
  // 404.
  for (const std::string& path : {"/api/download-mix/" + unknown + "?format=wav",
                                  std::string("/api/download-mix/..%2F..%2Fprocessing.db?format=wav"),
                                  "/api/download-mix/" + taskId + "?format=wav"})
    expectJsonError(client_->Get(path), 404);
  // Nothing of a refused render stays behind.
  EXPECT_FALSE(std::filesystem::exists(data_.path() + "/sessions/" + taskId + "/requests") &&
               !std::filesystem::is_empty(data_.path() + "/sessions/" + taskId + "/requests"));
  // The directory may be missing or empty; either way no upload was left over from the refused
  // requests.
  EXPECT_TRUE(!std::filesystem::exists(data_.path() + "/incoming") ||
              std::filesystem::is_empty(data_.path() + "/incoming"));
}

TEST_F(RenderFixture, RenderedFilesOutliveARestartAndQueuedRendersRunAfterIt) {
  startService();
  const std::string taskId = sessionWith(tinyWav(), "vocals");
  const json doc = finished(render(taskId, "flac", json{{"mixer_state", json::object()}}));
  ASSERT_EQ(doc.value("status", ""), "complete") << doc.dump();
  EXPECT_EQ(doc["result"]["stems"], json::array({"vocals"}));  // the session's stems when none are sent
  // Kept to compare with a download made after two restarts.
  const std::string bytes = download(doc["result"]);
  stopService();

  // No workers: the next render stays queued until the service goes away.
  startService(64 * 1024 * 1024, /*workers=*/0);
  // The session holds only vocals. Sending bass instead makes it visible later whether the resumed
  // job used the saved request or fell back to the session's stems.
  auto queued = render(taskId, "wav", json{{"mixer_state", json::object()}}, {{"bass", tinyWav()}});
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->status, 200) << queued->body;
  const std::string requests = data_.path() + "/sessions/" + taskId + "/requests";
  // The request must already be on disk before the service stops, or nothing would be left to
  // resume from.
  EXPECT_FALSE(std::filesystem::is_empty(requests));
  stopService();

  startService();
  // The same bytes show that the finished file was stored and that its id still leads to it.
  EXPECT_EQ(download(doc["result"]), bytes);
  // The queued render's request is its input: kept across the restart, run, then removed.
  const json resumed = waitForJob(json::parse(queued->body)["job_id"]);
  ASSERT_EQ(resumed.value("status", ""), "complete") << resumed.dump();
  EXPECT_EQ(resumed["result"]["stems"], json::array({"bass"}));
  EXPECT_FALSE(download(resumed["result"]).empty());
  // The saved request goes once its job has completed; an empty directory may remain.
  EXPECT_FALSE(std::filesystem::exists(requests) && !std::filesystem::is_empty(requests));
}
