#include "dsp/fft.h"

#include <cmath>
#include <stdexcept>

namespace tonvik::dsp {

bool isPowerOfTwo(std::size_t n) { return n >= 1 && (n & (n - 1)) == 0; }

std::size_t nextPowerOfTwo(std::size_t n) {
  std::size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

Fft::Fft(std::size_t size) : size_(size) {
  if (size < 2 || !isPowerOfTwo(size)) throw std::invalid_argument("FFT size must be a power of two");
  int bits = 0;
  while ((std::size_t{1} << bits) < size) ++bits;
  bitReverse_.resize(size);
  for (std::size_t i = 0; i < size; ++i) {
    std::size_t r = 0;
    for (int b = 0; b < bits; ++b)
      if (i & (std::size_t{1} << b)) r |= std::size_t{1} << (bits - 1 - b);
    bitReverse_[i] = r;
  }
  for (std::size_t len = 2; len <= size; len <<= 1) {
    for (std::size_t j = 0; j < len / 2; ++j) {
      const double angle = -2.0 * M_PI * static_cast<double>(j) / static_cast<double>(len);
      twiddles_.emplace_back(static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)));
    }
  }
}

void Fft::transform(Complex* data) const {
  for (std::size_t i = 0; i < size_; ++i) {
    const std::size_t r = bitReverse_[i];
    if (r > i) std::swap(data[i], data[r]);
  }
  float* d = reinterpret_cast<float*>(data);
  const Complex* stageTw = twiddles_.data();
  for (std::size_t len = 2; len <= size_; len <<= 1) {
    const std::size_t half = len / 2;
    const float* tw = reinterpret_cast<const float*>(stageTw);
    for (std::size_t start = 0; start < size_; start += len) {
      float* a = d + 2 * start;
      float* b = d + 2 * (start + half);
      for (std::size_t j = 0; j < half; ++j) {
        const float wr = tw[2 * j], wi = tw[2 * j + 1];
        const float br = b[2 * j], bi = b[2 * j + 1];
        const float vr = br * wr - bi * wi;
        const float vi = br * wi + bi * wr;
        const float ar = a[2 * j], ai = a[2 * j + 1];
        a[2 * j] = ar + vr;
        a[2 * j + 1] = ai + vi;
        b[2 * j] = ar - vr;
        b[2 * j + 1] = ai - vi;
      }
    }
    stageTw += half;
  }
}

void Fft::forward(Complex* data) const { transform(data); }

void Fft::inverse(Complex* data) const {
  for (std::size_t i = 0; i < size_; ++i) data[i] = std::conj(data[i]);
  transform(data);
  const float scale = 1.0f / static_cast<float>(size_);
  for (std::size_t i = 0; i < size_; ++i) data[i] = std::conj(data[i]) * scale;
}

}  // namespace tonvik::dsp
