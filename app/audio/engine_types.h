#pragma once
// How the workstation state names what it owns in the audio engine.
#include "tonvik/engine/Engine.h"

namespace tonvik {
using EngineSource = engine::SourceId;    // a sound loaded under a name
using VoiceHandle = engine::VoiceHandle;  // one playing instance; never reused
}  // namespace tonvik
