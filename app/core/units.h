#pragma once
// Conversions between the time units of the workstation, in one place so that
// every caller rounds the same way. The engine seeks in milliseconds; the
// state and the service speak seconds.
#include <cmath>

namespace tonvik {

// Seeks of the transport: halves round away from zero (3.0625 s → 3063 ms).
inline long long secondsToMsRounded(double timeSec) { return std::llround(timeSec * 1000.0); }

// The re-created original mix joins at whole milliseconds already played
// (3.0625 s → 3062 ms), so it never starts ahead of the stems.
inline double secondsToMsTruncated(double timeSec) { return std::trunc(timeSec * 1000.0); }

inline double msToSeconds(double timeMs) { return timeMs / 1000.0; }

// Token lifetimes and epoch times arrive in whole seconds.
inline long long wholeSecondsToMs(long long timeSec) { return timeSec * 1000; }

}  // namespace tonvik
