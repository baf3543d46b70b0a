/*
 * Keeps a ring filled with decoded frames and restarts it when a new position is requested. Each
 * pass first serves the newest generation, then decodes in chunks until the ring lacks room, the
 * source ends or another request arrives. Readiness can be polled from other threads through the
 * atomics alone.
 */
#include "StreamCursor.h"

#include <algorithm>

#include "tonvik/engine/Log.h"

namespace tonvik::engine::detail {

StreamCursor::StreamCursor(std::unique_ptr<Decoder> decoder, std::size_t capacityFrames)
    : decoder_(std::move(decoder)), ring_(nextPowerOfTwo(capacityFrames)) {}

bool StreamCursor::service(int chunkFrames) {
    bool worked = false;
    const auto generation = requested_.load(std::memory_order_acquire);
    // Requests that pile up collapse into one: going from 1 to 3 seeks once, to the latest frame.
    if (generation != served_) {
        const auto frame = requestedFrame_.load(std::memory_order_relaxed);
        ring_.producerReset();
        decoderEnded_ = false;
        // The first pass at frame 0 needs no seek, since nothing has been decoded yet.
        if (served_ != 0 || frame != 0) {
            if (auto sought = decoder_->seek(frame); !sought) {
                log(LogLevel::Warning, "Streamed source: " + sought.error());
                decoderEnded_ = true;
            }
        }
        served_ = generation;
        end_.store(decoderEnded_, std::memory_order_relaxed);
        // The release store comes last, so whoever acquires this generation also sees the emptied
        // ring and the matching end flag.
        ready_.store(generation, std::memory_order_release);
        worked = true;
    }
    if (decoderEnded_) return worked;
    while (ring_.writableFrames() >= static_cast<std::size_t>(chunkFrames)) {
        // A newer request makes the rest of this fill useless.
        if (requested_.load(std::memory_order_relaxed) != served_) return true;
        std::size_t span = 0;
        float* to = ring_.writableSpan(span);
        auto got =
            decoder_->read(to, static_cast<int>(std::min<std::size_t>(span, static_cast<std::size_t>(chunkFrames))));
        if (!got) log(LogLevel::Warning, "Streamed source: " + got.error());
        if (!got || *got == 0) {
            // A read error ends the stream like a normal end; only a new seek clears this.
            decoderEnded_ = true;
            end_.store(true, std::memory_order_release);
            return true;
        }
        ring_.publish(static_cast<std::size_t>(*got));
        worked = true;
    }
    return worked;
}

bool StreamCursor::isReady(std::size_t minFrames) const noexcept {
    if (ready_.load(std::memory_order_acquire) != requested_.load(std::memory_order_acquire)) return false;
    return end_.load(std::memory_order_acquire) || ring_.readableFrames() >= minFrames;
}

}  // namespace tonvik::engine::detail
