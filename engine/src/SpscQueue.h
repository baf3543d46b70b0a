#pragma once
// Bounded single-producer single-consumer queue of trivially copyable items,
// allocated once. A group of items is published with one index store so the
// consumer sees all of it or none of it.

#include <atomic>
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "filters/PrefaultedFloats.h"

namespace tonvik::engine::detail {

template <class T>
class SpscQueue {
    static_assert(std::is_trivially_copyable_v<T>);
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

public:
    explicit SpscQueue(std::size_t capacityPow2) : items_(capacityPow2), mask_(capacityPow2 - 1) {}

    std::size_t capacity() const { return items_.size(); }

    // Producer: pushes every item or none.
    bool tryPushAll(std::span<const T> items) {
        const auto write = write_.load(std::memory_order_relaxed);
        const auto read = read_.load(std::memory_order_acquire);
        if (items_.size() - (write - read) < items.size()) return false;
        for (std::size_t i = 0; i < items.size(); ++i) items_[(write + i) & mask_] = items[i];
        write_.store(write + items.size(), std::memory_order_release);
        return true;
    }

    bool tryPush(const T& item) { return tryPushAll(std::span<const T>(&item, 1)); }

    // Consumer: items published so far.
    std::size_t readable() const {
        return static_cast<std::size_t>(write_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed));
    }

    // Consumer.
    bool tryPop(T& out) {
        const auto read = read_.load(std::memory_order_relaxed);
        if (read == write_.load(std::memory_order_acquire)) return false;
        out = items_[read & mask_];
        read_.store(read + 1, std::memory_order_release);
        return true;
    }

private:
    std::vector<T> items_;
    std::size_t mask_;
    alignas(64) std::atomic<std::uint64_t> write_{0};
    alignas(64) std::atomic<std::uint64_t> read_{0};
};

// Stereo sample ring between the stream prefetcher (producer) and the audio
// thread (consumer). Stored interleaved.
class FrameRing {
public:
    explicit FrameRing(std::size_t capacityFramesPow2) : data_(capacityFramesPow2 * 2), mask_(capacityFramesPow2 - 1) {}

    std::size_t capacityFrames() const { return mask_ + 1; }

    // Producer.
    std::size_t writableFrames() const {
        return capacityFrames() - (write_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire));
    }
    // The free frames from the write position up to the storage's end, to be
    // filled in place (a decoder writes straight into the ring); publish()
    // then hands the first `frames` of them to the consumer.
    float* writableSpan(std::size_t& frames) {
        const auto at = static_cast<std::size_t>(write_.load(std::memory_order_relaxed)) & mask_;
        frames = std::min(writableFrames(), capacityFrames() - at);
        return data_.data() + at * 2;
    }
    void publish(std::size_t frames) {
        write_.store(write_.load(std::memory_order_relaxed) + frames, std::memory_order_release);
    }
    // Producer only, and only while the consumer is known not to touch the
    // ring (it is waiting for a newer generation): drops everything.
    void producerReset() { read_.store(write_.load(std::memory_order_relaxed), std::memory_order_release); }

    // Consumer and observers.
    std::size_t readableFrames() const {
        return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed);
    }
    // Reads up to frames into planar buffers; returns the count read.
    std::size_t read(float* left, float* right, std::size_t frames) {
        const auto read = read_.load(std::memory_order_relaxed);
        const auto n = std::min(frames, static_cast<std::size_t>(write_.load(std::memory_order_acquire) - read));
        const auto at = static_cast<std::size_t>(read) & mask_;
        const auto first = std::min(n, capacityFrames() - at);
        deinterleave(data_.data() + at * 2, left, right, first);
        deinterleave(data_.data(), left + first, right + first, n - first);
        read_.store(read + n, std::memory_order_release);
        // The producer wrote the next frames long ago (the ring holds
        // seconds), so they have left the caches; asked for now, they arrive
        // before the next read.
        for (std::size_t k = 0; k < 2 * frames; k += kCacheLineFloats)
            __builtin_prefetch(data_.data() + (((read + n) * 2 + k) & (2 * mask_ + 1)));
        return n;
    }
    std::size_t skip(std::size_t frames) {
        const auto read = read_.load(std::memory_order_relaxed);
        const auto n = std::min(frames, static_cast<std::size_t>(write_.load(std::memory_order_acquire) - read));
        read_.store(read + n, std::memory_order_release);
        return n;
    }

private:
    static void deinterleave(const float* from, float* left, float* right, std::size_t frames) {
        for (std::size_t i = 0; i < frames; ++i) {
            left[i] = from[2 * i];
            right[i] = from[2 * i + 1];
        }
    }

    PrefaultedFloats data_;
    std::size_t mask_;
    alignas(64) std::atomic<std::uint64_t> write_{0};
    alignas(64) std::atomic<std::uint64_t> read_{0};
};

inline std::size_t nextPowerOfTwo(std::size_t n) {
    std::size_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

}  // namespace tonvik::engine::detail
