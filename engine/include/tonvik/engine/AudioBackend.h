#pragma once
// The device layer under the mixer. A backend owns the thread that calls the
// render target at the device's pace (or, offline, whenever asked).

#include <memory>
#include <string_view>

#include "tonvik/engine/Result.h"

namespace tonvik::engine {

struct StreamFormat {
    int sampleRate = 44100;
    int channels = 2;
    int bufferFrames = 256;
};

// What a backend drives: fills interleaved float frames.
class RenderTarget {
public:
    virtual ~RenderTarget() = default;
    // Thread: the backend's audio thread only. Must be real-time safe.
    virtual void render(float* interleaved, int frames) noexcept = 0;
};

class AudioBackend {
public:
    virtual ~AudioBackend() = default;
    // Opens the device and starts calling target.render. Thread: control (not audio).
    virtual Result<void> start(const StreamFormat& format, RenderTarget& target) = 0;
    // Stops calling the target; after return no render call is running.
    // Thread: control (not audio).
    virtual void stop() = 0;
    // "sdl", "null" or "offline". Thread: any.
    virtual std::string_view name() const = 0;
};

// SDL2 output on the default device (honours SDL_AUDIODRIVER, e.g. "dummy").
std::unique_ptr<AudioBackend> makeSdlBackend();
// A clocked thread that renders at real-time pace and discards the sound.
std::unique_ptr<AudioBackend> makeNullBackend();

// Renders only when asked, on the caller's thread, deterministically.
class OfflineBackend final : public AudioBackend {
public:
    Result<void> start(const StreamFormat& format, RenderTarget& target) override;
    void stop() override;
    std::string_view name() const override { return "offline"; }

    // Renders frames into out (interleaved, frames * channels floats) in
    // blocks of at most the buffer size. Thread: the one rendering thread,
    // which acts as the audio thread for the duration of the call.
    Result<void> render(float* out, int frames);

private:
    RenderTarget* target_ = nullptr;
    StreamFormat format_{};
};

}  // namespace tonvik::engine
