#pragma once
// A stem as a 16-bit PCM WAV file that carries markers the way common audio
// editors read them back: a "cue " chunk with one point per marker and a
// LIST/adtl chunk naming each point with a "labl".
#include <string>
#include <vector>

#include "dsp/audio_buffer.h"

namespace tonvik::dsp {

struct CueMarker {
  double timeSec = 0.0;  // placed on the nearest frame, inside the audio
  std::string label;
};

// The whole file. Cue ids count from 1 in the markers' order.
std::string markedWavBytes(const AudioBuffer& audio, const std::vector<CueMarker>& markers);

}  // namespace tonvik::dsp
