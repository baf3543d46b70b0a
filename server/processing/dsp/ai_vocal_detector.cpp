#include "dsp/ai_vocal_detector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>

#include "dsp/note_segmenter.h"
#include "dsp/stem_analysis.h"
#include "dsp/stem_catalog.h"

namespace tonvik::dsp {

namespace {

// A move this quick between two notes is beyond a voice's reach (10-90 % of the interval).
constexpr double kFastTransitionSec = 0.025;
// Held pitch this close to the grid counts as locked to it.
constexpr double kGridCents = 5.0;
// Frames on either side over which the pitch's speed and the envelope's change are compared.
constexpr std::ptrdiff_t kMotionSpanFrames = 3;
// Unvoiced frames (about 35 ms) inside a move between notes are bridged.
constexpr std::size_t kMaxBridgedFrames = 6;

std::string formatted(const char* format, double a, double b = 0.0, double c = 0.0) {
  char text[160];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

std::string noteName(double midi) {
  static const char* names[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  const long m = std::lround(midi);
  return std::string(names[((m % 12) + 12) % 12]) + std::to_string(m / 12 - 1);
}

// Frames [first, last) of a note's held part: without its attack (a quarter,
// up to 70 ms) and its release (15 %, up to 40 ms), voiced only.
struct HeldPart {
  std::size_t first = 0, last = 0;
  std::vector<std::size_t> voiced;
};

HeldPart heldPart(const std::vector<PitchFrame>& frames, double hopSec, const DetectedNote& note) {
  HeldPart held;
  std::tie(held.first, held.last) = heldFrames(frames.size(), hopSec, note.startSec, note.endSec);
  for (std::size_t i = held.first; i < held.last; ++i)
    if (frames[i].voiced) held.voiced.push_back(i);
  return held;
}

// The pitch with single-frame outliers removed (median of five voiced neighbours).
std::vector<double> steadiedPitch(const std::vector<PitchFrame>& frames) {
  std::vector<double> out(frames.size(), 0.0);
  std::vector<double> window;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (!frames[i].voiced) continue;
    window.clear();
    for (std::size_t j = i >= 2 ? i - 2 : 0; j <= i + 2 && j < frames.size(); ++j)
      if (frames[j].voiced) window.push_back(frames[j].midi);
    std::nth_element(window.begin(), window.begin() + static_cast<long>(window.size() / 2), window.end());
    out[i] = window[window.size() / 2];
  }
  return out;
}

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// The spread of a held note's pitch in cents, as a standard deviation would be for a voice's wavering, but from
// the median absolute deviation: a diphone synthesiser holds its pitch flat to a few cents and breaks that only
// at its joins and its linear glides into the next note, which a plain deviation would count as a voice's drift.
double robustDeviationCents(const std::vector<double>& pitch, const std::vector<std::size_t>& frames) {
  std::vector<double> values;
  values.reserve(frames.size());
  for (std::size_t i : frames) values.push_back(pitch[i]);
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  const double median = *middle;
  for (double& v : values) v = std::abs(v - median);
  std::nth_element(values.begin(), middle, values.end());
  constexpr double kMadToDeviation = 1.4826;  // for normally distributed wavering
  return 100.0 * kMadToDeviation * *middle;
}

struct Transitions {
  std::size_t count = 0;
  std::size_t doubtful = 0;  // moves left out as the tracker's doubt
  double feature = 0.5;
};

// How long each move between adjacent notes takes to cover 10 to 90 % of its interval.
// Only moves between two confident notes count (see notePitchConfidence).
Transitions measureTransitions(const std::vector<PitchFrame>& frames, const std::vector<double>& pitch, double hopSec,
                               const std::vector<DetectedNote>& notes, const std::vector<char>& confident,
                               std::vector<DetectorEvidence>& evidence) {
  std::vector<double> durations;
  std::size_t fast = 0, doubtful = 0;
  for (std::size_t n = 1; n < notes.size(); ++n) {
    const DetectedNote& a = notes[n - 1];
    const DetectedNote& b = notes[n];
    const double interval = b.midi - a.midi;
    if (b.startSec - a.endSec > 0.06 || std::abs(interval) < 0.75) continue;
    // A move by a partial's interval is how a tracker's misreading of one held note looks; a singer cannot make it
    // in an instant and a machine's jumps are of every interval, so nothing is lost by leaving such moves out.
    if (!confident[n - 1] || !confident[n] || partialIntervalSemis(std::abs(interval)) != 0.0) {
      ++doubtful;
      continue;
    }
    const auto frameAt = [&](double t) {
      return std::min(frames.size() - 1, static_cast<std::size_t>(std::max(0.0, std::round(t / hopSec))));
    };
    const std::size_t lo = frameAt(std::max((a.startSec + a.endSec) / 2.0, b.startSec - 0.15));
    const std::size_t hi = frameAt(std::min((b.startSec + b.endSec) / 2.0, b.startSec + 0.15));
    const auto share = [&](std::size_t i) { return (pitch[i] - a.midi) / interval; };
    std::vector<std::size_t> voiced;
    for (std::size_t i = lo; i <= hi; ++i)
      if (frames[i].voiced) voiced.push_back(i);
    // The half-way crossing nearest the boundary (a jump may leave a few frames
    // unvoiced, which then count as part of the move), then out to 10 % and 90 %.
    std::ptrdiff_t middle = -1;
    double nearest = 1e9;
    for (std::size_t k = 0; k + 1 < voiced.size(); ++k) {
      const std::size_t i = voiced[k], j = voiced[k + 1];
      if (j - i > kMaxBridgedFrames) continue;
      if (share(i) < 0.5 && share(j) >= 0.5 && std::abs(frames[i].timeSec - b.startSec) < nearest) {
        nearest = std::abs(frames[i].timeSec - b.startSec);
        middle = static_cast<std::ptrdiff_t>(k);
      }
    }
    if (middle < 0) continue;
    auto first = static_cast<std::size_t>(middle), last = first + 1;
    while (first > 0 && voiced[first] - voiced[first - 1] <= kMaxBridgedFrames && share(voiced[first]) > 0.1) --first;
    while (last + 1 < voiced.size() && voiced[last + 1] - voiced[last] <= kMaxBridgedFrames &&
           share(voiced[last]) < 0.9)
      ++last;
    if (share(voiced[first]) > 0.1 || share(voiced[last]) < 0.9) continue;  // the move was not heard whole
    const std::size_t start = voiced[first], end = voiced[last];
    const std::size_t crossing = voiced[static_cast<std::size_t>(middle)];
    const double duration = std::max(hopSec, static_cast<double>(end - start - 1) * hopSec);
    durations.push_back(duration);
    if (duration <= kFastTransitionSec) {
      ++fast;
      const double timeSec = frames[crossing].timeSec;
      evidence.push_back({timeSec, "pitch_slew", clamp01((0.05 - duration) / 0.04),
                          formatted("%.1f semitones in %.0f ms (%.0f semitones/s); a voice slides over 40-200 ms",
                                    std::abs(interval), duration * 1000.0, std::abs(interval) / duration)});
    }
  }
  Transitions out;
  out.count = durations.size();
  out.doubtful = doubtful;
  if (durations.empty()) return out;
  double mean = 0.0, squares = 0.0;
  for (double d : durations) mean += d;
  mean /= static_cast<double>(durations.size());
  for (double d : durations) squares += (d - mean) * (d - mean);
  const double variation = std::sqrt(squares / static_cast<double>(durations.size())) / mean;
  // Alike moves are a machine's habit; with fewer than three there is nothing to compare.
  const double regularity = durations.size() >= 3 ? clamp01(1.0 - variation / 0.6) : 0.5;
  out.feature = 0.75 * static_cast<double>(fast) / static_cast<double>(durations.size()) + 0.25 * regularity;
  return out;
}

double pearson(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  if (x.size() < 3) return 0.0;
  double mx = 0.0, my = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    mx += x[i];
    my += y[i];
  }
  mx /= n;
  my /= n;
  double sxy = 0.0, sxx = 0.0, syy = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) * (x[i] - mx);
    syy += (y[i] - my) * (y[i] - my);
  }
  return sxx > 0.0 && syy > 0.0 ? sxy / std::sqrt(sxx * syy) : 0.0;
}

DetectorFeatures neutralFeatures() {
  DetectorFeatures features;
  for (const char* name : kDetectorFeatureNames) features.values[name] = 0.5;
  return features;
}

}  // namespace

const DetectorWeights& defaultDetectorWeights() {
  static const DetectorWeights weights{{"pitch_slew", 4.0},
                                       {"grid_lock", 4.0},
                                       {"pitch_stillness", 3.0},
                                       {"formant_decoupling", 1.5},
                                       {kDetectorBiasName, 0.0}};
  return weights;
}

DetectorFeatures extractDetectorFeatures(const std::vector<float>& mono, int sampleRateHz, const std::string& stemKey) {
  DetectorFeatures features = neutralFeatures();
  const auto info = lookupStem(stemKey);
  if (!info || !info->hasPitchedNotes || mono.empty()) return features;
  auto tracked = trackStemPitch(stemKey, mono, sampleRateHz);
  if (!tracked) return features;
  const StemPitchTrack& track = tracked.value();
  const std::vector<PitchFrame>& frames = track.frames;
  const double hop = track.hopSec;
  const std::vector<DetectedNote> notes = segmentNotes(frames, hop, NoteSegmenterConfig{}, track.syllables);
  features.noteCount = notes.size();
  for (const auto& f : frames)
    if (f.voiced) features.voicedSec += hop;
  if (notes.empty()) return features;
  const std::vector<double> pitch = steadiedPitch(frames);

  std::vector<char> confident(notes.size());
  for (std::size_t n = 0; n < notes.size(); ++n) {
    confident[n] =
        notePitchConfidence(frames, hop, notes[n].startSec, notes[n].endSec, notes[n].midi) >= kConfidentPitch;
    features.confidentNoteCount += confident[n] ? 1 : 0;
  }
  const Transitions transitions = measureTransitions(frames, pitch, hop, notes, confident, features.evidence);
  features.transitionCount = transitions.count;
  features.doubtfulTransitionCount = transitions.doubtful;
  features.values["pitch_slew"] = transitions.feature;

  // The take's own tuning: the circular mean of every held frame's offset from its semitone.
  double sinSum = 0.0, cosSum = 0.0;
  std::vector<HeldPart> held;
  for (const auto& note : notes) {
    held.push_back(heldPart(frames, hop, note));
    for (std::size_t i : held.back().voiced) {
      const double angle = 2.0 * M_PI * (pitch[i] - std::round(pitch[i]));
      sinSum += std::sin(angle);
      cosSum += std::cos(angle);
    }
  }
  const double tuning = std::atan2(sinSum, cosSum) / (2.0 * M_PI);
  const auto gridCents = [&](double midi) {
    const double shifted = midi - tuning;
    return 100.0 * (shifted - std::round(shifted));
  };

  double lockedFrames = 0.0, heldFrames = 0.0;
  double stillnessSum = 0.0, stillnessWeight = 0.0;
  double decouplingSum = 0.0, decouplingWeight = 0.0;
  for (std::size_t n = 0; n < notes.size(); ++n) {
    const HeldPart& part = held[n];
    if (part.voiced.size() < 4) continue;
    const double lengthSec = static_cast<double>(part.voiced.size()) * hop;
    std::size_t locked = 0;
    double worst = 0.0;
    for (std::size_t i : part.voiced) {
      const double cents = gridCents(pitch[i]);
      if (std::abs(cents) <= kGridCents) ++locked;
      worst = std::max(worst, std::abs(cents));
    }
    const double deviationCents = robustDeviationCents(pitch, part.voiced);
    lockedFrames += static_cast<double>(locked);
    heldFrames += static_cast<double>(part.voiced.size());
    stillnessSum += lengthSec * clamp01(1.0 - deviationCents / 12.0);
    stillnessWeight += lengthSec;
    const double lockedShare = static_cast<double>(locked) / static_cast<double>(part.voiced.size());
    if (lengthSec >= 0.2 && lockedShare >= 0.9)
      features.evidence.push_back(
          {frames[part.voiced.front()].timeSec, "grid_lock", lockedShare,
           noteName(notes[n].midi - tuning) +
               formatted(" held %.2f s within %.1f cents of the grid, %.1f cents of deviation; a voice drifts and "
                         "wavers by 5-30 cents",
                         lengthSec, worst, deviationCents)});

    // Does the envelope move when, and only when, the pitch moves?
    std::vector<double> speed, envelope;
    for (std::size_t i : part.voiced) {
      const auto at = static_cast<std::ptrdiff_t>(i);
      if (at < kMotionSpanFrames || at + kMotionSpanFrames >= static_cast<std::ptrdiff_t>(frames.size())) continue;
      const auto before = static_cast<std::size_t>(at - kMotionSpanFrames);
      const auto after = static_cast<std::size_t>(at + kMotionSpanFrames);
      if (!frames[before].voiced || !frames[after].voiced || i >= track.syllables.shapeChangeDb.size()) continue;
      speed.push_back(100.0 * std::abs(pitch[after] - pitch[before]));
      envelope.push_back(track.syllables.shapeChangeDb[i]);
    }
    if (speed.size() < 8) continue;
    double meanSpeed = 0.0, meanEnvelope = 0.0;
    for (std::size_t k = 0; k < speed.size(); ++k) {
      meanSpeed += speed[k];
      meanEnvelope += envelope[k];
    }
    meanSpeed /= static_cast<double>(speed.size());
    meanEnvelope /= static_cast<double>(speed.size());
    double value = -1.0;
    std::string why;
    if (meanSpeed >= 8.0) {
      const double r = pearson(speed, envelope);
      value = clamp01(0.5 - r);
      why = formatted("envelope follows the pitch's motion with r = %.2f (a voice: clearly positive)", r);
    } else if (meanEnvelope >= 1.0) {
      value = clamp01((meanEnvelope - 1.0) / 3.0);
      why = formatted("envelope moves %.1f dB while the pitch holds still (%.1f cents per 35 ms)", meanEnvelope,
                      meanSpeed);
    }
    if (value < 0.0) continue;  // neither moved: no evidence either way
    decouplingSum += lengthSec * value;
    decouplingWeight += lengthSec;
    if (value >= 0.7)
      features.evidence.push_back({frames[part.voiced.front()].timeSec, "formant_decoupling", value, why});
  }
  if (heldFrames > 0.0) features.values["grid_lock"] = lockedFrames / heldFrames;
  if (stillnessWeight > 0.0) features.values["pitch_stillness"] = stillnessSum / stillnessWeight;
  if (decouplingWeight > 0.0) features.values["formant_decoupling"] = decouplingSum / decouplingWeight;
  std::sort(features.evidence.begin(), features.evidence.end(),
            [](const DetectorEvidence& a, const DetectorEvidence& b) { return a.timeSec < b.timeSec; });
  return features;
}

double scoreLogit(const DetectorFeatures& features, const DetectorWeights& weights) {
  const auto weightOf = [&](const std::string& name) {
    const auto it = weights.find(name);
    return it == weights.end() ? 0.0 : it->second;
  };
  double z = weightOf(kDetectorBiasName);
  for (const char* name : kDetectorFeatureNames) {
    const auto it = features.values.find(name);
    z += weightOf(name) * ((it == features.values.end() ? 0.5 : it->second) - 0.5);
  }
  return z;
}

double score(const DetectorFeatures& features, const DetectorWeights& weights) {
  return 100.0 / (1.0 + std::exp(-scoreLogit(features, weights)));
}

}  // namespace tonvik::dsp
