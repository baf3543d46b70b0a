#include "dsp/pitch_tracker.h"

#include <algorithm>
#include <cmath>

#include "dsp/fft.h"

namespace tonvik::dsp {

double hzToMidi(double hz) { return 69.0 + 12.0 * std::log2(hz / 440.0); }
double midiToHz(double midi) { return 440.0 * std::pow(2.0, (midi - 69.0) / 12.0); }

std::vector<PitchFrame> trackPitch(const std::vector<float>& mono, int sampleRateHz, const PitchTrackerConfig& config) {
  std::vector<PitchFrame> frames;
  if (mono.empty() || sampleRateHz <= 0) return frames;
  const double sr = sampleRateHz;
  const int tauMin = std::max(2, static_cast<int>(std::floor(sr / config.maxFreqHz)));
  const int tauMax = std::max(tauMin + 2, static_cast<int>(std::ceil(sr / config.minFreqHz)));
  // The integration window spans at least one period of the lowest pitch and ~23 ms.
  const int window = std::max(tauMax, static_cast<int>(std::lround(0.023 * sr)));
  const int span = window + tauMax;
  const std::size_t fftSize = nextPowerOfTwo(static_cast<std::size_t>(span + 1));
  const Fft fft(fftSize);
  const int hop = std::max(1, static_cast<int>(std::lround(config.hopSec * sr)));
  const long long total = static_cast<long long>(mono.size());
  const long long frameCount = (total + hop - 1) / hop;
  const long long lead = span / 2;  // frame i is centred on sample i*hop

  // Prefix sums of squares over the signal padded with `lead` zeros before and `span` after.
  const long long padded = total + lead + span + 1;
  auto sampleAt = [&](long long n) -> float {
    const long long s = n - lead;
    return (s >= 0 && s < total) ? mono[static_cast<std::size_t>(s)] : 0.0f;
  };
  std::vector<double> energy(static_cast<std::size_t>(padded + 1), 0.0);
  for (long long n = 0; n < padded; ++n) {
    const double v = sampleAt(n);
    energy[static_cast<std::size_t>(n + 1)] = energy[static_cast<std::size_t>(n)] + v * v;
  }
  auto energyOf = [&](long long from, long long count) {
    return energy[static_cast<std::size_t>(from + count)] - energy[static_cast<std::size_t>(from)];
  };

  ComplexBuffer z(fftSize);
  ComplexBuffer product(fftSize);
  std::vector<double> diff(static_cast<std::size_t>(tauMax + 2));
  std::vector<double> cmnd(static_cast<std::size_t>(tauMax + 2));
  frames.reserve(static_cast<std::size_t>(frameCount));
  double loudestRms = 0.0;

  for (long long i = 0; i < frameCount; ++i) {
    PitchFrame frame;
    frame.timeSec = static_cast<double>(i * hop) / sr;
    const long long start = i * hop;  // in padded coordinates: centred on sample i*hop
    const double e0 = energyOf(start, window);
    frame.rms = std::sqrt(std::max(0.0, e0) / window);
    loudestRms = std::max(loudestRms, frame.rms);
    if (frame.rms < config.silenceFloorRms) {
      frames.push_back(frame);
      continue;
    }
    // Two real sequences packed in one complex FFT: a = first `window` samples, b = the whole span.
    for (std::size_t n = 0; n < fftSize; ++n) {
      const long long idx = start + static_cast<long long>(n);
      const float b = n < static_cast<std::size_t>(span) ? sampleAt(idx) : 0.0f;
      const float a = n < static_cast<std::size_t>(window) ? b : 0.0f;
      z[n] = Complex(a, b);
    }
    fft.forward(z.data());
    // corr(tau) = sum a[n] b[n+tau]  <->  conj(A) B
    ComplexBuffer& spec = z;
    for (std::size_t k = 0; k < fftSize; ++k) {
      const Complex zk = spec[k];
      const Complex zn = std::conj(spec[(fftSize - k) % fftSize]);
      const float ar = 0.5f * (zk.real() + zn.real()), ai = 0.5f * (zk.imag() + zn.imag());
      // B = (zk - zn) / (2i)
      const float dr = zk.real() - zn.real(), di = zk.imag() - zn.imag();
      const float br = 0.5f * di, bi = -0.5f * dr;
      // conj(A) * B
      product[k] = Complex(ar * br + ai * bi, ar * bi - ai * br);
    }
    fft.inverse(product.data());

    diff[0] = 0.0;
    cmnd[0] = 1.0;
    double running = 0.0;
    for (int tau = 1; tau <= tauMax; ++tau) {
      const double et = energyOf(start + tau, window);
      const double d =
          std::max(0.0, e0 + et - 2.0 * static_cast<double>(product[static_cast<std::size_t>(tau)].real()));
      diff[static_cast<std::size_t>(tau)] = d;
      running += d;
      cmnd[static_cast<std::size_t>(tau)] = running > 0.0 ? d * tau / running : 1.0;
    }
    int best = -1;
    for (int tau = tauMin; tau <= tauMax; ++tau) {
      if (cmnd[static_cast<std::size_t>(tau)] < config.yinThreshold) {
        while (tau + 1 <= tauMax && cmnd[static_cast<std::size_t>(tau + 1)] < cmnd[static_cast<std::size_t>(tau)])
          ++tau;
        best = tau;
        break;
      }
    }
    if (best < 0) {
      best = tauMin;
      for (int tau = tauMin; tau <= tauMax; ++tau)
        if (cmnd[static_cast<std::size_t>(tau)] < cmnd[static_cast<std::size_t>(best)]) best = tau;
    }
    double refined = best;
    if (best > tauMin && best < tauMax) {
      const double y0 = cmnd[static_cast<std::size_t>(best - 1)], y1 = cmnd[static_cast<std::size_t>(best)],
                   y2 = cmnd[static_cast<std::size_t>(best + 1)];
      const double denom = y0 - 2.0 * y1 + y2;
      if (std::abs(denom) > 1e-12) refined = best + std::clamp(0.5 * (y0 - y2) / denom, -1.0, 1.0);
    }
    frame.aperiodicity = cmnd[static_cast<std::size_t>(best)];
    frame.midi = hzToMidi(sr / refined);
    frame.voiced = frame.aperiodicity < config.voicedAperiodicity;
    frames.push_back(frame);
  }

  const double relativeFloor = loudestRms * std::pow(10.0, config.relativeFloorDb / 20.0);
  for (auto& f : frames)
    if (f.rms < relativeFloor) f.voiced = false;
  return frames;
}

}  // namespace tonvik::dsp
