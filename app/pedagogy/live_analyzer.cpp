#include "pedagogy/live_analyzer.h"

#include <algorithm>
#include <cmath>

namespace tonvik::pedagogy {

namespace {

constexpr double kMinAcceptedHz = 60.0;
constexpr double kMaxAcceptedHz = 1100.0;
constexpr double kMinAcceptedProbability = 0.65;
constexpr double kMaxJumpSemitones = 14.0;
constexpr int kJumpLookbackEntries = 3;
constexpr int kFirstLag = 2;
constexpr int kLagBlock = 32;  // lags of the difference function computed at a time

// TarsosDSP's three-point refinement: at an end of the range the better of the
// two neighbours stands, elsewhere the vertex of the parabola through three lags.
double parabolicLag(std::span<const double> cmnd, int lag) {
  const int size = static_cast<int>(cmnd.size());
  const int x0 = lag < 1 ? lag : lag - 1;
  const int x2 = lag + 1 < size ? lag + 1 : lag;
  if (x0 == lag) return cmnd[lag] <= cmnd[x2] ? lag : x2;
  if (x2 == lag) return cmnd[lag] <= cmnd[x0] ? lag : x0;
  const double s0 = cmnd[x0], s1 = cmnd[lag], s2 = cmnd[x2];
  const double denominator = 2.0 * (2.0 * s1 - s2 - s0);
  if (denominator == 0.0) return lag;
  return lag + (s2 - s0) / denominator;
}

}  // namespace

PitchDetection yinDecision(std::span<const double> cmnd, int sampleRateHz, double threshold) {
  const int size = static_cast<int>(cmnd.size());
  for (int lag = kFirstLag; lag < size; ++lag) {
    if (cmnd[lag] >= threshold) continue;
    while (lag + 1 < size && cmnd[lag + 1] < cmnd[lag]) ++lag;
    PitchDetection result;
    result.probability = 1.0 - cmnd[lag];
    result.frequencyHz = sampleRateHz / parabolicLag(cmnd, lag);
    result.pitched = true;
    return result;
  }
  return {};
}

YinPitchDetector::YinPitchDetector(int sampleRateHz, int frameSizeSamples, double threshold)
    : sampleRateHz_(sampleRateHz),
      frameSizeSamples_(frameSizeSamples),
      lagCount_(frameSizeSamples / 2),
      threshold_(threshold),
      fft_(frameSizeSamples),
      correlation_(static_cast<std::size_t>(frameSizeSamples)),
      halfRe_(static_cast<std::size_t>(frameSizeSamples / 2 + 1)),
      halfIm_(halfRe_.size()),
      frameRe_(halfRe_.size()),
      frameIm_(halfRe_.size()),
      cmnd_(static_cast<std::size_t>(frameSizeSamples / 2)) {}

std::optional<PitchDetection> YinPitchDetector::detect(std::span<const float> frame) {
  if (static_cast<int>(frame.size()) < frameSizeSamples_) return std::nullopt;
  const int n = frameSizeSamples_;
  const int half = lagCount_;

  const float* x = frame.data();

  // Circular correlation of the zero-padded first half with the whole frame:
  // for lags below half the frame no term wraps, so it is the linear one.
  fft_.forwardZeroPadded(frame.first(static_cast<std::size_t>(half)), halfRe_, halfIm_);
  fft_.forward(frame.first(static_cast<std::size_t>(n)), frameRe_, frameIm_);
  for (std::size_t k = 0; k < halfRe_.size(); ++k) {
    const float ar = halfRe_[k], ai = halfIm_[k];
    const float br = frameRe_[k], bi = frameIm_[k];
    frameRe_[k] = ar * br + ai * bi;
    frameIm_[k] = ar * bi - ai * br;
  }
  fft_.inverse(frameRe_, frameIm_, correlation_);

  // d(τ) = Σ x[j]² + Σ x[j+τ]² − 2 Σ x[j]·x[j+τ], each over j < half; the
  // shifted energy slides along with τ. It and the cumulative mean are two
  // independent running sums, so they share one pass.
  double partial[4] = {0.0, 0.0, 0.0, 0.0};
  for (int j = 0; j < half; j += 4) {
    for (int lane = 0; lane < 4; ++lane) partial[lane] += static_cast<double>(x[j + lane]) * x[j + lane];
  }
  const double firstEnergy = (partial[0] + partial[1]) + (partial[2] + partial[3]);
  const double scale = 2.0 / n;
  double shiftedEnergy = firstEnergy;
  double runningSum = 0.0;
  double* cmnd = cmnd_.data();
  const float* correlation = correlation_.data();
  cmnd[0] = 1.0;
  int computed = 1;  // lags [0, computed) hold their value
  const auto extend = [&] {
    const int end = std::min(half, computed + kLagBlock);
    for (int lag = computed; lag < end; ++lag) {
      const double leaving = x[lag - 1], entering = x[lag - 1 + half];
      shiftedEnergy += entering * entering - leaving * leaving;
      const double d = std::max(firstEnergy + shiftedEnergy - scale * correlation[lag], 0.0);
      runningSum += d;
      // A silent frame has no difference at any lag: nothing there is periodic.
      cmnd[lag] = runningSum > 0.0 ? d * lag / runningSum : 1.0;
    }
    computed = end;
  };

  // The decision reads lags in order up to the first dip under the threshold,
  // down to its local minimum and one lag past it; later lags cannot change
  // it, so they are left uncomputed (most sung pitches decide in the first
  // quarter of the range).
  int lag = kFirstLag;
  while (true) {
    while (lag + 1 >= computed && computed < half) extend();
    if (lag >= half) break;
    if (cmnd[lag] < threshold_) {
      while (true) {
        while (lag + 2 >= computed && computed < half) extend();
        if (lag + 1 < half && cmnd[lag + 1] < cmnd[lag]) {
          ++lag;
        } else {
          break;
        }
      }
      break;
    }
    ++lag;
  }
  lagsComputed_ = computed;
  return yinDecision(normalisedDifference(), sampleRateHz_, threshold_);
}

double rmsLevel(std::span<const float> frame) {
  if (frame.empty()) return 0.0;
  double sum = 0.0;
  for (float x : frame) sum += static_cast<double>(x) * x;
  return std::sqrt(sum / static_cast<double>(frame.size()));
}

double frequencyToMidi(double frequencyHz) { return 12.0 * std::log2(frequencyHz / 440.0) + 69.0; }

std::optional<double> acceptedMidi(const PitchDetection& detection) {
  if (!detection.pitched || detection.probability <= kMinAcceptedProbability) return std::nullopt;
  if (!(detection.frequencyHz > kMinAcceptedHz && detection.frequencyHz < kMaxAcceptedHz)) return std::nullopt;
  return frequencyToMidi(detection.frequencyHz);
}

bool passesJumpFilter(const std::vector<std::optional<double>>& history, double midi) {
  const std::size_t lookback = std::min<std::size_t>(history.size(), kJumpLookbackEntries);
  for (std::size_t k = 0; k < lookback; ++k) {
    const std::optional<double>& entry = history[history.size() - 1 - k];
    if (entry) return std::abs(*entry - midi) <= kMaxJumpSemitones;
  }
  return true;
}

LiveAnalyzer::LiveAnalyzer() : pitchDetector_(kSampleRateHz, kFrameSizeSamples) {
  pitchHistory_.reserve(kMaxHistory + 1);
  sampleBuffer_.reserve(4 * kFrameSizeSamples);
}

void LiveAnalyzer::clear() {
  pitchHistory_.clear();
  sampleBuffer_.clear();
  bufferStart_ = 0;
  pendingByte_.reset();
}

void LiveAnalyzer::processChunk(const QByteArray& pcm16le, const std::function<bool()>& afterFrame) {
  // Drop what earlier chunks consumed before growing the buffer.
  if (bufferStart_ > 0) {
    sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + static_cast<std::ptrdiff_t>(bufferStart_));
    bufferStart_ = 0;
  }
  auto sampleOf = [](unsigned char lo, unsigned char hi) {
    return static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)))) / 32768.0f;
  };
  const auto* bytes = reinterpret_cast<const unsigned char*>(pcm16le.constData());
  std::size_t size = static_cast<std::size_t>(pcm16le.size());
  std::size_t at = 0;
  if (pendingByte_ && size > 0) {
    sampleBuffer_.push_back(sampleOf(static_cast<unsigned char>(*pendingByte_), bytes[0]));
    pendingByte_.reset();
    at = 1;
  }
  for (; at + 1 < size; at += 2) sampleBuffer_.push_back(sampleOf(bytes[at], bytes[at + 1]));
  if (at < size) pendingByte_ = static_cast<char>(bytes[at]);

  while (bufferedSamples() >= static_cast<std::size_t>(kFrameSizeSamples)) {
    analyseFrame(std::span<const float>(sampleBuffer_.data() + bufferStart_, kFrameSizeSamples));
    bufferStart_ += kFrameSizeSamples;
    if (afterFrame && !afterFrame()) return;
  }
}

void LiveAnalyzer::analyseFrame(std::span<const float> frame) {
  if (rmsLevel(frame) < kSilenceRmsLevel) {
    append(std::nullopt);
    return;
  }
  const std::optional<PitchDetection> detection = pitchDetector_.detect(frame);
  std::optional<double> midi = detection ? acceptedMidi(*detection) : std::nullopt;
  if (midi && !passesJumpFilter(pitchHistory_, *midi)) midi.reset();
  append(midi);
}

void LiveAnalyzer::append(std::optional<double> midi) {
  pitchHistory_.push_back(midi);
  if (pitchHistory_.size() > static_cast<std::size_t>(kMaxHistory)) pitchHistory_.erase(pitchHistory_.begin());
}

}  // namespace tonvik::pedagogy
