#pragma once
// Microphone capture through SDL2: 16-bit signed little-endian mono PCM at
// 44 100 Hz, delivered in chunks. The callback runs on SDL's capture thread;
// callers marshal the data to their own thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "tonvik/engine/Result.h"

namespace tonvik::engine {

struct CaptureConfig {
    int sampleRate = 44100;
    int chunkFrames = 1024;
};

class MicrophoneCapture {
public:
    // Little-endian int16 samples, one channel, as raw bytes.
    using ChunkCallback = std::function<void(std::span<const std::uint8_t> pcm16le)>;

    MicrophoneCapture();
    ~MicrophoneCapture();
    MicrophoneCapture(const MicrophoneCapture&) = delete;
    MicrophoneCapture& operator=(const MicrophoneCapture&) = delete;

    // Opens the default capture device and starts delivering chunks. Fails
    // with an error text when no capture device exists or it cannot be opened.
    // Thread: control (any thread but the capture callback).
    Result<void> start(ChunkCallback onChunk, const CaptureConfig& config = {});
    // Stops delivery; after return the callback is not running. Idempotent.
    // Thread: control (any thread but the capture callback).
    void stop();
    // Thread: any.
    bool isRunning() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tonvik::engine
