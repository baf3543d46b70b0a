#pragma once

namespace tonvik::engine::detail {

// Everything SDL's audio subsystem must know before its first start in the
// process, whichever of playback and capture comes first: libasound kept
// quiet, and capture devices listed as a desktop's sound settings list them,
// monitors of outputs included (a machine whose only source is a monitor, or
// whose user chose one as the default, still has something to listen to).
// Thread: control.
void prepareSdlAudio();

}  // namespace tonvik::engine::detail
