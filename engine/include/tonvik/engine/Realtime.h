#pragma once
// Instrumentation of the audio callback. The mixer marks the thread that runs
// it; test and benchmark programs hook operator new/delete (see the
// tonvik_engine_alloc_hooks target) and every engine mutex is a CountedMutex,
// so allocations and lock acquisitions inside the callback can be counted.

#include <cstdint>
#include <mutex>

namespace tonvik::engine::rt {

// True while the calling thread is inside the engine's audio callback.
// Thread: any.
bool inAudioCallback() noexcept;

// RAII marker set by the mixer around its callback body. Thread: audio.
class AudioCallbackScope {
public:
    AudioCallbackScope() noexcept;
    ~AudioCallbackScope();
    AudioCallbackScope(const AudioCallbackScope&) = delete;
    AudioCallbackScope& operator=(const AudioCallbackScope&) = delete;

private:
    bool previous_;
};

// Called by allocation hooks; counts only when inside the callback.
// Thread: any (lock-free).
void noteAllocation() noexcept;

struct CallbackCounters {
    std::uint64_t allocations = 0;       // operator new/delete calls inside the callback
    std::uint64_t lockAcquisitions = 0;  // CountedMutex locks inside the callback
};

// Thread: any.
CallbackCounters callbackCounters() noexcept;
// Thread: any.
void resetCallbackCounters() noexcept;

// The only mutex the engine uses. It behaves like std::mutex and counts any
// acquisition made from the audio callback, which must never happen.
class CountedMutex {
public:
    void lock();
    bool try_lock();
    void unlock() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

// Sets flush-to-zero and denormals-are-zero on the calling thread so that
// decaying filter tails do not fall into slow denormal arithmetic.
// Thread: audio (called by the mixer), harmless elsewhere.
void enableFlushDenormals() noexcept;

}  // namespace tonvik::engine::rt
