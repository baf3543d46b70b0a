// The editing road's DSP: X-Ray contours, vibrato and drift scaling of the
// note renderer, the master mix's playback rules and the marked WAV layout.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <numeric>

#include "dsp/marked_wav.h"
#include "dsp/mixdown.h"
#include "dsp/note_contour.h"
#include "dsp/note_render.h"
#include "dsp/stem_analysis.h"
#include "service/render_jobs.h"
#include "service_fixture.h"

using namespace tonvik;
using nlohmann::json;
using processing::testing::harmonicVoice;
using processing::testing::TempDir;

namespace {

// Checks pitch measurement, note rendering, mixing and WAV marking against synthesized voices
// whose pitch is a known function of time. The contour and renderer tests share one path:
// harmonicVoice makes samples at kRate, trackOf turns them into a pitch track, noteContour cuts
// out one note, and shapeOf reduces it to a few numbers. Renderer cases take that path twice, once
// to feed the edit and once to judge it. The mixer tests compare whole mixes and volumes derived
// from JSON states, and the last test reads its WAV back through libsndfile and a small chunk
// parser.
constexpr int kRate = dsp::kServiceSampleRateHz;

// Resamples to the analysis rate first, so sung and rendered audio are measured alike. Failures
// use EXPECT because the ASSERT macros need a function returning void; a failed tracking hands the
// caller an empty track.
dsp::StemPitchTrack trackOf(const std::vector<float>& mono, int rateHz) {
  auto analysis = dsp::resampleMono(mono, rateHz, dsp::kAnalysisRateHz);
  EXPECT_TRUE(analysis.ok());
  auto track = dsp::trackStemPitch("vocals", analysis.value(), dsp::kAnalysisRateHz);
  EXPECT_TRUE(track.ok()) << track.error().message;
  return track.ok() ? track.value() : dsp::StemPitchTrack{};
}

// ScaleCase fills this type by position, as expected values and again as tolerances, so reordering
// the members would silently change what the cases mean.
struct VibratoShape {
  double centreCents = 0.0;
  double depthCents = 0.0;  // amplitude of the oscillation around the smoothed pitch
  double rateHz = 0.0;
  double driftCents = 0.0;  // smoothed pitch at three quarters of the note less at one quarter
};

// Reads a contour the way a person reads the X-Ray view: its mean, how far it
// swings around its own smoothed line, how often it crosses that line, and
// where the smoothed line moves.
VibratoShape shapeOf(const std::vector<double>& cents, double lengthSec) {
  VibratoShape shape;
  // Below eight points the eighth cut from either end rounds to zero. The zero shape returned here
  // cannot be told from a flat, centred note by its numbers.
  if (cents.size() < 8) return shape;
  const double step = lengthSec / static_cast<double>(cents.size() - 1);
  dsp::NotePitchCurve curve;
  curve.hopSec = step;
  curve.midi = cents;
  const auto smooth = dsp::smoothedPitch(curve);
  shape.centreCents = std::accumulate(cents.begin(), cents.end(), 0.0) / static_cast<double>(cents.size());
  // The edges hold the smoothing's shortened windows; read the middle.
  const std::size_t from = cents.size() / 8, to = cents.size() - cents.size() / 8;
  double power = 0.0;
  int upward = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double d = cents[i] - smooth[i];
    power += d * d;
    if (i > from && cents[i - 1] - smooth[i - 1] < 0.0 && d >= 0.0) ++upward;
  }
  // A sine of amplitude A has a mean square of A * A / 2, so doubling before the root restores the
  // amplitude: a 50-cent swing has mean square 1250, and sqrt(2 * 1250) is 50.
  shape.depthCents = std::sqrt(2.0 * power / static_cast<double>(to - from));
  // One upward crossing counts as one cycle. Of 161 points the window keeps 121, or 1.21 s, so
  // seven crossings read as about 5.8 Hz and one more or less shifts the rate by 0.83 Hz.
  shape.rateHz = upward / (static_cast<double>(to - from) * step);
  shape.driftCents = smooth[cents.size() * 3 / 4] - smooth[cents.size() / 4];
  return shape;
}

// Takes the depth in cents but returns semitones, ready to add to a MIDI pitch: 50 cents swings it
// by 0.5 either way.
double sineVibrato(double t, double rateHz, double depthCents) {
  return depthCents / 100.0 * std::sin(2.0 * M_PI * rateHz * t);
}

}  // namespace

TEST(XrayContour, ShowsTheVibratoRateDepthAndTheNotesOffset) {
  // A held E4 sung 20 cents sharp with a 6 Hz, +-50-cent vibrato.
  const auto voice = harmonicVoice(
      2.0, [](double t) { return 64.2 + sineVibrato(t, 6.0, 50.0); }, 0.4, kRate);
  const auto track = trackOf(voice, kRate);
  const dsp::NoteSpan note{0.2, 1.8, 64.2};
  const auto contour = dsp::noteContour(track, note);
  ASSERT_TRUE(contour.measured);
  // One point per 10 ms from the note's start to its end.
  EXPECT_EQ(contour.cents.size(), 161u);
  const auto shape = shapeOf(contour.cents, note.endSec - note.startSec);
  EXPECT_NEAR(shape.rateHz, 6.0, 0.6);
  EXPECT_NEAR(shape.depthCents, 50.0, 5.0);
  // Cents count from the rounded note (E4), so the sharpness shows as the centre and as xray_cents.
  EXPECT_NEAR(shape.centreCents, 20.0, 5.0);
  EXPECT_NEAR(contour.xrayCents, 20.0, 8.0);

  const auto line = dsp::continuousPitchLine(track);
  ASSERT_GT(line.size(), 300u);
  for (std::size_t i = 1; i < line.size(); ++i) ASSERT_GT(line[i].first, line[i - 1].first);
  for (const auto& [timeSec, midi] : line) {
    if (timeSec <= 0.1 || timeSec >= 1.9) continue;
    // The tolerance is 0.15 semitones against a swing of 0.5, so a line whose vibrato had been
    // smoothed away would fail near the peaks.
    EXPECT_NEAR(midi, 64.2 + sineVibrato(timeSec, 6.0, 50.0), 0.15) << timeSec;
  }
}

TEST(XrayContour, NoteWithoutVoiceHasAnEmptyContour) {
  std::vector<float> voice = harmonicVoice(
      1.0, [](double) { return 60.0; }, 0.4, kRate);
  // Puts a second of digital silence after a second of voice, so both notes come from one track:
  // the first has nothing to measure, and the second is the control showing that the track itself
  // works.
  voice.resize(static_cast<std::size_t>(2.0 * kRate), 0.0f);
  const auto track = trackOf(voice, kRate);
  const auto silent = dsp::noteContour(track, dsp::NoteSpan{1.3, 1.8, 60.0});
  EXPECT_FALSE(silent.measured);
  EXPECT_TRUE(silent.cents.empty());
  EXPECT_TRUE(dsp::noteContour(track, dsp::NoteSpan{0.3, 0.8, 60.0}).measured);
}

// rateHz stays zero in both shapes because the test compares centre, depth and drift but not the
// rate.
struct ScaleCase {
  const char* name;
  std::function<double(double)> sungMidi;  // the voice as sung
  dsp::NoteEdit edit;                      // start, end and pitch filled in by the test
  VibratoShape expected;
  VibratoShape tolerance;
  dsp::RenderEngine engine = dsp::RenderEngine::Finer;
};

class VibratoAndDrift : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(VibratoAndDrift, AreScaledAroundTheSmoothedPitch) {
  const auto& c = GetParam();
  dsp::AudioBuffer stem;
  stem.channels = {harmonicVoice(2.0, c.sungMidi, 0.4, kRate)};
  const auto track = trackOf(stem.channels[0], kRate);
  dsp::NoteEdit edit = c.edit;
  edit.startSec = 0.2;
  edit.endSec = 1.8;
  edit.midi = 64.0;
  // A case that changes the vibrato must be reported as needing the pitch track; cases with a
  // vibratoScale of 1.0 pass whatever the answer is.
  ASSERT_TRUE(dsp::needsPitchTrack({edit}) || edit.vibratoScale == 1.0);
  dsp::RenderOptions options;
  options.engine = c.engine;
  auto rendered = dsp::renderNoteEdits(stem, {edit}, &track, options);
  ASSERT_TRUE(rendered.ok()) << rendered.error().message;
  ASSERT_EQ(rendered->frameCount(), stem.frameCount());
  // Tracks the rendered audio afresh, so the verdict rests on the sound produced. The span starts
  // and ends 0.1 s inside the edited note, and its 1.4 s must match the length given to shapeOf.
  const auto after = dsp::noteContour(trackOf(rendered->channels[0], kRate), dsp::NoteSpan{0.3, 1.7, 64.0});
  ASSERT_TRUE(after.measured);
  const auto shape = shapeOf(after.cents, 1.4);
  EXPECT_NEAR(shape.centreCents, c.expected.centreCents, c.tolerance.centreCents);
  EXPECT_NEAR(shape.depthCents, c.expected.depthCents, c.tolerance.depthCents);
  EXPECT_NEAR(shape.driftCents, c.expected.driftCents, c.tolerance.driftCents);
}

dsp::NoteEdit scaled(double vibratoScale, double driftScale, double centsShift = 0.0) {
  dsp::NoteEdit e;
  e.vibratoScale = vibratoScale;
  e.driftScale = driftScale;
  e.centsShift = centsShift;
  return e;
}

// The gliding voices climb 0.6 semitones a second and pass 64.0 at 1.0 s, the middle of the note,
// so their centre is zero before any shift. Drift is read between the quarter points of the 1.4 s
// contour, 0.7 s apart: that is 42 cents as sung and 21 when halved. In the vibrato cases a
// 40-cent swing becomes 0 or 80 while the centre stays put.
INSTANTIATE_TEST_SUITE_P(
    Cases, VibratoAndDrift,
    ::testing::Values(ScaleCase{"vibrato_flattened",
                                [](double t) { return 64.0 + sineVibrato(t, 5.5, 40.0); },
                                scaled(0.0, 1.0),
                                {0.0, 0.0, 0.0, 0.0},
                                {6.0, 8.0, 0.0, 10.0}},
                      ScaleCase{"vibrato_doubled",
                                [](double t) { return 64.0 + sineVibrato(t, 5.5, 40.0); },
                                scaled(2.0, 1.0),
                                {0.0, 80.0, 0.0, 0.0},
                                {8.0, 12.0, 0.0, 12.0}},
                      // A voice that rises 60 cents over the note: the drift is the smoothed line's move.
                      ScaleCase{"drift_removed_and_shifted",
                                [](double t) { return 64.0 + 0.6 * (t - 1.0); },
                                scaled(1.0, 0.0, 30.0),
                                {30.0, 0.0, 0.0, 0.0},
                                {5.0, 8.0, 0.0, 10.0}},
                      ScaleCase{"drift_halved",
                                [](double t) { return 64.0 + 0.6 * (t - 1.0); },
                                scaled(1.0, 0.5),
                                {0.0, 0.0, 0.0, 21.0},
                                {8.0, 8.0, 0.0, 6.0}},
                      ScaleCase{"vibrato_flattened_by_the_faster_engine",
                                [](double t) { return 64.0 + sineVibrato(t, 5.5, 40.0); },
                                scaled(0.0, 1.0),
                                {0.0, 0.0, 0.0, 0.0},
                                {6.0, 10.0, 0.0, 10.0},
                                dsp::RenderEngine::Faster}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Mixdown, AMutedStemLeavesTheOtherThroughTheMasterChain) {
  dsp::AudioBuffer lead, backing;
  lead.channels = {harmonicVoice(
                       1.0, [](double) { return 67.0; }, 0.4, kRate),
                   harmonicVoice(
                       1.0, [](double) { return 67.1; }, 0.4, kRate)};
  backing.channels = {harmonicVoice(
      1.2, [](double) { return 48.0; }, 0.8, kRate)};
  json state = {
      {"vocals",
       {{"volume", 0.8}, {"pan", 0.4}, {"plugin1", "Overdrive"}, {"overdriveAmount", 0.3}, {"plugin3", "Compressor"}}},
      {"bass", {{"isMuted", true}, {"plugin2", "Reverb"}}},
      {"master",
       {{"plugin1", "Compressor"},
        {"plugin2", "EQ"},
        {"plugin4", "Reverb"},
        {"eqCutoff", 0.6},
        {"reverbMix", 0.3},
        {"compressorThreshold", -30.0},
        {"compressorRatio", 15.0}}}};
  // Builds a new bus for each mix, so no effect state, such as a reverb tail, carries over into
  // the next one.
  auto mix = [&](const json& mixer, bool withBacking) {
    dsp::MixBus bus(processing::mixerStateOf(mixer), kRate, false);
    bus.add("vocals_rendered", lead);
    if (withBacking) bus.add("bass", backing);
    return bus.finish();
  };
  const auto both = mix(state, true);
  const auto alone = mix(state, false);
  // The muted stem still sets the length; past the lead's end only the lead's reverb tail sounds.
  ASSERT_EQ(both.frameCount(), backing.frameCount());
  ASSERT_EQ(alone.frameCount(), lead.frameCount());
  double signal = 0.0, error = 0.0;
  for (int c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < alone.frameCount(); ++i) {
      signal += double(alone.channels[c][i]) * alone.channels[c][i];
      const double d = double(both.channels[c][i]) - alone.channels[c][i];
      error += d * d;
    }
  ASSERT_GT(signal, 0.0);
  // At -60 dB the error holds a millionth of the signal's energy. The 1e-30 keeps the logarithm
  // finite when both mixes are identical and the error is zero.
  EXPECT_LT(10.0 * std::log10((error + 1e-30) / signal), -60.0);
  // Unmuted, the backing is heard: the comparison above is not vacuous.
  state["bass"]["isMuted"] = false;
  const auto audible = mix(state, true);
  double difference = 0.0;
  for (std::size_t i = 0; i < alone.frameCount(); ++i) {
    const double d = double(audible.channels[0][i]) - alone.channels[0][i];
    difference += d * d;
  }
  EXPECT_GT(10.0 * std::log10(difference / signal), -20.0);
}

struct VolumeCase {
  const char* name;
  json mixerState;
  const char* channel;
  bool drumPiecesPresent;
  double expected;
};

class EffectiveVolume : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(EffectiveVolume, FollowsThePlaybackRules) {
  const auto& c = GetParam();
  EXPECT_NEAR(processing::mixerStateOf(c.mixerState).effectiveVolume(c.channel, c.drumPiecesPresent), c.expected, 1e-3);
}

// A kick at 1.2 under a drum bus at 0.5 gives 0.6. The limit of 4 falls on the finished product,
// since a make-up capped at 4 and then multiplied by the volume of 1.5 would give 6. A solo on the
// drum bus keeps its pieces audible, whereas a solo on one piece silences another piece.
INSTANTIATE_TEST_SUITE_P(
    Cases, EffectiveVolume,
    ::testing::Values(
        VolumeCase{"defaults", json::object(), "vocals", false, 1.0},
        VolumeCase{"instrumental_starts_muted", json::object(), "instrumental", false, 0.0},
        VolumeCase{"compressor_make_up", {{"vocals", {{"plugin3", "Compressor"}}}}, "vocals", false, 2.2028},
        VolumeCase{"make_up_limited_to_4",
                   {{"vocals", {{"volume", 1.5}, {"plugin1", "Compressor"}, {"compressor_ratio", 20.0}}}},
                   "vocals",
                   false,
                   4.0},
        VolumeCase{"piece_times_bus", {{"drums", {{"volume", 0.5}}}, {"kick", {{"volume", 1.2}}}}, "kick", true, 0.6},
        VolumeCase{"muted_bus_silences_pieces", {{"drums", {{"isMuted", true}}}}, "snare", true, 0.0},
        VolumeCase{"combined_drums_silent_beside_pieces", json::object(), "drums", true, 0.0},
        VolumeCase{"combined_drums_heard_alone", json::object(), "drums", false, 1.0},
        VolumeCase{"solo_silences_the_rest", {{"vocals", {{"isSoloed", true}}}}, "bass", false, 0.0},
        VolumeCase{"soloed_channel_heard", {{"vocals", {{"isSoloed", true}}}}, "vocals", false, 1.0},
        VolumeCase{"drums_solo_keeps_pieces", {{"drums", {{"isSoloed", true}}}}, "toms", true, 1.0},
        VolumeCase{"piece_solo_silences_other_pieces", {{"kick", {{"isSoloed", true}}}}, "hihat", true, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

// Labels are read from the LIST/adtl chunk directly: libsndfile reads the cue
// points but keeps no names for them.
std::map<std::uint32_t, std::string> cueLabels(const std::string& wav) {
  // RIFF numbers are little-endian. Going through uint8_t first matters where char is signed: a
  // byte of 0x80 or more would otherwise spread its sign over the upper bits.
  auto u32 = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t(wav[at])) | std::uint32_t(std::uint8_t(wav[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(wav[at + 2])) << 16 | std::uint32_t(std::uint8_t(wav[at + 3])) << 24;
  };
  std::map<std::uint32_t, std::string> labels;
  // The first 12 bytes are the RIFF tag, the file size and the WAVE tag; chunks with 8-byte
  // headers follow.
  for (std::size_t at = 12; at + 8 <= wav.size();) {
    const std::uint32_t size = u32(at + 4);
    if (wav.compare(at, 4, "LIST") == 0 && wav.compare(at + 8, 4, "adtl") == 0)
      for (std::size_t sub = at + 12; sub + 8 <= at + 8 + size;) {
        const std::uint32_t subSize = u32(sub + 4);
        // A labl chunk holds the cue's id and then the text; c_str() ends the label at its first
        // zero byte.
        if (wav.compare(sub, 4, "labl") == 0) labels[u32(sub + 8)] = wav.substr(sub + 12).c_str();
        // RIFF pads an odd-sized chunk with one byte that its size leaves out, so a size of 5
        // advances by 14. Without this the next header would be read one byte early.
        sub += 8 + subSize + subSize % 2;
      }
    at += 8 + size + size % 2;
  }
  return labels;
}

TEST(MarkedWav, CarriesEveryMarkerAsALabelledCuePoint) {
  dsp::AudioBuffer stem;
  stem.channels = {harmonicVoice(
                       1.5, [](double) { return 60.0; }, 0.4, kRate),
                   harmonicVoice(
                       1.5, [](double) { return 64.0; }, 0.4, kRate)};
  // The last marker lies at 9 s in a 1.5 s stem: it has to be kept and moved to the stem's end,
  // not dropped.
  const std::vector<dsp::CueMarker> markers{
      {0.25, "[TUNE] Pitch Corrected (88%)"}, {1.0, "[HIGH] Formant decoupling"}, {9.0, "odd"}};
  const std::string bytes = dsp::markedWavBytes(stem, markers);
  TempDir dir;
  const std::string path = dir.file("marked.wav");
  testsupport::writeFile(path, bytes);

  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.frames, static_cast<sf_count_t>(stem.frameCount()));
  std::uint32_t count = 0;
  sf_command(file, SFC_GET_CUE_COUNT, &count, sizeof(count));
  ASSERT_EQ(count, markers.size());
  SF_CUES cues{};
  ASSERT_EQ(sf_command(file, SFC_GET_CUE, &cues, sizeof(cues)), SF_TRUE);
  // libsndfile interleaves the channels, so the right channel of frame i is at 2 * i + 1, the one
  // compared with the stem at the end.
  std::vector<float> frames(stem.frameCount() * 2);
  EXPECT_EQ(sf_readf_float(file, frames.data(), info.frames), info.frames);
  sf_close(file);
  const auto labels = cueLabels(bytes);
  // The count was asserted equal to the number of markers, so k is valid for both lists. Cue
  // points must also come back in the markers' order, and the id in indx ties each one to its
  // label.
  for (std::uint32_t k = 0; k < count; ++k) {
    const auto& cue = cues.cue_points[k];
    const auto expected = static_cast<std::uint32_t>(std::min(markers[k].timeSec * kRate, double(stem.frameCount())));
    EXPECT_EQ(cue.position, expected);
    EXPECT_EQ(cue.sample_offset, expected);
    const auto id = static_cast<std::uint32_t>(cue.indx);
    ASSERT_TRUE(labels.contains(id)) << id;
    EXPECT_EQ(labels.at(id), markers[k].label);
  }
  // The audio is the stem at 16 bits.
  for (std::size_t i = 0; i < stem.frameCount(); i += 997)
    EXPECT_NEAR(frames[2 * i + 1], stem.channels[1][i], 1.0 / 32000.0) << i;
}
