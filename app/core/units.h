#pragma once
// Conversions between the units of the workstation, in one place so that
// every caller rounds the same way. The engine seeks in milliseconds; the
// state and the service speak seconds; notes speak MIDI numbers.
#include <cmath>

namespace tonvik {

// Seeks of the transport: halves round away from zero (3.0625 s → 3063 ms).
inline long long secondsToMsRounded(double timeSec) { return std::llround(timeSec * 1000.0); }

// The re-created original mix joins at whole milliseconds already played
// (3.0625 s → 3062 ms), so it never starts ahead of the stems.
inline double secondsToMsTruncated(double timeSec) { return std::trunc(timeSec * 1000.0); }

inline double msToSeconds(double timeMs) { return timeMs / 1000.0; }

// Equal temperament around A4 = MIDI 69 = 440 Hz; fractional MIDI numbers
// carry the cents.
inline double midiToHz(double midi) { return 440.0 * std::exp2((midi - 69.0) / 12.0); }
inline double hzToMidi(double frequencyHz) { return 69.0 + 12.0 * std::log2(frequencyHz / 440.0); }

// Token lifetimes and epoch times arrive in whole seconds.
inline long long wholeSecondsToMs(long long timeSec) { return timeSec * 1000; }

}  // namespace tonvik
