#pragma once
// The workstation's operations on the audio engine: loading stems and the
// original mix, transport, seeking, volumes, effect chains, the synth layer.
// UI thread only.
namespace tonvik {

class TonvikDAWState;

class DawAudioController {
 public:
  explicit DawAudioController(TonvikDAWState& state) : state_(state) {}
  DawAudioController(const DawAudioController&) = delete;
  DawAudioController& operator=(const DawAudioController&) = delete;

 protected:
  TonvikDAWState& state_;
};

}  // namespace tonvik
