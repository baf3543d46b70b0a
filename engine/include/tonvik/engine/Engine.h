#pragma once
// The audio engine: named sources (decoded in memory or streamed from disk),
// voices playing them, per-source / per-voice / global filter chains and a
// global volume, mixed at 44 100 Hz stereo on a real-time audio thread.
//
// Threads. Every method below may be called from any thread except the audio
// callback; calls are serialised internally. Loads block until done and may
// run on several worker threads at once. Voice and filter operations only
// queue a command for the audio thread and return at once (unless the queue
// is full: see EngineConfig::commandQueueTimeout); commands apply in the
// order they were queued, and their effect is heard from the next audio block. The audio thread takes no lock and
// allocates nothing; objects it drops are freed on the engine's worker thread.
//
// Voice handles are never reused. An operation on a handle that is no longer
// valid (stopped, ended at the end of its source, or its source disposed) is
// ignored.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tonvik/engine/Filters.h"
#include "tonvik/engine/Result.h"

namespace tonvik::engine {

enum class BackendKind {
    Automatic,  // SDL2 on the default device; the null backend when none opens
    Sdl,        // SDL2 only; init fails when no device opens
    Null,       // clocked silent output
    Offline,    // renders only through Engine::renderOffline
};

struct EngineConfig {
    int sampleRate = 44100;
    int channels = 2;  // the mixer is stereo; other values are rejected
    int bufferFrames = 256;
    BackendKind backend = BackendKind::Automatic;
    int maxVoices = 256;
    // Ring buffer per streamed voice, in frames.
    int streamBufferFrames = 1 << 17;
    // How often the worker thread looks for stream and clean-up work when idle.
    std::chrono::microseconds workerPollInterval{2000};
    // Commands the control side may queue ahead of the audio thread, rounded
    // up to a power of two. The audio thread drains the queue every block.
    int commandQueueCapacity = 16384;
    // How long a voice, filter or volume call waits for room when the queue
    // is full (a stalled device, an offline engine nobody renders). It waits
    // on its own thread, pausing a little longer after each try; past this
    // time its command is dropped and one error is logged. The audio thread
    // never waits for the control side. Unset: 2 s with a device or the null
    // backend; no wait with the offline backend, where the calling thread may
    // be the one that renders (set it when another thread renders).
    std::optional<std::chrono::milliseconds> commandQueueTimeout{};
};

struct SourceId {
    std::uint64_t value = 0;
    friend auto operator<=>(const SourceId&, const SourceId&) = default;
};

using VoiceHandle = std::uint64_t;
inline constexpr VoiceHandle kNoVoice = 0;

enum class LoadMode {
    ReuseExisting,  // a name the engine holds yields the held source, nothing is decoded
    Replace,        // decode the new content; the old source under the name is disposed
};

enum class SourceKind { InMemory, Streamed };

struct SourceInfo {
    std::string name;
    SourceKind kind = SourceKind::InMemory;
    // Decoded length at the engine rate (an estimate for some streamed formats).
    std::int64_t frames = 0;
    double durationSec = 0.0;
};

struct PlayOptions {
    float volume = 1.0f;  // linear gain, 0..4
    float pan = 0.0f;     // -1 (left) .. +1 (right)
    bool paused = false;
};

// Voice commands that the audio thread applies together in one block, so that
// voices started, paused or positioned as a group stay sample-aligned.
// Build on any thread, hand to Engine::submit.
class CommandBatch {
public:
    // Each of these only records the operation. Thread: the one building the batch.
    void setPause(VoiceHandle handle, bool paused);
    void stop(VoiceHandle handle);
    void seek(VoiceHandle handle, double positionMs);
    void setVolume(VoiceHandle handle, float volume);
    void setPan(VoiceHandle handle, float pan);

    bool empty() const { return ops_.empty(); }
    std::size_t size() const { return ops_.size(); }

private:
    friend class Engine;
    enum class Op : std::uint8_t { Pause, Stop, Seek, Volume, Pan };
    struct Entry {
        Op op;
        VoiceHandle handle;
        double value;
    };
    std::vector<Entry> ops_;
};

class Engine {
public:
    // Thread: any. Cheap; nothing starts before init.
    Engine();
    // Shuts down. Thread: the owner, not the audio callback.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // --- Life cycle ------------------------------------------------------

    // Starts the mixer on the chosen backend. Only one engine may be
    // initialised in a process at a time. With BackendKind::Automatic a
    // failure to open a device is not an error: the null backend is used and
    // one line is logged. Thread: any non-audio thread.
    Result<void> init(const EngineConfig& config = {});
    // Stops the audio thread and the worker, disposes every source. Idempotent.
    // Thread: any non-audio thread, not concurrently with renderOffline.
    void shutdown();
    // Thread: any.
    bool isInitialised() const;
    // "sdl", "null" or "offline"; empty before init. Thread: any non-audio thread.
    std::string backendName() const;
    // Thread: any.
    int sampleRate() const;

    // --- Sources -----------------------------------------------------------

    // Decodes encoded audio (WAV, FLAC, Ogg Vorbis, Ogg Opus, MP3, ...) into
    // memory at the engine rate, mono made stereo. Blocks until done.
    // Thread: any non-audio thread, several at once.
    Result<SourceId> loadFromBytes(std::string_view name, std::span<const std::byte> bytes,
                                   LoadMode mode = LoadMode::ReuseExisting);
    // A source streamed from a file on disk; its name is the path. Checks that
    // the file opens and is audio, then returns; voices decode it on the
    // worker thread. Blocks until the check is done.
    // Thread: any non-audio thread, several at once.
    Result<SourceId> loadStream(const std::string& path, LoadMode mode = LoadMode::ReuseExisting);
    // Thread: any non-audio thread.
    std::optional<SourceId> findSource(std::string_view name) const;
    // Thread: any non-audio thread.
    std::optional<SourceInfo> sourceInfo(SourceId source) const;
    // Stops the source's voices and forgets it; its id and name are free.
    // Thread: any non-audio thread.
    void dispose(SourceId source);
    // Thread: any non-audio thread.
    void disposeAll();
    // Thread: any non-audio thread.
    std::size_t sourceCount() const;

    // --- Voices ------------------------------------------------------------

    // Starts a voice of the source at its beginning with the source's filter
    // chain. Fails for an unknown source, when every voice is busy, or when a
    // streamed file can no longer be opened. Thread: any non-audio thread.
    Result<VoiceHandle> play(SourceId source, const PlayOptions& options = {});
    // Thread: any non-audio thread.
    void setPause(VoiceHandle handle, bool paused);
    // The handle is invalid as soon as this returns. Thread: any non-audio thread.
    void stop(VoiceHandle handle);
    // Positions the voice; negative times mean 0, times past the end end it.
    // Thread: any non-audio thread.
    void seek(VoiceHandle handle, double positionMs);
    // Thread: any non-audio thread.
    bool isValidVoiceHandle(VoiceHandle handle) const;
    // Linear gain, limited to 0..4. Thread: any non-audio thread.
    void setVolume(VoiceHandle handle, float volume);
    // -1..+1, constant power: left = cos(t), right = sin(t), t = (pan + 1) pi / 4.
    // Thread: any non-audio thread.
    void setPan(VoiceHandle handle, float pan);
    // Position at the last rendered block, in seconds; 0 for an invalid handle.
    // Thread: any non-audio thread.
    double playPositionSec(VoiceHandle handle) const;
    // Applies the whole batch in one audio block. Invalid handles are skipped.
    // Thread: any non-audio thread.
    void submit(CommandBatch&& batch);
    // Thread: any non-audio thread.
    int activeVoiceCount() const;

    // --- Filters -----------------------------------------------------------

    // Per-source chain, in activation order. Changes to the source's chain
    // also reach the source's playing voices; parameters set on the source
    // apply to voices started later. All filter methods: Thread: any non-audio thread.
    Result<void> activateFilter(SourceId source, FilterKind kind);
    Result<void> deactivateFilter(SourceId source, FilterKind kind);
    bool isFilterActive(SourceId source, FilterKind kind) const;
    // An out-of-range value keeps the previous one and logs one warning.
    ParamStatus setFilterParameter(SourceId source, FilterKind kind, int param, float value);
    std::optional<float> filterParameter(SourceId source, FilterKind kind, int param) const;
    // One playing voice's filter, whether or not it is active in its chain.
    ParamStatus setVoiceFilterParameter(VoiceHandle handle, FilterKind kind, int param, float value);

    // Global chain on the mix, in activation order. Thread: any non-audio thread.
    Result<void> activateGlobalFilter(FilterKind kind);
    void deactivateGlobalFilter(FilterKind kind);
    bool isGlobalFilterActive(FilterKind kind) const;
    ParamStatus setGlobalFilterParameter(FilterKind kind, int param, float value);
    std::optional<float> globalFilterParameter(FilterKind kind, int param) const;

    // Gain applied after the global filters; negative values mean 0.
    // Thread: any non-audio thread.
    void setGlobalVolume(float volume);
    // Thread: any non-audio thread.
    float globalVolume() const;

    // --- Offline rendering (BackendKind::Offline only) ---------------------

    enum class StreamWait { UntilReady, No };
    // Renders frames * 2 interleaved floats into out. With UntilReady it first
    // waits until every streamed voice has data buffered, which makes
    // streamed playback deterministic. Thread: one rendering thread at a time.
    Result<void> renderOffline(std::span<float> interleaved, StreamWait wait = StreamWait::UntilReady);
    // Blocks until every streamed voice has served its latest position
    // request and has a block of data buffered (or reached its end).
    // Thread: any non-audio thread (normally the offline rendering thread
    // between blocks).
    void waitForStreams() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tonvik::engine
