/*
 * Finds how far one take must move to line up with another, and where the two then agree. Each
 * take becomes a pitch track and three zero-mean curves on that track's frames. The normalised
 * cross-correlations of the curve pairs are summed into one score, whose peak gives the lag. The
 * lag is then applied to the raw tracks, not to the curves, for the frame-by-frame comparison. A
 * failed step or a raised stop flag ends the call with an error.
 */
#include "dsp/take_alignment.h"

#include <algorithm>
#include <cmath>

#include "dsp/fft.h"
#include "dsp/note_contour.h"
#include "dsp/onset_detector.h"
#include "dsp/stem_analysis.h"

namespace tonvik::dsp {

namespace {

// A feature curve less its mean, so the correlation measures shared shape and not shared level.
std::vector<double> centred(std::vector<double> x) {
  if (x.empty()) return x;
  double mean = 0.0;
  for (double v : x) mean += v;
  mean /= static_cast<double>(x.size());
  for (double& v : x) v -= mean;
  return x;
}

double energy(const std::vector<double>& x) {
  double sum = 0.0;
  for (double v : x) sum += v * v;
  return sum;
}

// Adds the correlation of a and b, scaled so a perfect match of the whole curves adds 1.
void addNormalisedCorrelation(std::vector<double>& into, const std::vector<double>& a, const std::vector<double>& b) {
  // A curve that never varies has zero energy once centred, as when every frame is voiced; it is
  // left out instead of dividing by zero.
  const double scale = std::sqrt(energy(a) * energy(b));
  if (scale <= 0.0) return;
  const std::vector<double> r = crossCorrelation(a, b);
  // The first curve pair that counts sizes the sum. Later ones have the same length, since a
  // take's three curves hold one value per pitch frame.
  if (into.empty()) into.assign(r.size(), 0.0);
  for (std::size_t i = 0; i < r.size() && i < into.size(); ++i) into[i] += r[i] / scale;
}

struct Curves {
  std::vector<double> voicing, pitch, onsets;
};

Curves curvesOf(const StemPitchTrack& track, const std::vector<float>& mono, int rate) {
  Curves c;
  double sum = 0.0;
  std::size_t voiced = 0;
  for (const auto& f : track.frames)
    if (f.voiced) {
      sum += f.midi;
      ++voiced;
    }
  // Unvoiced frames get 0 below, which stands for this mean, so gaps pull the pitch curve neither
  // up nor down.
  const double mean = voiced ? sum / static_cast<double>(voiced) : 0.0;
  for (const auto& f : track.frames) {
    c.voicing.push_back(f.voiced ? 1.0 : 0.0);
    // Semitones from the take's mean pitch, so a transposed take is not a match.
    c.pitch.push_back(f.voiced ? f.midi - mean : 0.0);
  }
  const OnsetNovelty novelty = onsetNovelty(mono, rate);
  // The onset curve on the pitch frames (both hops are 256 samples at 44.1 kHz).
  c.onsets.assign(track.frames.size(), 0.0);
  for (std::size_t i = 0; i < c.onsets.size(); ++i) {
    const auto j = static_cast<std::size_t>(std::lround(static_cast<double>(i) * track.hopSec / novelty.hopSec));
    if (j < novelty.value.size()) c.onsets[i] = novelty.value[j];
  }
  c.voicing = centred(std::move(c.voicing));
  c.pitch = centred(std::move(c.pitch));
  c.onsets = centred(std::move(c.onsets));
  return c;
}

// Turns per-frame agreement into time spans. A run goes on while the next agreeing frame is at
// most `bridged` frames after the last one, and it ends at its last agreeing frame, so a trailing
// gap is not counted. With bridgedGapSec 0.1 and a hop of 256/44100 s, bridged is 17: 16
// disagreeing frames in a row are bridged, 17 end the region.
std::vector<std::pair<double, double>> regionsOf(const std::vector<bool>& agree, double hopSec,
                                                 const TakeAlignmentConfig& config) {
  std::vector<std::pair<double, double>> regions;
  const auto bridged = static_cast<std::size_t>(std::lround(config.bridgedGapSec / hopSec));
  std::size_t i = 0;
  while (i < agree.size()) {
    if (!agree[i]) {
      ++i;
      continue;
    }
    std::size_t end = i + 1, lastAgree = i;
    while (end < agree.size() && end - lastAgree <= bridged) {
      if (agree[end]) lastAgree = end;
      ++end;
    }
    const double startSec = static_cast<double>(i) * hopSec;
    const double endSec = static_cast<double>(lastAgree + 1) * hopSec;
    if (endSec - startSec >= config.minRegionSec) regions.emplace_back(startSec, endSec);
    // The frames passed over after lastAgree all disagree, so restarting there keeps the regions
    // ordered and disjoint.
    i = lastAgree + 1;
  }
  return regions;
}

}  // namespace

server::Result<TakeAlignment> alignTakes(const std::vector<float>& monoA, const std::vector<float>& monoB,
                                         int sampleRateHz, const TakeAlignmentConfig& config,
                                         const AlignmentProgress& progress, const std::atomic<bool>* stop) {
  const auto report = [&](double fraction, const std::string& stage) {
    if (progress) progress(fraction, stage);
  };
  const auto stopped = [&] { return stop && stop->load(); };
  if (monoA.empty() || monoB.empty()) return server::Error{"a take holds no audio"};
  report(0.05, "Tracking the pitch of take A...");
  auto trackA = trackStemPitch(config.stemKey, monoA, sampleRateHz);
  if (!trackA) return trackA.error();
  if (stopped()) return server::Error{"cancelled"};
  report(0.35, "Tracking the pitch of take B...");
  auto trackB = trackStemPitch(config.stemKey, monoB, sampleRateHz);
  if (!trackB) return trackB.error();
  if (stopped()) return server::Error{"cancelled"};
  report(0.65, "Cross-correlating contours and onsets...");
  const double hop = trackA->hopSec;
  const Curves a = curvesOf(trackA.value(), monoA, sampleRateHz);
  const Curves b = curvesOf(trackB.value(), monoB, sampleRateHz);
  std::vector<double> score;
  addNormalisedCorrelation(score, a.voicing, b.voicing);
  addNormalisedCorrelation(score, a.pitch, b.pitch);
  addNormalisedCorrelation(score, a.onsets, b.onsets);
  if (score.empty()) return server::Error{"the takes could not be compared"};
  const auto best = static_cast<std::size_t>(std::max_element(score.begin(), score.end()) - score.begin());
  double peak = static_cast<double>(best);
  // A parabola through the peak and its neighbours gives the lag to a fraction of a frame. Scores
  // 0.5, 1.0, 0.8 have curvature -0.7 and move the peak by 0.5 * (0.5 - 0.8) / -0.7 = 0.21 frames,
  // towards the larger neighbour. A peak at either end lacks a neighbour and stays whole.
  if (best > 0 && best + 1 < score.size()) {
    const double l = score[best - 1], c = score[best], r = score[best + 1];
    const double curvature = l - 2.0 * c + r;
    if (curvature < 0.0) peak += 0.5 * (l - r) / curvature;
  }
  // score[k + nB - 1] pairs frame i of A with frame i - k of B: B runs k frames early, so it must play k frames later.
  const double lagFrames = peak - static_cast<double>(b.voicing.size() - 1);
  TakeAlignment out;
  out.offsetSec = lagFrames * hop;

  report(0.8, "Comparing the aligned contours...");
  const auto& framesA = trackA->frames;
  const auto& framesB = trackB->frames;
  // The tracks can only be compared on whole frames, while offsetSec keeps the fraction.
  const auto shift = static_cast<std::ptrdiff_t>(std::lround(lagFrames));
  std::vector<bool> identical(framesA.size(), false);
  std::size_t eitherVoiced = 0, sameNote = 0;
  for (std::size_t i = 0; i < framesA.size(); ++i) {
    const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(i) - shift;
    // A frame of A with no partner in B counts as unvoiced in B, so singing there lowers the
    // confidence; frames of B outside A are not visited.
    const bool inB = j >= 0 && j < static_cast<std::ptrdiff_t>(framesB.size());
    const bool voicedA = framesA[i].voiced;
    const bool voicedB = inB && framesB[static_cast<std::size_t>(j)].voiced;
    if (!voicedA && !voicedB) continue;
    ++eitherVoiced;
    if (!voicedA || !voicedB) continue;
    // 60.0 against 60.4 is 40 cents: with the defaults the same note, but not identical.
    const double cents = 100.0 * std::abs(framesA[i].midi - framesB[static_cast<std::size_t>(j)].midi);
    if (cents <= config.sameNoteCents) ++sameNote;
    identical[i] = cents <= config.identicalCents;
  }
  out.confidence = eitherVoiced ? static_cast<double>(sameNote) / static_cast<double>(eitherVoiced) : 0.0;
  out.regions = regionsOf(identical, hop, config);
  out.contourA = continuousPitchLine(trackA.value());
  out.contourBShifted = continuousPitchLine(trackB.value());
  for (auto& [t, midi] : out.contourBShifted) t += out.offsetSec;
  return out;
}

}  // namespace tonvik::dsp
