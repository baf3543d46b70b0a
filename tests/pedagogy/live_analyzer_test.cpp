// The live coach's analysis: the FFT YIN against a direct one, its accuracy on
// sung signals, and the frame, gate, acceptance and jump rules of the history.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "pedagogy/live_analyzer.h"
#include "pedagogy/live_signals.h"

using namespace tonvik;
using namespace tonvik::pedagogy;
using tonvik::test::pcm16;
using tonvik::test::sineSamples;
using tonvik::testfx::midiToHz;

namespace {

// Checks the pitch analysis from bare transform to stored history. A slow reference detector and a
// plain DFT fix what the fast code must return; then synthetic voices, tones, noise and silence go
// through the analyser, and its history is read back, where an accepted frame holds a MIDI number
// and a refused one holds nullopt. The acceptance and jump rules are also called directly, so a
// failure there can be told apart from one in detection. Tests that need an empty history build
// their own analyser.
constexpr int kRate = LiveAnalyzer::kSampleRateHz;
constexpr int kFrame = LiveAnalyzer::kFrameSizeSamples;

// YIN by its definition, in double precision and O(N²): the reference the
// fast detector must reproduce.
struct DirectYin {
  // Kept after detect() returns so that a test can compare the whole curve and not just the chosen
  // pitch.
  std::vector<double> cmnd;
  PitchDetection detect(const std::vector<float>& x, double threshold = 0.2) {
    const int half = kFrame / 2;
    // Both indices stay below half, so the furthest sample read is x[2 * half - 2], which is still
    // inside one frame.
    std::vector<double> d(half, 0.0);
    for (int tau = 0; tau < half; ++tau) {
      for (int j = 0; j < half; ++j) {
        const double delta = static_cast<double>(x[j]) - x[j + tau];
        d[tau] += delta * delta;
      }
    }
    // Lag 0 keeps the value 1.0, since a frame never differs from itself there and a zero would
    // look like a perfect match.
    cmnd.assign(half, 1.0);
    double running = 0.0;
    for (int tau = 1; tau < half; ++tau) {
      running += d[tau];
      // In digital silence every difference is zero; the fallback of 1.0 avoids 0/0 and keeps the
      // curve above the threshold, so no pitch is reported.
      cmnd[tau] = running > 0.0 ? d[tau] * tau / running : 1.0;
    }
    int tau = 2;
    for (; tau < half; ++tau) {
      // The first dip under the threshold wins, not the deepest one, because multiples of the
      // period dip as well and would give a pitch octaves too low. The inner loop then walks down
      // to the bottom of that dip and stops at half - 1 at the latest, so tau == half can only
      // mean that nothing was found.
      if (cmnd[tau] < threshold) {
        while (tau + 1 < half && cmnd[tau + 1] < cmnd[tau]) ++tau;
        break;
      }
    }
    if (tau == half) return {};
    double better = tau;
    if (tau > 0 && tau + 1 < half) {
      const double s0 = cmnd[tau - 1], s1 = cmnd[tau], s2 = cmnd[tau + 1];
      // Vertex of the parabola through three neighbouring points. With s0 = 0.3, s1 = 0.1 and s2 =
      // 0.2 the shift is -0.1 / -0.6, about +0.17 lags towards the lower neighbour. The divisor
      // cannot be zero, because the left neighbour is strictly higher than the minimum and the
      // right one is not lower.
      better = tau + (s2 - s0) / (2.0 * (2.0 * s1 - s2 - s0));
    } else if (tau + 1 >= half) {
      better = cmnd[tau] <= cmnd[tau - 1] ? tau : tau - 1;
    }
    // The probability comes from the curve at the whole lag, not from the interpolated minimum.
    return {kRate / better, 1.0 - cmnd[tau], true};
  }
};

// With a mean of zero the standard deviation is the RMS level, and the fixed seed repeats the same
// noise on each run.
std::vector<float> whiteNoise(int count, double rms, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> n(0.0, rms);
  std::vector<float> out(static_cast<std::size_t>(count));
  for (float& v : out) v = static_cast<float>(n(rng));
  return out;
}

// The caller must supply at least from + kFrame samples. A segment of 0.1 s at 44.1 kHz has 4410,
// so an offset of 500 still fits.
std::vector<float> framesOf(const std::vector<float>& s, int from) {
  return std::vector<float>(s.begin() + from, s.begin() + from + kFrame);
}

// Feeds frames straight to the analyser.
void feed(LiveAnalyzer& a, const std::vector<float>& samples) {
  // A tail shorter than a frame is dropped here, whereas processChunk() keeps it for the next
  // call.
  for (std::size_t at = 0; at + kFrame <= samples.size(); at += kFrame)
    a.analyseFrame(std::span<const float>(samples.data() + at, kFrame));
}

}  // namespace

TEST(YinPitchDetector, FftDetectorEqualsTheDirectDefinition) {
  // A segment with NaN as its pitch is a rest.
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::vector<float> frame;
  };
  std::vector<Case> cases = {
      {"sine 440", sineSamples(440.0, kFrame)},
      {"sine 82.4 (E2)", sineSamples(82.4, kFrame, 0.8)},
      {"sine 1200", sineSamples(1200.0, kFrame)},
      {"voice 45 + noise", framesOf(testfx::singSegments({{45, 0.1}}).samples, 0)},
      {"voice 62 + noise", framesOf(testfx::singSegments({{62, 0.1}}, 44100, 20.0, 30.0, 0.3, 3).samples, 500)},
      {"voice 79 + noise", framesOf(testfx::singSegments({{79, 0.1}}, 44100, 10.0).samples, 100)},
      {"white noise", whiteNoise(kFrame, 0.2, 11)},
      {"rest (noise only)", framesOf(testfx::singSegments({{nan, 0.1}}).samples, 0)},
      {"digital silence", std::vector<float>(kFrame, 0.0f)},
  };
  // One detector serves all the cases in turn, so anything left over from an earlier frame would
  // show up as an error in a later one.
  YinPitchDetector fast(kRate, kFrame);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirectYin direct;
    const PitchDetection want = direct.detect(c.frame);
    const std::optional<PitchDetection> got = fast.detect(c.frame);
    ASSERT_TRUE(got);
    // The detector computes lags only as far as its decision reads: past the
    // chosen minimum by at least one, or all of them when it finds no pitch.
    const std::span<const double> computed = fast.normalisedDifference();
    if (want.pitched) {
      // The interpolated period lies within half a lag of the chosen one. At 440 Hz it is about
      // 100.2 samples, so more than 101.2 values are required; that means at least 102, which
      // includes lag 101, the right neighbour the parabola needs.
      EXPECT_GT(static_cast<double>(computed.size()), kRate / want.frequencyHz + 1.0);
    } else {
      EXPECT_EQ(computed.size(), static_cast<std::size_t>(kFrame / 2));
    }
    double worst = 0.0;
    for (std::size_t tau = 1; tau < computed.size(); ++tau)
      worst = std::max(worst, std::abs(computed[tau] - direct.cmnd[tau]));
    EXPECT_LT(worst, 1e-3);  // single-precision spectra against double sums
    EXPECT_EQ(got->pitched, want.pitched);
    EXPECT_NEAR(got->probability, want.probability, 2e-4);
    // A relative error of 1e-4 is about 0.17 cents, or 0.044 Hz at 440 Hz.
    if (want.pitched) EXPECT_NEAR(got->frequencyHz / want.frequencyHz, 1.0, 1e-4);
  }
}

// The real transform against the DFT by its definition, for sizes whose
// complex half has an even and an odd number of radix-2 stages; the
// zero-padded forward equals the forward of the padded frame; the inverse
// gives the samples back times n.
TEST(RealFft, MatchesTheDefinitionAtEverySize) {
  // The complex halves run from 4 to 1024 points, which take 2, 3, 4, 5, 7 and 10 stages.
  for (int n : {8, 16, 32, 64, 256, 2048}) {
    SCOPED_TRACE(n);
    std::vector<float> x = whiteNoise(n, 0.5, static_cast<unsigned>(n));
    RealFft fft(n);
    // The spectrum of a real signal is conjugate-symmetric, so the bins from 0 to n/2 hold all of
    // it.
    std::vector<float> re(n / 2 + 1), im(n / 2 + 1);
    fft.forward(x, re, im);
    double worst = 0.0;
    for (int k = 0; k <= n / 2; ++k) {
      double wantRe = 0.0, wantIm = 0.0;
      for (int j = 0; j < n; ++j) {
        const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) * j / n;
        wantRe += x[j] * std::cos(angle);
        wantIm += x[j] * std::sin(angle);
      }
      worst = std::max({worst, std::abs(re[k] - wantRe), std::abs(im[k] - wantIm)});
    }
    // The allowed error grows with n because the sums do: 0.0008 for 8 points, about 0.2 for 2048.
    EXPECT_LT(worst, 1e-4 * n);

    std::vector<float> padded(x.begin(), x.begin() + n / 2);
    padded.resize(n, 0.0f);
    std::vector<float> padRe(n / 2 + 1), padIm(n / 2 + 1), viaPadRe(n / 2 + 1), viaPadIm(n / 2 + 1);
    fft.forward(padded, padRe, padIm);
    // This call gets only the first n/2 samples; the zeros that padded spells out are implied.
    fft.forwardZeroPadded(std::span<const float>(x).first(n / 2), viaPadRe, viaPadIm);
    for (int k = 0; k <= n / 2; ++k) {
      EXPECT_NEAR(viaPadRe[k], padRe[k], 1e-5 * n);
      EXPECT_NEAR(viaPadIm[k], padIm[k], 1e-5 * n);
    }

    std::vector<float> back(n);
    fft.inverse(re, im, back);
    // The inverse leaves out the 1/n factor, so the test divides before comparing.
    for (int j = 0; j < n; ++j) EXPECT_NEAR(back[j] / n, x[j], 1e-5) << j;
  }
}

TEST(YinPitchDetector, RejectsAFrameShorterThanItsSize) {
  YinPitchDetector detector(kRate, kFrame);
  const std::vector<float> shortFrame = sineSamples(440.0, kFrame - 1);
  EXPECT_FALSE(detector.detect(shortFrame));
  // A longer frame is accepted. The extra 100 samples continue the same sine, so the expected
  // pitch is the same with or without them.
  const std::vector<float> longFrame = sineSamples(440.0, kFrame + 100);
  const auto result = detector.detect(longFrame);
  ASSERT_TRUE(result);
  EXPECT_NEAR(result->frequencyHz, 440.0, 0.5);
}

// Every MIDI pitch 40..80 sung for 0.6 s in shuffled order between rests, with
// vibrato and noise 20 dB down: voiced frames land within 20 cents of the pitch
// sung over the span the detector sees; rests and noise give gaps.
TEST(LiveAnalyzer, TracksSungPitchesWithinTwentyCentsAndLeavesRestsEmpty) {
  const double nan = std::nan("");
  std::vector<int> pitches;
  for (int m = 40; m <= 80; ++m) pitches.push_back(m);
  // The shuffle puts large leaps between neighbouring pitches, and the fixed seed keeps the order
  // the same from run to run.
  std::shuffle(pitches.begin(), pitches.end(), std::mt19937(5));
  std::vector<testfx::SungSegment> segments;
  for (int m : pitches) {
    // A rest of 0.25 s is 11025 samples, which covers at least four whole frames wherever it
    // starts. Those gaps push the previous pitch out of the jump filter's last three entries;
    // without them the wide leaps of the shuffled order would be refused.
    segments.push_back({nan, 0.25});
    segments.push_back({static_cast<double>(m), 0.6});
  }
  const testfx::SungTrack sung = testfx::singSegments(segments);

  LiveAnalyzer analyzer;
  int voiced = 0, withinTwentyCents = 0, unvoiced = 0, unvoicedGaps = 0;
  for (std::size_t at = 0; at + kFrame <= sung.samples.size(); at += kFrame) {
    analyzer.analyseFrame(std::span<const float>(sung.samples.data() + at, kFrame));
    // Each analysed frame appends one entry, a pitch or a gap, so the last entry belongs to the
    // frame just passed in.
    const std::optional<double> got = analyzer.pitchHistory().back();
    bool anySung = false, allSung = true;
    for (int i = 0; i < kFrame; ++i) {
      const bool sungHere = !std::isnan(sung.midiAt[at + i]);
      anySung |= sungHere;
      allSung &= sungHere;
    }
    if (!anySung) {
      ++unvoiced;
      unvoicedGaps += got ? 0 : 1;
      continue;
    }
    if (!allSung) continue;  // a frame across an onset or an end has no single truth
    ++voiced;
    // The detector compares the first half of the frame with itself one period on.
    const double periodSamples = kRate / midiToHz(sung.midiAt[at]);
    // For MIDI 69 the period is about 100 samples, so the truth is averaged over the first 1124.
    // Even the lowest pitch, 40, needs only about 1559 of the 2048, so the span never leaves the
    // frame.
    const int span = kFrame / 2 + static_cast<int>(periodSamples);
    double truth = 0.0;
    for (int i = 0; i < span; ++i) truth += sung.midiAt[at + i];
    truth /= span;
    // A gap in a sung frame counts as a miss, so the 95 % below covers dropped frames as well as
    // wrong pitches.
    if (got && std::abs(*got - truth) * 100.0 <= 20.0) ++withinTwentyCents;
  }
  // Guards the ratio below: with few or no frames counted, it would pass without proving anything.
  ASSERT_GT(voiced, 300);
  EXPECT_GE(withinTwentyCents, 0.95 * voiced) << withinTwentyCents << " of " << voiced;
  ASSERT_GT(unvoiced, 40);
  EXPECT_EQ(unvoicedGaps, unvoiced);

  LiveAnalyzer noiseOnly;
  // An RMS of 0.2 is about twenty times the silence level, so these frames have to be refused for
  // lack of pitch and not for being quiet.
  feed(noiseOnly, whiteNoise(20 * kFrame, 0.2, 3));
  EXPECT_EQ(std::count(noiseOnly.pitchHistory().begin(), noiseOnly.pitchHistory().end(), std::nullopt), 20);
}

TEST(LiveAnalyzer, AcceptsOnlyConfidentPitchedResultsInsideTheVocalBand) {
  struct Row {
    PitchDetection detection;
    bool accepted;
  };
  // All three limits are exclusive: a probability of 0.65 fails and 0.651 passes, 60 Hz fails and
  // 60.5 passes, 1100 Hz fails and 1099 passes.
  const Row rows[] = {
      {{440.0, 0.9, true}, true},    {{440.0, 0.9, false}, false}, {{440.0, 0.65, true}, false},
      {{440.0, 0.651, true}, true},  {{60.0, 0.9, true}, false},   {{60.5, 0.9, true}, true},
      {{1100.0, 0.9, true}, false},  {{1099.0, 0.9, true}, true},  {{50.0, 0.99, true}, false},
      {{1200.0, 0.99, true}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.detection.frequencyHz << " Hz p=" << r.detection.probability
                                    << " pitched=" << r.detection.pitched);
    const std::optional<double> midi = acceptedMidi(r.detection);
    EXPECT_EQ(midi.has_value(), r.accepted);
    if (midi) EXPECT_NEAR(*midi, frequencyToMidi(r.detection.frequencyHz), 1e-12);
  }
  EXPECT_NEAR(frequencyToMidi(440.0), 69.0, 1e-12);
  EXPECT_NEAR(frequencyToMidi(880.0), 81.0, 1e-12);
}

TEST(LiveAnalyzer, JumpFilterComparesWithTheLatestValueAmongTheLastThree) {
  const std::optional<double> gap;
  struct Row {
    std::vector<std::optional<double>> history;
    double midi;
    bool passes;
  };
  // A leap of 14 semitones passes and one of 14.5 fails, upwards or downwards. A value two gaps
  // back still counts, but behind three gaps it has left the window and any pitch passes.
  const Row rows[] = {
      {{}, 75.5, true},
      {{60.0}, 74.0, true},
      {{60.0}, 74.5, false},
      {{60.0}, 45.5, false},
      {{60.0, gap, gap}, 75.5, false},
      {{60.0, gap, gap, gap}, 75.5, true},
      {{80.0, 60.0, gap}, 75.5, false},  // the latest value (60) decides, not the nearest
      {{60.0, 80.0}, 75.5, true},
      {{gap, gap, gap}, 30.0, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "midi " << r.midi << " after " << r.history.size() << " entries");
    EXPECT_EQ(passesJumpFilter(r.history, r.midi), r.passes);
  }
}

TEST(LiveAnalyzer, ConsumesWholeNonOverlappingFramesAndKeepsTheRest) {
  // The two chunks add up to 4096 samples, exactly two frames. The first leaves 3000 - 2048 = 952
  // buffered, and the 1096 that follow complete the second frame.
  const std::vector<float> tone = sineSamples(440.0, 3000 + 1096);
  LiveAnalyzer analyzer;
  int redraws = 0;
  // The callback runs once per finished frame; it counts its calls and returns true, which lets
  // the analysis go on.
  analyzer.processChunk(pcm16({tone.begin(), tone.begin() + 3000}), [&] { return ++redraws > 0; });
  EXPECT_EQ(analyzer.pitchHistory().size(), 1u);
  EXPECT_EQ(analyzer.bufferedSamples(), 952u);
  EXPECT_EQ(redraws, 1);
  analyzer.processChunk(pcm16({tone.begin() + 3000, tone.end()}), [&] { return ++redraws > 0; });
  EXPECT_EQ(analyzer.pitchHistory().size(), 2u);
  EXPECT_EQ(analyzer.bufferedSamples(), 0u);
  EXPECT_EQ(redraws, 2);

  // A sample split across two chunks is put back together.
  LiveAnalyzer split;
  const QByteArray bytes = pcm16(sineSamples(440.0, kFrame));
  // 1001 bytes are 500 samples and half of the next. Losing that odd byte would shift every later
  // sample by one byte and turn the tone into noise.
  split.processChunk(bytes.left(1001));
  split.processChunk(bytes.mid(1001));
  ASSERT_EQ(split.pitchHistory().size(), 1u);
  ASSERT_TRUE(split.pitchHistory()[0]);
  EXPECT_NEAR(*split.pitchHistory()[0], 69.0, 0.02);

  // A redraw that reports the view gone stops the rest of the chunk.
  LiveAnalyzer gone;
  gone.processChunk(pcm16(sineSamples(440.0, 3 * kFrame)), [] { return false; });
  // The frame analysed before the callback returned false stays in the history; the other two are
  // not analysed.
  EXPECT_EQ(gone.pitchHistory().size(), 1u);
}

TEST(LiveAnalyzer, PureTonesSilenceAndOutOfBandPitches) {
  struct Row {
    const char* name;
    std::vector<float> samples;
    std::optional<double> midi;  // none: a gap
  };
  // 50 Hz has a period of 882 samples, inside the 1024 lags searched, so it is the vocal band that
  // turns it into a gap. The RMS of a sine is its amplitude over the square root of 2, so the last
  // two rows put the level at 0.0099 and 0.0105, either side of the silence limit.
  const Row rows[] = {
      {"440 Hz", sineSamples(440.0, kFrame), 69.0},
      {"450 Hz", sineSamples(450.0, kFrame), frequencyToMidi(450.0)},
      {"50 Hz", sineSamples(50.0, kFrame), std::nullopt},
      {"1200 Hz", sineSamples(1200.0, kFrame), std::nullopt},
      {"just below the silence level", sineSamples(440.0, kFrame, 0.0099 * std::sqrt(2.0)), std::nullopt},
      {"just above the silence level", sineSamples(440.0, kFrame, 0.0105 * std::sqrt(2.0)), 69.0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh analyser for each row leaves the jump filter nothing to compare with, so one row
    // cannot affect the next.
    LiveAnalyzer analyzer;
    feed(analyzer, r.samples);
    ASSERT_EQ(analyzer.pitchHistory().size(), 1u);
    const std::optional<double> got = analyzer.pitchHistory()[0];
    ASSERT_EQ(got.has_value(), r.midi.has_value());
    if (got) EXPECT_NEAR(*got, *r.midi, 0.02);
  }
}

TEST(LiveAnalyzer, AJumpIsRejectedUntilThreeGapsHavePassed) {
  const std::vector<float> c4 = sineSamples(midiToHz(60.0), 4 * kFrame);
  const std::vector<float> high = sineSamples(midiToHz(75.5), kFrame);
  const std::vector<float> silence(3 * kFrame, 0.0f);
  LiveAnalyzer analyzer;
  feed(analyzer, c4);
  feed(analyzer, high);
  ASSERT_EQ(analyzer.pitchHistory().size(), 5u);
  EXPECT_NEAR(analyzer.pitchHistory()[3].value_or(0.0), 60.0, 0.02);
  // The refused pitch still takes its place in the history, as a gap.
  EXPECT_FALSE(analyzer.pitchHistory()[4]) << "a 15.5-semitone jump";
  // Three silent frames leave no value to compare with.
  LiveAnalyzer afterSilence;
  feed(afterSilence, c4);
  feed(afterSilence, silence);
  feed(afterSilence, high);
  ASSERT_EQ(afterSilence.pitchHistory().size(), 8u);
  ASSERT_TRUE(afterSilence.pitchHistory().back());
  EXPECT_NEAR(*afterSilence.pitchHistory().back(), 75.5, 0.02);
}

TEST(LiveAnalyzer, HistoryKeepsTheNewestHundredFiftyEntries) {
  LiveAnalyzer analyzer;
  // 140 silent and 20 voiced frames make 160 entries. The ten oldest, all gaps, fall out, which
  // leaves 130 gaps and the 20 pitches.
  feed(analyzer, std::vector<float>(140 * kFrame, 0.0f));
  feed(analyzer, sineSamples(440.0, 20 * kFrame));
  const auto& h = analyzer.pitchHistory();
  ASSERT_EQ(h.size(), 150u);
  EXPECT_EQ(std::count(h.begin(), h.end(), std::nullopt), 130);
  EXPECT_TRUE(h.back());
}
