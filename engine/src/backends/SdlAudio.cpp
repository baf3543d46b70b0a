#include "SdlAudio.h"

#include <SDL.h>

#include "AlsaQuiet.h"

namespace tonvik::engine::detail {

void prepareSdlAudio() {
    silenceAlsaDiagnostics();
    // Read once, when the subsystem first lists its devices.
    SDL_SetHint(SDL_HINT_AUDIO_INCLUDE_MONITORS, "1");
}

}  // namespace tonvik::engine::detail
