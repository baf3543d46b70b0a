/*
 * Records mono 16-bit audio through SDL and passes each buffer to the caller's callback. start
 * brings up the audio subsystem, chooses a device, opens it and unpauses it; from then on SDL's
 * audio thread calls Impl::callback until stop closes the device. Failed starts and stop share
 * Impl::close, which undoes just the steps that were reached. SDL_MAIN_HANDLED has to stay above
 * SDL.h, or SDL may rename the program's main.
 */
#define SDL_MAIN_HANDLED
#include "tonvik/engine/MicrophoneCapture.h"

#include <SDL.h>

#include "backends/SdlAudio.h"

#include <atomic>
#include <string>

namespace tonvik::engine {

namespace {

// The system's default capture device by name, when its driver names one
// (PulseAudio does; the dummy and ALSA drivers do not).
std::optional<std::string> systemDefaultCaptureDevice() {
    char* name = nullptr;
    SDL_AudioSpec spec{};
    if (SDL_GetDefaultAudioInfo(&name, &spec, 1) != 0 || name == nullptr) return std::nullopt;
    std::string result(name);
    // SDL allocated the name for the caller, so it is freed here, after the copy.
    SDL_free(name);
    return result;
}

std::vector<std::string> listedCaptureDevices() {
    std::vector<std::string> names;
    // This is -1 when the driver cannot list its devices; the loop then does not run and the list
    // stays empty.
    const int count = SDL_GetNumAudioDevices(1);
    for (int i = 0; i < count; ++i)
        if (const char* name = SDL_GetAudioDeviceName(i, 1)) names.emplace_back(name);
    return names;
}

}  // namespace

std::optional<std::string> chooseCaptureDevice(const std::optional<std::string>& systemDefault,
                                               const std::vector<std::string>& devices) {
    // The system default wins even when it is not in the list: default "B" with devices "A" and
    // "C" gives "B", and no default gives "A".
    if (systemDefault && !systemDefault->empty()) return systemDefault;
    if (!devices.empty()) return devices.front();
    return std::nullopt;
}

struct MicrophoneCapture::Impl {
    ChunkCallback onChunk;
    std::string deviceName;
    SDL_AudioDeviceID device = 0;
    bool subsystem = false;
    std::atomic<bool> running{false};

    // Runs on SDL's audio thread. The bytes belong to SDL and last only for this call, so a
    // receiver must copy what it keeps; 2048 bytes are 1024 samples.
    static void callback(void* user, Uint8* stream, int length) {
        auto* self = static_cast<Impl*>(user);
        self->onChunk(std::span<const std::uint8_t>(stream, static_cast<std::size_t>(length)));
    }

    // Each step checks its own state, so this works after a partial start and when called twice.
    // The device goes first because it depends on the subsystem. Since closing waits for the
    // callback, stop() must not be called from inside onChunk.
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
        deviceName.clear();
    }
};

MicrophoneCapture::MicrophoneCapture() : impl_(std::make_unique<Impl>()) {}

// The callback holds a raw pointer to Impl, so the device has to be closed before impl_ is freed.
MicrophoneCapture::~MicrophoneCapture() { stop(); }

Result<void> MicrophoneCapture::start(ChunkCallback onChunk, const CaptureConfig& config) {
    if (impl_->running) return Error{"The microphone is already capturing"};
    if (!onChunk) return Error{"No receiver for microphone data"};
    detail::prepareSdlAudio();
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        return Error{std::string("Audio capture is unavailable: ") + SDL_GetError()};
    }
    // Recorded at once so that close() balances the init on the failure paths below.
    impl_->subsystem = true;
    const std::optional<std::string> device = chooseCaptureDevice(systemDefaultCaptureDevice(), listedCaptureDevices());
    // -1 devices means the driver cannot list them; opening its default may still work.
    if (!device && SDL_GetNumAudioDevices(1) == 0) {
        impl_->close();
        return Error{kNoCaptureDevice};
    }
    // Set before the device is opened, because the callback calls it without a check.
    impl_->onChunk = std::move(onChunk);
    SDL_AudioSpec want{};
    want.freq = config.sampleRate;
    want.format = AUDIO_S16LSB;
    want.channels = 1;
    want.samples = static_cast<Uint16>(config.chunkFrames);
    want.callback = &Impl::callback;
    want.userdata = impl_.get();
    SDL_AudioSpec have{};
    // With 0 allowed changes SDL converts to the requested format, so have needs no inspection. A
    // null name asks for the default device.
    impl_->device = SDL_OpenAudioDevice(device ? device->c_str() : nullptr, 1, &want, &have, 0);
    if (impl_->device == 0) {
        // The message is built before close(), whose SDL calls could replace the error text.
        std::string error = "The microphone " + (device ? "\"" + *device + "\" " : std::string()) +
                            "could not be opened: " + SDL_GetError();
        impl_->close();
        return Error{error};
    }
    impl_->deviceName = device.value_or("the system's default input");
    impl_->running = true;
    // SDL opens devices paused; chunks start to arrive from here.
    SDL_PauseAudioDevice(impl_->device, 0);
    return success();
}

void MicrophoneCapture::stop() { impl_->close(); }

// The reference is to a string that close() empties, so copy it to keep the name past stop().
const std::string& MicrophoneCapture::deviceName() const { return impl_->deviceName; }

bool MicrophoneCapture::isRunning() const { return impl_->running; }

}  // namespace tonvik::engine
