#pragma once
// In-place radix-2 complex FFT with precomputed per-stage twiddles. Plain
// float arithmetic on purpose: std::complex multiplication without
// -ffast-math goes through a slow NaN-checking helper.
#include <complex>
#include <cstddef>
#include <vector>

namespace tonvik::dsp {

using Complex = std::complex<float>;

class Fft {
public:
  explicit Fft(std::size_t size);  // size must be a power of two >= 2

  std::size_t size() const { return size_; }
  void forward(Complex* data) const;
  // Scaled by 1/size so that inverse(forward(x)) == x.
  void inverse(Complex* data) const;

private:
  void transform(Complex* data) const;
  std::size_t size_;
  std::vector<std::size_t> bitReverse_;
  std::vector<Complex> twiddles_;  // stage by stage, len/2 entries per stage
};

bool isPowerOfTwo(std::size_t n);
std::size_t nextPowerOfTwo(std::size_t n);

}  // namespace tonvik::dsp
