#pragma once
// Complex FFT of a power-of-two size. FFTW (single precision) does the work;
// this class keeps its API and its plan bookkeeping out of the DSP code.
#include <complex>
#include <cstddef>
#include <new>
#include <vector>

namespace tonvik::dsp {

using Complex = std::complex<float>;

void* fftAlignedAlloc(std::size_t bytes);
void fftAlignedFree(void* p);

// Allocator giving FFTW's SIMD alignment; transforms of such buffers take the fast path.
template <class T>
struct FftAllocator {
  using value_type = T;
  FftAllocator() = default;
  template <class U>
  FftAllocator(const FftAllocator<U>&) {}
  T* allocate(std::size_t n) {
    void* p = fftAlignedAlloc(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) { fftAlignedFree(p); }
  template <class U>
  bool operator==(const FftAllocator<U>&) const {
    return true;
  }
};

using ComplexBuffer = std::vector<Complex, FftAllocator<Complex>>;

class Fft {
 public:
  explicit Fft(std::size_t size);  // size must be a power of two >= 2
  ~Fft();
  Fft(const Fft&) = delete;
  Fft& operator=(const Fft&) = delete;

  std::size_t size() const { return size_; }
  // In place; any thread may run transforms of one Fft at the same time.
  // ComplexBuffer data is about four times faster than other memory.
  void forward(Complex* data) const;
  // Scaled by 1/size so that inverse(forward(x)) == x.
  void inverse(Complex* data) const;

 private:
  std::size_t size_;
  void run(void* const* plans, Complex* data) const;
  void* forwardPlans_[2] = {nullptr, nullptr};  // fftwf_plan: aligned, unaligned
  void* inversePlans_[2] = {nullptr, nullptr};
};

bool isPowerOfTwo(std::size_t n);

// Linear (not circular) cross-correlation through one FFT pair: element
// k + b.size() - 1 is sum over i of a[i + k] * b[i], for lags k from
// -(b.size() - 1) to a.size() - 1.
std::vector<double> crossCorrelation(const std::vector<double>& a, const std::vector<double>& b);
std::size_t nextPowerOfTwo(std::size_t n);

}  // namespace tonvik::dsp
