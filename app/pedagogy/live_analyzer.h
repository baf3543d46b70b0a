#pragma once
// The live coach's analysis: a YIN pitch detector for one 2048-sample frame,
// and the analyser that turns a stream of 16-bit microphone chunks into a
// pitch history (one entry per frame, a fractional MIDI pitch or a gap).
#include <QByteArray>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "pedagogy/real_fft.h"

namespace tonvik::pedagogy {

struct PitchDetection {
  double frequencyHz = -1.0;
  double probability = 0.0;
  bool pitched = false;
};

// YIN on one frame: difference function over half the frame, cumulative-mean
// normalisation, the first lag from 2 under the threshold followed down to its
// local minimum, parabolic refinement. The difference function goes through a
// real FFT (the correlation of the frame's first half with the whole frame)
// with the energies from running sums, so a frame costs a few FFTs instead of
// a million multiplications; every buffer is allocated here, none per frame.
class YinPitchDetector {
 public:
  static constexpr double kDefaultThreshold = 0.2;

  // The frame size is a power of two.
  YinPitchDetector(int sampleRateHz, int frameSizeSamples, double threshold = kDefaultThreshold);
  YinPitchDetector(const YinPitchDetector&) = delete;
  YinPitchDetector& operator=(const YinPitchDetector&) = delete;

  // None when the frame is shorter than the frame size; only the first
  // frameSizeSamples samples are read.
  std::optional<PitchDetection> detect(std::span<const float> frame);

  int frameSizeSamples() const { return frameSizeSamples_; }
  // The cumulative-mean-normalised difference of the last detect(), one value
  // per lag from 0, over the lags its decision read: up to the chosen minimum
  // and at least one past it, or every lag when no pitch was found.
  std::span<const double> normalisedDifference() const {
    return std::span<const double>(cmnd_).first(static_cast<std::size_t>(lagsComputed_));
  }

 private:
  int sampleRateHz_;
  int frameSizeSamples_;
  int lagCount_;  // half the frame
  double threshold_;
  RealFft fft_;
  std::vector<float> correlation_;                          // inverse transform: Σ x[j]·x[j+τ] × frame size
  std::vector<float> halfRe_, halfIm_, frameRe_, frameIm_;  // spectra, frameSize/2 + 1 bins each
  std::vector<double> cmnd_;
  int lagsComputed_ = 0;
};

// The YIN decision over a ready normalised difference function: threshold
// walk, local minimum, parabolic refinement and frequency.
PitchDetection yinDecision(std::span<const double> cmnd, int sampleRateHz, double threshold);

// The frame's root-mean-square level.
double rmsLevel(std::span<const float> frame);

// 12 × log2(f / 440) + 69.
double frequencyToMidi(double frequencyHz);

// The pitch a detection stands for when it is pitched, more than 0.65 likely
// and inside (60 Hz, 1100 Hz); none otherwise.
std::optional<double> acceptedMidi(const PitchDetection& detection);

// Whether `midi` may follow the history: the latest value among the last three
// entries is within 14 semitones of it, or none of the three has a value.
bool passesJumpFilter(const std::vector<std::optional<double>>& history, double midi);

// Chunks of little-endian 16-bit samples in, whole non-overlapping frames out:
// each frame below the silence level, or whose detection is not accepted or
// jumps too far, adds a gap; any other adds its MIDI pitch. The history keeps
// the newest maxHistory entries.
class LiveAnalyzer {
 public:
  static constexpr int kSampleRateHz = 44100;
  static constexpr int kFrameSizeSamples = 2048;
  static constexpr int kMaxHistory = 150;
  static constexpr double kSilenceRmsLevel = 0.01;

  LiveAnalyzer();

  // Analyses every whole frame the chunk completes. After each frame
  // `afterFrame` runs (the redraw); when it answers false the rest of the
  // chunk is dropped (the view has gone).
  void processChunk(const QByteArray& pcm16le, const std::function<bool()>& afterFrame = {});
  // One frame of exactly kFrameSizeSamples samples.
  void analyseFrame(std::span<const float> frame);

  const std::vector<std::optional<double>>& pitchHistory() const { return pitchHistory_; }
  std::size_t bufferedSamples() const { return sampleBuffer_.size() - bufferStart_; }
  void clear();

 private:
  void append(std::optional<double> midi);

  YinPitchDetector pitchDetector_;
  std::vector<std::optional<double>> pitchHistory_;
  std::vector<float> sampleBuffer_;  // samples not yet analysed start at bufferStart_
  std::size_t bufferStart_ = 0;
  std::optional<char> pendingByte_;  // the low byte of a sample split between chunks
};

}  // namespace tonvik::pedagogy
