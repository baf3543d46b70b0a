/*
 * Counts heap allocations and lock attempts made while the calling thread is inside an audio
 * callback. A scope object sets a per-thread flag, and the allocation hook and the mutex wrapper
 * check it before bumping process-wide counters. The counters are relaxed and read one by one, so
 * a reading taken during callbacks is not a single snapshot.
 */
#include "tonvik/engine/Realtime.h"

#include <atomic>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace tonvik::engine::rt {
namespace {
// Constant-initialised so that touching it from operator new never allocates.
thread_local bool tInCallback = false;
std::atomic<std::uint64_t> gAllocations{0};
std::atomic<std::uint64_t> gLocks{0};
}  // namespace

bool inAudioCallback() noexcept { return tInCallback; }

// Restoring the saved value instead of false keeps an outer scope marked after a nested one ends.
AudioCallbackScope::AudioCallbackScope() noexcept : previous_(tInCallback) { tInCallback = true; }
AudioCallbackScope::~AudioCallbackScope() { tInCallback = previous_; }

void noteAllocation() noexcept {
    if (tInCallback) gAllocations.fetch_add(1, std::memory_order_relaxed);
}

CallbackCounters callbackCounters() noexcept {
    return {gAllocations.load(std::memory_order_relaxed), gLocks.load(std::memory_order_relaxed)};
}

void resetCallbackCounters() noexcept {
    gAllocations.store(0, std::memory_order_relaxed);
    gLocks.store(0, std::memory_order_relaxed);
}

void CountedMutex::lock() {
    if (tInCallback) gLocks.fetch_add(1, std::memory_order_relaxed);
    mutex_.lock();
}

bool CountedMutex::try_lock() {
    // Counted before the attempt, so a failed one counts too.
    if (tInCallback) gLocks.fetch_add(1, std::memory_order_relaxed);
    return mutex_.try_lock();
}

void enableFlushDenormals() noexcept {
#if defined(__SSE__) || defined(__x86_64__)
    // FTZ (bit 15) and DAZ (bit 6).
    _mm_setcsr(_mm_getcsr() | 0x8040u);
#endif
}

}  // namespace tonvik::engine::rt
