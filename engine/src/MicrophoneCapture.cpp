#define SDL_MAIN_HANDLED
#include "tonvik/engine/MicrophoneCapture.h"

#include <SDL.h>

#include "backends/AlsaQuiet.h"

#include <atomic>
#include <string>

namespace tonvik::engine {

struct MicrophoneCapture::Impl {
    ChunkCallback onChunk;
    SDL_AudioDeviceID device = 0;
    bool subsystem = false;
    std::atomic<bool> running{false};

    static void callback(void* user, Uint8* stream, int length) {
        auto* self = static_cast<Impl*>(user);
        self->onChunk(std::span<const std::uint8_t>(stream, static_cast<std::size_t>(length)));
    }

    void close() {
        if (device != 0) {
            SDL_CloseAudioDevice(device);  // waits for a running callback
            device = 0;
        }
        if (subsystem) {
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            subsystem = false;
        }
        running = false;
    }
};

MicrophoneCapture::MicrophoneCapture() : impl_(std::make_unique<Impl>()) {}

MicrophoneCapture::~MicrophoneCapture() { stop(); }

Result<void> MicrophoneCapture::start(ChunkCallback onChunk, const CaptureConfig& config) {
    if (impl_->running) return Error{"The microphone is already capturing"};
    if (!onChunk) return Error{"No receiver for microphone data"};
    detail::silenceAlsaDiagnostics();
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        return Error{std::string("Audio capture is unavailable: ") + SDL_GetError()};
    }
    impl_->subsystem = true;
    // -1 means the driver cannot list devices; opening the default may still work.
    if (SDL_GetNumAudioDevices(1) == 0) {
        impl_->close();
        return Error{"No microphone is available"};
    }
    impl_->onChunk = std::move(onChunk);
    SDL_AudioSpec want{};
    want.freq = config.sampleRate;
    want.format = AUDIO_S16LSB;
    want.channels = 1;
    want.samples = static_cast<Uint16>(config.chunkFrames);
    want.callback = &Impl::callback;
    want.userdata = impl_.get();
    SDL_AudioSpec have{};
    impl_->device = SDL_OpenAudioDevice(nullptr, 1, &want, &have, 0);
    if (impl_->device == 0) {
        std::string error = std::string("The microphone could not be opened: ") + SDL_GetError();
        impl_->close();
        return Error{error};
    }
    impl_->running = true;
    SDL_PauseAudioDevice(impl_->device, 0);
    return success();
}

void MicrophoneCapture::stop() { impl_->close(); }

bool MicrophoneCapture::isRunning() const { return impl_->running; }

}  // namespace tonvik::engine
