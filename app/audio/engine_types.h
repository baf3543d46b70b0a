#pragma once
// How the workstation state names what it owns in the audio engine.
#include <cstdint>

namespace tonvik {
using EngineSource = std::uint32_t;  // a sound loaded under a name
using VoiceHandle = std::uint32_t;   // one playing instance; never reused
}  // namespace tonvik
