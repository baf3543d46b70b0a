#pragma once
// The engine decodes through the project's one decoder (engine/decode).

#include "tonvik/audio/Decoder.h"

namespace tonvik::engine::detail {

using audio::decodeAll;
using audio::Decoder;
using audio::PlanarAudio;

}  // namespace tonvik::engine::detail
