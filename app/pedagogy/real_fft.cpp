#include "pedagogy/real_fft.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace tonvik::pedagogy {

RealFft::RealFft(int sizeSamples) : n_(sizeSamples), half_(sizeSamples / 2) {
  if (sizeSamples < 8 || (sizeSamples & (sizeSamples - 1)) != 0)
    throw std::invalid_argument("the real FFT's size must be a power of two of at least 8");
  int bits = 0;
  while ((1 << bits) < half_) ++bits;
  bitReversed_.resize(static_cast<std::size_t>(half_));
  for (int i = 0; i < half_; ++i) {
    int r = 0;
    for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
    bitReversed_[static_cast<std::size_t>(i)] = r;
  }
  twiddleRe_.assign(static_cast<std::size_t>(half_), 0.0f);
  twiddleIm_.assign(static_cast<std::size_t>(half_), 0.0f);
  for (int h = 1; h < half_; h *= 2) {
    for (int j = 0; j < h; ++j) {
      const double angle = -std::numbers::pi * j / h;
      twiddleRe_[static_cast<std::size_t>(h + j)] = static_cast<float>(std::cos(angle));
      twiddleIm_[static_cast<std::size_t>(h + j)] = static_cast<float>(std::sin(angle));
    }
  }
  splitRe_.resize(static_cast<std::size_t>(half_));
  splitIm_.resize(static_cast<std::size_t>(half_));
  for (int k = 0; k < half_; ++k) {
    const double angle = -2.0 * std::numbers::pi * k / n_;
    splitRe_[static_cast<std::size_t>(k)] = static_cast<float>(std::cos(angle));
    splitIm_[static_cast<std::size_t>(k)] = static_cast<float>(std::sin(angle));
  }
  workRe_.resize(static_cast<std::size_t>(half_));
  workIm_.resize(static_cast<std::size_t>(half_));
}

namespace {

// One run of h butterflies: (a, b) → (a + w·b, a − w·b) over the halves a and b.
inline __attribute__((always_inline)) void butterflies(float* __restrict r0, float* __restrict i0, float* __restrict r1,
                                                       float* __restrict i1, const float* __restrict wr,
                                                       const float* __restrict wi, int h) {
  for (int j = 0; j < h; ++j) {
    const float tr = r1[j] * wr[j] - i1[j] * wi[j];
    const float ti = r1[j] * wi[j] + i1[j] * wr[j];
    const float ur = r0[j], ui = i0[j];
    r0[j] = ur + tr;
    i0[j] = ui + ti;
    r1[j] = ur - tr;
    i1[j] = ui - ti;
  }
}

}  // namespace

// Radix-2 decimation in time over data already in bit-reversed order. The
// first stage needs no multiplication; every later one runs its butterflies
// over contiguous halves, which the compiler vectorises.
namespace {

// Built for AVX2 as well; the loader picks what the processor has.
__attribute__((target_clones("avx2", "default"))) void radix2Transform(float* re, float* im, int m,
                                                                       const float* twiddleRe, const float* twiddleIm) {
  // The first two stages together: 4-point transforms, whose twiddles are 1 and −i.
  for (int g = 0; g < m; g += 4) {
    const float a0r = re[g] + re[g + 1], a0i = im[g] + im[g + 1];
    const float a1r = re[g] - re[g + 1], a1i = im[g] - im[g + 1];
    const float a2r = re[g + 2] + re[g + 3], a2i = im[g + 2] + im[g + 3];
    const float a3r = re[g + 2] - re[g + 3], a3i = im[g + 2] - im[g + 3];
    re[g] = a0r + a2r;
    im[g] = a0i + a2i;
    re[g + 2] = a0r - a2r;
    im[g + 2] = a0i - a2i;
    re[g + 1] = a1r + a3i;
    im[g + 1] = a1i - a3r;
    re[g + 3] = a1r - a3i;
    im[g + 3] = a1i + a3r;
  }
  for (int h = 4; h < m; h *= 2) {
    for (int g = 0; g < m; g += 2 * h) {
      butterflies(re + g, im + g, re + g + h, im + g + h, twiddleRe + h, twiddleIm + h, h);
    }
  }
}

}  // namespace

void RealFft::complexForward(float* re, float* im) const {
  radix2Transform(re, im, half_, twiddleRe_.data(), twiddleIm_.data());
}

void RealFft::forward(std::span<const float> in, std::span<float> re, std::span<float> im) {
  const int m = half_;
  float* zr = workRe_.data();
  float* zi = workIm_.data();
  // Even samples as the real part, odd ones as the imaginary part.
  for (int j = 0; j < m; ++j) {
    const auto at = static_cast<std::size_t>(bitReversed_[static_cast<std::size_t>(j)]);
    zr[at] = in[static_cast<std::size_t>(2 * j)];
    zi[at] = in[static_cast<std::size_t>(2 * j + 1)];
  }
  complexForward(zr, zi);
  // Untangle: E = (Z[k] + conj Z[m−k]) / 2 is the even samples' spectrum,
  // O = (Z[k] − conj Z[m−k]) / 2i the odd ones'; X[k] = E + e^{−2πik/n}·O.
  re[0] = zr[0] + zi[0];
  im[0] = 0.0f;
  re[static_cast<std::size_t>(m)] = zr[0] - zi[0];
  im[static_cast<std::size_t>(m)] = 0.0f;
  for (int k = 1; k < m; ++k) {
    const float ar = zr[k], ai = zi[k], cr = zr[m - k], ci = -zi[m - k];
    const float er = 0.5f * (ar + cr), ei = 0.5f * (ai + ci);
    const float or_ = 0.5f * (ai - ci), oi = -0.5f * (ar - cr);
    const float wr = splitRe_[static_cast<std::size_t>(k)], wi = splitIm_[static_cast<std::size_t>(k)];
    re[static_cast<std::size_t>(k)] = er + or_ * wr - oi * wi;
    im[static_cast<std::size_t>(k)] = ei + or_ * wi + oi * wr;
  }
}

void RealFft::inverse(std::span<const float> re, std::span<const float> im, std::span<float> out) {
  const int m = half_;
  float* zr = workRe_.data();
  float* zi = workIm_.data();
  // Z[k] = 2E + 2iO with 2E = X[k] + conj X[m−k] and 2O = (X[k] − conj X[m−k])·e^{+2πik/n};
  // the inverse runs as a forward transform of conj Z, conjugated after.
  for (int k = 0; k < m; ++k) {
    const float xr = re[static_cast<std::size_t>(k)], xi = im[static_cast<std::size_t>(k)];
    const float cr = re[static_cast<std::size_t>(m - k)], ci = -im[static_cast<std::size_t>(m - k)];
    const float sr = xr + cr, si = xi + ci;
    const float dr = xr - cr, di = xi - ci;
    const float wr = splitRe_[static_cast<std::size_t>(k)], wi = -splitIm_[static_cast<std::size_t>(k)];
    const float or_ = dr * wr - di * wi, oi = dr * wi + di * wr;
    const auto at = static_cast<std::size_t>(bitReversed_[static_cast<std::size_t>(k)]);
    zr[at] = sr - oi;
    zi[at] = -(si + or_);
  }
  complexForward(zr, zi);
  for (int j = 0; j < m; ++j) {
    out[static_cast<std::size_t>(2 * j)] = zr[j];
    out[static_cast<std::size_t>(2 * j + 1)] = -zi[j];
  }
}

}  // namespace tonvik::pedagogy
