#pragma once
// Microphone capture through SDL2: 16-bit signed little-endian mono PCM at
// 44 100 Hz, delivered in chunks. The callback runs on SDL's capture thread;
// callers marshal the data to their own thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tonvik/engine/Result.h"

namespace tonvik::engine {

// start()'s error when the system has no capture device at all.
inline constexpr const char* kNoCaptureDevice = "No microphone or other audio input was found";

struct CaptureConfig {
    int sampleRate = 44100;
    int chunkFrames = 1024;
};

// The capture device a desktop audio program would listen to: the system's
// default source, else the first capture device listed; none when the list is
// empty. An empty default name means the system named none.
std::optional<std::string> chooseCaptureDevice(const std::optional<std::string>& systemDefault,
                                               const std::vector<std::string>& devices);

class MicrophoneCapture {
public:
    // Little-endian int16 samples, one channel, as raw bytes.
    using ChunkCallback = std::function<void(std::span<const std::uint8_t> pcm16le)>;

    MicrophoneCapture();
    ~MicrophoneCapture();
    MicrophoneCapture(const MicrophoneCapture&) = delete;
    MicrophoneCapture& operator=(const MicrophoneCapture&) = delete;

    // Opens the device chooseCaptureDevice() picks and starts delivering
    // chunks. Fails with kNoCaptureDevice when the system has no capture
    // device, or with an error text when it cannot be opened.
    // Thread: control (any thread but the capture callback).
    Result<void> start(ChunkCallback onChunk, const CaptureConfig& config = {});
    // The name the system shows for the device being captured; empty when not running.
    // Thread: control.
    const std::string& deviceName() const;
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
