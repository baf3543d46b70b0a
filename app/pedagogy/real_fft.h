#pragma once
// A real FFT of one power-of-two size for the pitch detector: the real
// transform of n samples through a complex radix-2 transform of n/2 points.
// Real and imaginary parts live in separate arrays so the compiler turns the
// butterflies into vector instructions; every table and buffer is made once.
#include <span>
#include <vector>

namespace tonvik::pedagogy {

class RealFft {
 public:
  explicit RealFft(int sizeSamples);  // a power of two, at least 8

  int size() const { return n_; }
  // Bins 0..n/2 of the transform of `in` (n samples): re and im of n/2 + 1 values each.
  void forward(std::span<const float> in, std::span<float> re, std::span<float> im);
  // The same for n/2 samples followed by n/2 zeros, without reading or
  // transforming the zeros.
  void forwardZeroPadded(std::span<const float> firstHalf, std::span<float> re, std::span<float> im);
  // The n real samples whose bins 0..n/2 are (re, im), times n (unnormalised).
  void inverse(std::span<const float> re, std::span<const float> im, std::span<float> out);

 private:
  // The stages after the first two over the work arrays, then the real bins.
  void finishForward(std::span<float> re, std::span<float> im);

  int n_;
  int half_;  // the complex transform's size
  std::vector<int> bitReversed_;
  std::vector<float> twiddleRe_, twiddleIm_;  // per stage of half-length h at [h, 2h)
  std::vector<float> splitRe_, splitIm_;      // e^{-2πik/n}, k < n/2
  std::vector<float> workRe_, workIm_;
  std::vector<float> packedRe_, packedIm_;  // the inverse's input before its bit-reversed placement
};

}  // namespace tonvik::pedagogy
