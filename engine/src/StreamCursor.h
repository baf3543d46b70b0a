#pragma once
// One streamed voice's read-ahead: the worker thread decodes into a ring, the
// audio thread reads from it. Seeks are requested by the audio thread with a
// generation number; the worker drops the ring, positions the decoder and
// then publishes the generation as ready. Between its request and the ready
// generation the audio thread does not touch the ring, which is what lets the
// producer drop it safely.

#include <atomic>
#include <cstdint>
#include <memory>

#include "Decoder.h"
#include "SpscQueue.h"

namespace tonvik::engine::detail {

class StreamCursor {
public:
    StreamCursor(std::unique_ptr<Decoder> decoder, std::size_t capacityFrames);

    // --- audio thread (the consumer) ---
    // Returns the generation whose data will start at frame.
    std::uint64_t requestSeek(std::int64_t frame) noexcept {
        requestedFrame_.store(frame, std::memory_order_relaxed);
        const auto generation = requested_.load(std::memory_order_relaxed) + 1;
        requested_.store(generation, std::memory_order_release);
        return generation;
    }
    std::uint64_t readyGeneration() const noexcept { return ready_.load(std::memory_order_acquire); }
    // True once the decoder has delivered its last frame for the ready generation.
    bool endReached() const noexcept { return end_.load(std::memory_order_acquire); }
    FrameRing& ring() noexcept { return ring_; }
    static constexpr std::uint64_t kInitialGeneration = 1;

    // --- worker thread (the producer) ---
    // Serves a pending seek and tops the ring up; true when it did anything.
    bool service(int chunkFrames);

    // --- any thread ---
    // The latest request is served and minFrames are buffered (or the end is).
    bool isReady(std::size_t minFrames) const noexcept;

private:
    std::unique_ptr<Decoder> decoder_;
    FrameRing ring_;
    std::uint64_t served_ = 0;
    bool decoderEnded_ = false;
    std::atomic<std::int64_t> requestedFrame_{0};
    std::atomic<std::uint64_t> requested_{kInitialGeneration};
    std::atomic<std::uint64_t> ready_{0};
    std::atomic<bool> end_{false};
};

}  // namespace tonvik::engine::detail
