#pragma once
// A zero-filled float array whose memory pages are all mapped when it is
// made. The engine's large, long-lived buffers (stream rings, reverb delay
// lines) are touched in full soon after a voice starts; having the kernel map
// their pages in one call costs a small fraction of taking one page fault per
// page on first touch (measured on a virtual machine: 0.6 against 14 µs a
// page, which made starting 64 voices cost more than rendering a second of
// them).

#include <cstddef>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tonvik::engine::detail {

// Floats in one cache line, the step for software prefetches.
inline constexpr std::size_t kCacheLineFloats = 64 / sizeof(float);

class PrefaultedFloats {
public:
    PrefaultedFloats() = default;
    explicit PrefaultedFloats(std::size_t count) : size_(count) {
        if (count == 0) return;
#if defined(__linux__) && defined(MAP_POPULATE)
        void* memory =
            mmap(nullptr, bytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (memory == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<float*>(memory);  // anonymous pages read as zero
#else
        data_ = new float[count]();
#endif
    }
    ~PrefaultedFloats() { release(); }

    PrefaultedFloats(PrefaultedFloats&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    PrefaultedFloats& operator=(PrefaultedFloats&& other) noexcept {
        if (this != &other) {
            release();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    PrefaultedFloats(const PrefaultedFloats&) = delete;
    PrefaultedFloats& operator=(const PrefaultedFloats&) = delete;

    float* data() noexcept { return data_; }
    const float* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    float* begin() noexcept { return data_; }
    float* end() noexcept { return data_ + size_; }

private:
    std::size_t bytes() const noexcept { return size_ * sizeof(float); }
    void release() noexcept {
        if (!data_) return;
#if defined(__linux__) && defined(MAP_POPULATE)
        munmap(data_, bytes());
#else
        delete[] data_;
#endif
        data_ = nullptr;
    }

    float* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace tonvik::engine::detail
