#pragma once
// The real-time half of the engine: voices, the global chain and the mix.
// The control side talks to it only through the command queue and the
// per-slot atomics; the mixer hands dropped voice resources to the worker
// through the garbage queue instead of freeing them itself.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "SpscQueue.h"
#include "StreamCursor.h"
#include "filters/FilterDsp.h"
#include "tonvik/engine/AudioBackend.h"
#include "tonvik/engine/Engine.h"

namespace tonvik::engine::detail {

// Immutable decoded audio or the description of a streamed file.
struct SourceData {
    std::string name;
    SourceKind kind = SourceKind::InMemory;
    std::vector<float> left, right;  // in-memory only
    std::int64_t frames = 0;         // exact in memory, estimated for streams
    std::string path;                // streamed only
};

// Order of the active filters of a chain; entries past count are unused.
struct ChainOrder {
    std::array<FilterKind, kFilterSlotCount> kinds{};
    int count = 0;

    bool contains(FilterKind kind) const {
        for (int i = 0; i < count; ++i) {
            if (kinds[static_cast<std::size_t>(i)] == kind) return true;
        }
        return false;
    }
    void add(FilterKind kind) {
        if (!contains(kind) && count < kFilterSlotCount) kinds[static_cast<std::size_t>(count++)] = kind;
    }
    void remove(FilterKind kind) {
        int out = 0;
        for (int i = 0; i < count; ++i) {
            if (kinds[static_cast<std::size_t>(i)] != kind)
                kinds[static_cast<std::size_t>(out++)] = kinds[static_cast<std::size_t>(i)];
        }
        count = out;
    }
};

using FilterSet = std::array<std::unique_ptr<FilterDsp>, kFilterKindCount>;
FilterSet makeFilterSet(float sampleRate);

// Everything a voice needs, built on the control thread and freed on the
// worker thread once the mixer has dropped it.
struct VoiceResources {
    std::shared_ptr<const SourceData> source;
    std::shared_ptr<StreamCursor> stream;  // streamed sources only
    FilterSet filters;
    ChainOrder chain;
    int slot = -1;
};

// Per-slot state shared between threads.
struct alignas(64) VoiceShared {
    std::atomic<VoiceHandle> handle{kNoVoice};  // written by control; 0 once stopped
    std::atomic<bool> ended{false};             // set by the mixer when it drops the voice
    std::atomic<bool> busy{false};              // set by control, cleared by the worker after freeing
    std::atomic<std::int64_t> positionFrames{0};
};

struct Command {
    enum class Type : std::uint8_t {
        Play,
        Stop,
        Pause,
        Seek,
        Volume,
        Pan,
        VoiceChain,
        VoiceParam,
        GlobalChain,
        GlobalParam,
        GlobalVolume,
    };
    Type type = Type::Stop;
    bool flag = false;  // pause state, play paused
    FilterKind kind = FilterKind::BiquadResonant;
    std::uint8_t param = 0;
    int slot = -1;
    VoiceHandle handle = kNoVoice;
    float a = 0.0f;  // volume / pan / parameter value
    float b = 0.0f;  // pan for play
    std::int64_t frame = 0;
    VoiceResources* resources = nullptr;
    ChainOrder chain;
};

class Mixer final : public RenderTarget {
public:
    static constexpr int kBlockFrames = 256;
    static constexpr int kFadeFrames = 256;

    Mixer(int maxVoices, float sampleRate, std::size_t commandCapacity);
    ~Mixer() override;

    void render(float* interleaved, int frames) noexcept override;

    // Control side (single producer, serialised by the engine).
    bool push(std::span<const Command> commands) { return commands_.tryPushAll(commands); }
    std::size_t commandCapacity() const { return commands_.capacity(); }
    VoiceShared& shared(int slot) { return shared_[static_cast<std::size_t>(slot)]; }
    const VoiceShared& shared(int slot) const { return shared_[static_cast<std::size_t>(slot)]; }
    int maxVoices() const { return maxVoices_; }

    // Worker side (single consumer).
    bool popGarbage(VoiceResources*& out) { return garbage_.tryPop(out); }

    // Only once the audio thread has stopped: hands back everything the mixer
    // still holds or never received, so the engine can free it.
    void collectAllAfterStop(std::vector<VoiceResources*>& out);

private:
    struct Voice {
        VoiceResources* res = nullptr;
        VoiceHandle handle = kNoVoice;
        bool paused = false;
        std::int64_t position = 0;
        float volume = 1.0f, pan = 0.0f;
        float gainL = 0.0f, gainR = 0.0f;
        float targetL = 0.0f, targetR = 0.0f;
        ChainOrder chain;
        // Streams: the generation expected next, where its data starts, frames
        // to drop on arrival (time that passed while waiting) and a fade-in
        // after a gap.
        std::uint64_t expectedGeneration = 0;
        std::int64_t generationStart = 0;
        bool waiting = false;
        std::int64_t pendingSkip = 0;
        bool gap = false;
        int fadeIn = 0;
    };

    void applyCommand(const Command& command) noexcept;
    Voice* voiceFor(const Command& command) noexcept;
    void renderBlock(float* out, int frames) noexcept;
    // Fills the voice buffers; returns true when the source has ended.
    bool readMemory(Voice& voice, int frames) noexcept;
    bool readStream(Voice& voice, int frames) noexcept;
    void release(int slot) noexcept;
    void seekVoice(Voice& voice, std::int64_t frame) noexcept;
    static void panGains(float volume, float pan, float& left, float& right) noexcept;

    int maxVoices_;
    float sampleRate_;
    std::unique_ptr<VoiceShared[]> shared_;
    std::vector<Voice> voices_;
    std::vector<int> active_;  // slots with a voice, reserved to maxVoices
    SpscQueue<Command> commands_;
    SpscQueue<VoiceResources*> garbage_;
    std::vector<VoiceResources*> garbageOverflow_;  // reserved; used only if the worker lags

    FilterSet globalFilters_;
    ChainOrder globalChain_;
    float globalVolume_ = 1.0f, globalGain_ = 1.0f;

    std::vector<float> mixL_, mixR_, voiceL_, voiceR_;
};

}  // namespace tonvik::engine::detail
