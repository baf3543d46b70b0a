/*
 * Runs power-of-two complex transforms in place through FFTW and builds a linear cross-correlation
 * on top of them. The constructor makes a forward and an inverse plan for aligned and for
 * unaligned memory, and each transform picks the plan that fits the pointer it is given. One
 * process-wide mutex guards the making and destroying of plans, while executing them takes no
 * lock.
 */
#include "dsp/fft.h"

#include <fftw3.h>

#include <mutex>
#include <stdexcept>

namespace tonvik::dsp {

namespace {
// FFTW's planner is not thread-safe; executing a finished plan is.
std::mutex& plannerMutex() {
  static std::mutex mutex;
  return mutex;
}
}  // namespace

void* fftAlignedAlloc(std::size_t bytes) { return fftwf_malloc(bytes); }
void fftAlignedFree(void* p) { fftwf_free(p); }

// Clearing the lowest set bit leaves zero for a power of two: 8 & 7 is 0, 6 & 5 is 4. The first
// test keeps out 0, which the second alone would accept.
bool isPowerOfTwo(std::size_t n) { return n >= 1 && (n & (n - 1)) == 0; }

std::size_t nextPowerOfTwo(std::size_t n) {
  std::size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

Fft::Fft(std::size_t size) : size_(size) {
  if (size < 2 || !isPowerOfTwo(size)) throw std::invalid_argument("FFT size must be a power of two");
  std::lock_guard lock(plannerMutex());
  auto* scratch = fftwf_alloc_complex(size);
  // Estimated plans cost microseconds to make. The unaligned pair serves callers' plain vectors.
  for (int unaligned = 0; unaligned < 2; ++unaligned) {
    // FFTW_ESTIMATE plans without touching the arrays, so the scratch memory needs no contents,
    // and it can go before the plans are run on other arrays.
    const unsigned flags = FFTW_ESTIMATE | (unaligned ? FFTW_UNALIGNED : 0u);
    forwardPlans_[unaligned] = fftwf_plan_dft_1d(static_cast<int>(size), scratch, scratch, FFTW_FORWARD, flags);
    inversePlans_[unaligned] = fftwf_plan_dft_1d(static_cast<int>(size), scratch, scratch, FFTW_BACKWARD, flags);
  }
  fftwf_free(scratch);
  for (int i = 0; i < 2; ++i)
    if (!forwardPlans_[i] || !inversePlans_[i]) throw std::runtime_error("FFT planning failed");
}

Fft::~Fft() {
  std::lock_guard lock(plannerMutex());
  for (int i = 0; i < 2; ++i) {
    fftwf_destroy_plan(static_cast<fftwf_plan>(forwardPlans_[i]));
    fftwf_destroy_plan(static_cast<fftwf_plan>(inversePlans_[i]));
  }
}

void Fft::run(void* const* plans, Complex* data) const {
  auto* d = reinterpret_cast<fftwf_complex*>(data);
  const bool aligned = fftwf_alignment_of(reinterpret_cast<float*>(d)) == 0;
  fftwf_execute_dft(static_cast<fftwf_plan>(plans[aligned ? 0 : 1]), d, d);
}

void Fft::forward(Complex* data) const { run(forwardPlans_, data); }

void Fft::inverse(Complex* data) const {
  run(inversePlans_, data);
  const float scale = 1.0f / static_cast<float>(size_);
  for (std::size_t i = 0; i < size_; ++i) data[i] *= scale;
}

std::vector<double> crossCorrelation(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.empty() || b.empty()) return {};
  // Padding to at least the number of lags keeps the positive and negative ones from overlapping:
  // sizes 4 and 3 give 6 lags and a transform of 8.
  const std::size_t length = a.size() + b.size() - 1;
  const std::size_t size = nextPowerOfTwo(length);
  const Fft fft(size);
  ComplexBuffer fa(size, Complex(0.0f, 0.0f)), fb(size, Complex(0.0f, 0.0f));
  for (std::size_t i = 0; i < a.size(); ++i) fa[i] = Complex(static_cast<float>(a[i]), 0.0f);
  for (std::size_t i = 0; i < b.size(); ++i) fb[i] = Complex(static_cast<float>(b[i]), 0.0f);
  fft.forward(fa.data());
  fft.forward(fb.data());
  for (std::size_t i = 0; i < size; ++i) fa[i] *= std::conj(fb[i]);
  fft.inverse(fa.data());
  // Negative lags wrapped to the end of the circular result.
  std::vector<double> out(length);
  for (std::size_t k = 0; k < length; ++k) {
    // With sizes 4 and 3 and a transform of 8, k = 0 is lag -2 and reads element 6, and k = 2 is
    // lag 0 and reads element 0.
    const std::size_t lagIndex = (k + size - (b.size() - 1)) % size;
    out[k] = fa[lagIndex].real();
  }
  return out;
}

}  // namespace tonvik::dsp
