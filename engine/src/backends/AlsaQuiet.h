#pragma once

namespace tonvik::engine::detail {

// libasound prints its own diagnostics to stderr when SDL probes a machine
// without a sound card; SDL reports the failure through SDL_GetError anyway.
// Installs a silent error handler in the libasound that SDL will load (once
// per process; does nothing when libasound is absent). Thread: control.
void silenceAlsaDiagnostics();

}  // namespace tonvik::engine::detail
