#pragma once
// The master mix as the workstation's mixer would play it: per channel its
// fader, pan, mute and solo, the drum bus and the compressor's make-up gain,
// and the effect plug-ins, run through the engine's own filters so that an
// export sounds like playback; then the master strip's plug-ins and volume.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dsp/audio_buffer.h"

namespace tonvik::dsp {

struct ChannelSettings {
  double volume = 1.0;
  double pan = 0.0;  // -1 left .. 1 right
  bool muted = false;
  bool soloed = false;
  bool compressor = false;
  bool eq = false;
  bool reverb = false;
  bool overdrive = false;
  double reverbMix = 0.0;
  double reverbRoomSize = 0.5;
  double eqCutoff = 1.0;  // slider position 0..1
  double overdriveAmount = 0.0;
  double compressorThresholdDb = -24.0;
  double compressorRatio = 3.5;
};

// The channel a stem key plays on ("vocals_rendered" plays on "vocals").
std::string channelOfStem(const std::string& stemKey);

class MixerState {
 public:
  void set(const std::string& channel, const ChannelSettings& settings) { channels_[channel] = settings; }
  // A channel nobody set has the defaults; "instrumental", "synth" and
  // "original" start muted, since they duplicate what the stems play.
  ChannelSettings channel(const std::string& name) const;
  // Gain of a channel's voice: mute, the drum bus, solo and the compressor's
  // make-up gain, limited to 0..4. `drumPiecesPresent`: the combined "drums"
  // stem is only heard through its pieces when they are mixed too.
  double effectiveVolume(const std::string& channel, bool drumPiecesPresent) const;
  // The master's gain: its volume, times the make-up gain when its compressor is on.
  double masterVolume() const;

 private:
  std::map<std::string, ChannelSettings> channels_;
};

// 20 + 19980 x^3 Hz: the EQ slider's frequency.
double sliderToFrequencyHz(double slider);

// Sums stems one at a time (each may be freed once added), stereo, at one rate.
class MixBus {
 public:
  MixBus(MixerState mixer, int sampleRateHz, bool drumPiecesPresent);
  ~MixBus();
  MixBus(const MixBus&) = delete;
  MixBus& operator=(const MixBus&) = delete;
  // `audio` must have the bus's rate; mono is heard on both sides.
  void add(const std::string& stemKey, const AudioBuffer& audio);
  // Runs the master strip and returns the mix (stereo, as long as the longest stem).
  AudioBuffer finish();

 private:
  MixerState mixer_;
  int sampleRateHz_;
  bool drumPiecesPresent_;
  std::vector<float> left_, right_;
};

}  // namespace tonvik::dsp
