// SDL2, null and offline backends.

#define SDL_MAIN_HANDLED
#include <SDL.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "SdlAudio.h"
#include "tonvik/engine/AudioBackend.h"

namespace tonvik::engine {
namespace {

// Plays through an SDL device whose own thread pulls audio from the target. The target is held as
// a raw pointer, so it must stay alive until stop() returns.
class SdlBackend final : public AudioBackend {
public:
    ~SdlBackend() override { stop(); }

    Result<void> start(const StreamFormat& format, RenderTarget& target) override {
        detail::prepareSdlAudio();
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            return Error{std::string("SDL audio is unavailable: ") + SDL_GetError()};
        }
        subsystem_ = true;
        SDL_AudioSpec want{};
        want.freq = format.sampleRate;
        want.format = AUDIO_F32SYS;
        want.channels = static_cast<Uint8>(format.channels);
        want.samples = static_cast<Uint16>(format.bufferFrames);
        want.callback = &SdlBackend::callback;
        want.userdata = &target;
        SDL_AudioSpec have{};
        // No changes allowed: SDL converts to the device's format itself.
        device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
        if (device_ == 0) {
            // The message is copied before the subsystem shuts down, so that cleanup cannot
            // replace it.
            std::string error = std::string("no output device: ") + SDL_GetError();
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            subsystem_ = false;
            return Error{error};
        }
        channels_ = format.channels;
        // SDL opens devices paused; callbacks begin only after this call.
        SDL_PauseAudioDevice(device_, 0);
        return success();
    }

    // Each half checks its own state, so repeated calls, or one after a failed start, do nothing
    // further. The device closes before the subsystem it depends on.
    void stop() override {
        if (device_ != 0) {
            SDL_CloseAudioDevice(device_);  // waits for a running callback
            device_ = 0;
        }
        if (subsystem_) {
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            subsystem_ = false;
        }
    }

    std::string_view name() const override { return "sdl"; }

private:
    static void callback(void* user, Uint8* stream, int length) {
        // Interleaved stereo float: 8 bytes per frame.
        static_cast<RenderTarget*>(user)->render(reinterpret_cast<float*>(stream), length / 8);
    }

    SDL_AudioDeviceID device_ = 0;
    bool subsystem_ = false;
    int channels_ = 2;
};

// Stands in for a sound device: a thread renders at real-time pace into a buffer nobody plays.
class NullBackend final : public AudioBackend {
public:
    ~NullBackend() override { stop(); }

    Result<void> start(const StreamFormat& format, RenderTarget& target) override {
        // Set before the thread exists, or its loop could see false and exit at once.
        running_ = true;
        // The format is copied into the thread, but the target is only referenced and must outlive
        // it.
        thread_ = std::thread([this, format, &target] { run(format, target); });
        return success();
    }

    void stop() override {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }

    std::string_view name() const override { return "null"; }

private:
    void run(StreamFormat format, RenderTarget& target) {
        pthread_setname_np(pthread_self(), "tonvik-audio");
        std::vector<float> buffer(static_cast<std::size_t>(format.bufferFrames * format.channels));
        // For example, 480 frames at 48000 Hz give a 10 ms period.
        const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(static_cast<double>(format.bufferFrames) / format.sampleRate));
        auto next = std::chrono::steady_clock::now();
        while (running_.load(std::memory_order_relaxed)) {
            target.render(buffer.data(), format.bufferFrames);
            // Advancing a fixed deadline, not sleeping a full period after each render, keeps
            // render time from adding up as drift.
            next += period;
            const auto now = std::chrono::steady_clock::now();
            // After a long stall keep real-time pace instead of racing to catch up.
            if (now - next > 8 * period) next = now;
            std::this_thread::sleep_until(next);
        }
    }

    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace

std::unique_ptr<AudioBackend> makeSdlBackend() { return std::make_unique<SdlBackend>(); }
std::unique_ptr<AudioBackend> makeNullBackend() { return std::make_unique<NullBackend>(); }

Result<void> OfflineBackend::start(const StreamFormat& format, RenderTarget& target) {
    format_ = format;
    target_ = &target;
    return success();
}

void OfflineBackend::stop() { target_ = nullptr; }

// Renders on the caller's thread, as fast as it is called.
Result<void> OfflineBackend::render(float* out, int frames) {
    if (!target_) return Error{"The offline backend is not started"};
    for (int done = 0; done < frames;) {
        // Splits the request into blocks no larger than the configured buffer: 1000 frames with a
        // buffer of 256 become 256, 256, 256 and 232. The buffer size must be above zero, or the
        // loop would not advance.
        const int n = std::min(format_.bufferFrames, frames - done);
        target_->render(out + static_cast<std::size_t>(done) * format_.channels, n);
        done += n;
    }
    return success();
}

}  // namespace tonvik::engine
