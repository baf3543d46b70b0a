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
  packedRe_.resize(static_cast<std::size_t>(half_));
  packedIm_.resize(static_cast<std::size_t>(half_));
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

// Stages h and 2h at once over the quarters a, b, c, d of a 4h group: first
// (a, b) and (c, d) with W₂ₕʲ, then (a, c) with W₄ₕʲ and (b, d) with W₄ₕʲ⁺ʰ = −i·W₄ₕʲ.
inline __attribute__((always_inline)) void radix4Butterflies(
    float* __restrict ar, float* __restrict ai, float* __restrict br, float* __restrict bi, float* __restrict cr,
    float* __restrict ci, float* __restrict dr, float* __restrict di, const float* __restrict w1r,
    const float* __restrict w1i, const float* __restrict w2r, const float* __restrict w2i, int h) {
  for (int j = 0; j < h; ++j) {
    const float t1r = br[j] * w1r[j] - bi[j] * w1i[j];
    const float t1i = br[j] * w1i[j] + bi[j] * w1r[j];
    const float t3r = dr[j] * w1r[j] - di[j] * w1i[j];
    const float t3i = dr[j] * w1i[j] + di[j] * w1r[j];
    const float pr = ar[j] + t1r, pi = ai[j] + t1i;  // a + W·b
    const float qr = ar[j] - t1r, qi = ai[j] - t1i;  // a − W·b
    const float sr = cr[j] + t3r, si = ci[j] + t3i;  // c + W·d
    const float ur = cr[j] - t3r, ui = ci[j] - t3i;  // c − W·d
    const float vr = sr * w2r[j] - si * w2i[j];
    const float vi = sr * w2i[j] + si * w2r[j];
    const float xr = ur * w2r[j] - ui * w2i[j];
    const float xi = ur * w2i[j] + ui * w2r[j];
    ar[j] = pr + vr;
    ai[j] = pi + vi;
    cr[j] = pr - vr;
    ci[j] = pi - vi;
    // −i·x = (xi, −xr)
    br[j] = qr + xi;
    bi[j] = qi - xr;
    dr[j] = qr - xi;
    di[j] = qi + xr;
  }
}

}  // namespace

// Radix-2 decimation in time over data already in bit-reversed order, two
// stages per pass over the data (a radix-2² step) so each value is loaded and
// stored half as often; the butterflies run over contiguous quarters, which
// the compiler vectorises.
namespace {

// The first two stages on the packed input gathered in bit-reversed order:
// 4-point transforms, whose twiddles are 1 and −i. `load(j, r, i)` reads the
// packed input's value j; gathering here saves a pass of its own.
template <class Load>
inline __attribute__((always_inline)) void firstStages(float* re, float* im, int m, const int* bitReversed, Load load) {
  for (int g = 0; g < m; g += 4) {
    float v0r, v0i, v1r, v1i, v2r, v2i, v3r, v3i;
    load(bitReversed[g], v0r, v0i);
    load(bitReversed[g + 1], v1r, v1i);
    load(bitReversed[g + 2], v2r, v2i);
    load(bitReversed[g + 3], v3r, v3i);
    const float a0r = v0r + v1r, a0i = v0i + v1i;
    const float a1r = v0r - v1r, a1i = v0i - v1i;
    const float a2r = v2r + v3r, a2i = v2i + v3i;
    const float a3r = v2r - v3r, a3i = v2i - v3i;
    re[g] = a0r + a2r;
    im[g] = a0i + a2i;
    re[g + 2] = a0r - a2r;
    im[g + 2] = a0i - a2i;
    re[g + 1] = a1r + a3i;
    im[g + 1] = a1i - a3r;
    re[g + 3] = a1r - a3i;
    im[g + 3] = a1i + a3r;
  }
}

// The stages from half-length 4 on. Built for AVX2 as well; the loader picks
// what the processor has.
__attribute__((target_clones("avx2", "default"))) void laterStages(float* re, float* im, int m, const float* twiddleRe,
                                                                   const float* twiddleIm) {
  int h = 4;
  for (; 4 * h <= m; h *= 4) {
    const float* __restrict w1r = twiddleRe + h;
    const float* __restrict w1i = twiddleIm + h;
    const float* __restrict w2r = twiddleRe + 2 * h;
    const float* __restrict w2i = twiddleIm + 2 * h;
    for (int g = 0; g < m; g += 4 * h) {
      radix4Butterflies(re + g, im + g, re + g + h, im + g + h, re + g + 2 * h, im + g + 2 * h, re + g + 3 * h,
                        im + g + 3 * h, w1r, w1i, w2r, w2i, h);
    }
  }
  // An odd number of stages leaves one plain radix-2 stage.
  if (h < m) {
    butterflies(re, im, re + h, im + h, twiddleRe + h, twiddleIm + h, h);
  }
}

// X[k] = E + e^{−2πik/n}·O for k in 1..m−1, from the packed transform z.
__attribute__((target_clones("avx2", "default"))) void untangle(const float* __restrict zr, const float* __restrict zi,
                                                                const float* __restrict wr, const float* __restrict wi,
                                                                float* __restrict re, float* __restrict im, int m) {
  for (int k = 1; k < m; ++k) {
    const float ar = zr[k], ai = zi[k], cr = zr[m - k], ci = -zi[m - k];
    const float er = 0.5f * (ar + cr), ei = 0.5f * (ai + ci);
    const float or_ = 0.5f * (ai - ci), oi = -0.5f * (ar - cr);
    re[k] = er + or_ * wr[k] - oi * wi[k];
    im[k] = ei + or_ * wi[k] + oi * wr[k];
  }
}

// conj Z[k] for k in 0..m−1 from the bins X[0..m] of a real signal: the
// packed transform the inverse runs forward.
__attribute__((target_clones("avx2", "default"))) void retangle(const float* __restrict xr, const float* __restrict xi,
                                                                const float* __restrict wr, const float* __restrict wi,
                                                                float* __restrict zr, float* __restrict zi, int m) {
  for (int k = 0; k < m; ++k) {
    const float cr = xr[m - k], ci = -xi[m - k];
    const float sr = xr[k] + cr, si = xi[k] + ci;
    const float dr = xr[k] - cr, di = xi[k] - ci;
    const float or_ = dr * wr[k] + di * wi[k], oi = di * wr[k] - dr * wi[k];  // × conj w
    zr[k] = sr - oi;
    zi[k] = -(si + or_);
  }
}

}  // namespace

void RealFft::finishForward(std::span<float> re, std::span<float> im) {
  const int m = half_;
  const float* zr = workRe_.data();
  const float* zi = workIm_.data();
  laterStages(workRe_.data(), workIm_.data(), m, twiddleRe_.data(), twiddleIm_.data());
  // Untangle: E = (Z[k] + conj Z[m−k]) / 2 is the even samples' spectrum,
  // O = (Z[k] − conj Z[m−k]) / 2i the odd ones'; X[k] = E + e^{−2πik/n}·O.
  re[0] = zr[0] + zi[0];
  im[0] = 0.0f;
  re[static_cast<std::size_t>(m)] = zr[0] - zi[0];
  im[static_cast<std::size_t>(m)] = 0.0f;
  untangle(zr, zi, splitRe_.data(), splitIm_.data(), re.data(), im.data(), m);
}

void RealFft::forward(std::span<const float> in, std::span<float> re, std::span<float> im) {
  // Even samples as the real part, odd ones as the imaginary part.
  const float* samples = in.data();
  firstStages(workRe_.data(), workIm_.data(), half_, bitReversed_.data(), [samples](int j, float& r, float& i) {
    r = samples[2 * j];
    i = samples[2 * j + 1];
  });
  finishForward(re, im);
}

void RealFft::forwardZeroPadded(std::span<const float> firstHalf, std::span<float> re, std::span<float> im) {
  // Packed values from m/2 on are zero, and bit reversal puts exactly those
  // at the odd positions: each 4-point transform has two zero inputs.
  const int m = half_;
  const float* samples = firstHalf.data();
  const int* bitReversed = bitReversed_.data();
  float* zr = workRe_.data();
  float* zi = workIm_.data();
  for (int g = 0; g < m; g += 4) {
    const int j0 = bitReversed[g], j2 = bitReversed[g + 2];
    const float v0r = samples[2 * j0], v0i = samples[2 * j0 + 1];
    const float v2r = samples[2 * j2], v2i = samples[2 * j2 + 1];
    zr[g] = v0r + v2r;
    zi[g] = v0i + v2i;
    zr[g + 2] = v0r - v2r;
    zi[g + 2] = v0i - v2i;
    zr[g + 1] = v0r + v2i;
    zi[g + 1] = v0i - v2r;
    zr[g + 3] = v0r - v2i;
    zi[g + 3] = v0i + v2r;
  }
  finishForward(re, im);
}

void RealFft::inverse(std::span<const float> re, std::span<const float> im, std::span<float> out) {
  const int m = half_;
  float* zr = workRe_.data();
  float* zi = workIm_.data();
  // Z[k] = 2E + 2iO with 2E = X[k] + conj X[m−k] and 2O = (X[k] − conj X[m−k])·e^{+2πik/n};
  // the inverse runs as a forward transform of conj Z, conjugated after.
  retangle(re.data(), im.data(), splitRe_.data(), splitIm_.data(), packedRe_.data(), packedIm_.data(), m);
  const float* packedRe = packedRe_.data();
  const float* packedIm = packedIm_.data();
  firstStages(zr, zi, m, bitReversed_.data(), [packedRe, packedIm](int j, float& r, float& i) {
    r = packedRe[j];
    i = packedIm[j];
  });
  laterStages(zr, zi, m, twiddleRe_.data(), twiddleIm_.data());
  for (int j = 0; j < m; ++j) {
    out[static_cast<std::size_t>(2 * j)] = zr[j];
    out[static_cast<std::size_t>(2 * j + 1)] = -zi[j];
  }
}

}  // namespace tonvik::pedagogy
