/*
 * Sums stems into one stereo mix, applying the mixer's gains and effect chains. MixBus::add asks
 * MixerState for a stem's gain, runs a copy of the stem through its own chain and pans it into the
 * shared left and right sums. MixBus::finish then runs the master chain and the master volume over
 * those sums and hands them out, so it belongs after the last add.
 */
#include "dsp/mixdown.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "FilterDsp.h"
#include "dsp/stem_catalog.h"

namespace tonvik::dsp {

namespace {

namespace engine = tonvik::engine;
using engine::detail::FilterDsp;

constexpr std::size_t kChainBlockFrames = 4096;

// Gives back 40 percent of the reduction a 0 dB signal would get, as a linear factor. The default
// -24 dB and ratio 3.5 make 24 * 0.714 * 0.4 = 6.86 dB, a factor of about 2.2.
double makeUpFactor(const ChannelSettings& s) {
  const double ratio = s.compressorRatio;
  // Written as a negation so that NaN takes this exit too, along with zero and negative ratios.
  if (!(ratio > 0.0)) return 1.0;
  const double makeUpDb = std::fabs(s.compressorThresholdDb) * (1.0 - 1.0 / ratio) * 0.4;
  return std::pow(10.0, makeUpDb / 20.0);
}

std::unique_ptr<FilterDsp> filter(engine::FilterKind kind, int rateHz) {
  return engine::detail::makeFilterDsp(kind, static_cast<float>(rateHz));
}

void configureEq(FilterDsp& eq, const ChannelSettings& s) {
  namespace bq = engine::biquad;
  eq.setParam(bq::Wet, 1.0f);
  eq.setParam(bq::Type, static_cast<float>(bq::LowPass));
  eq.setParam(bq::Resonance, 3.0f);
  // The slider's curve ends at 20000 Hz, so positions above about 0.93 all give the 16000 Hz
  // limit, the default of 1 among them.
  eq.setParam(bq::Frequency, static_cast<float>(std::clamp(sliderToFrequencyHz(s.eqCutoff), 10.0, 16000.0)));
}

void configureCompressor(FilterDsp& compressor, const ChannelSettings& s) {
  namespace cp = engine::compressor;
  compressor.setParam(cp::Wet, 1.0f);
  compressor.setParam(cp::ThresholdDb, static_cast<float>(std::clamp(s.compressorThresholdDb, -80.0, 0.0)));
  compressor.setParam(cp::Ratio, static_cast<float>(std::clamp(s.compressorRatio, 1.0, 10.0)));
}

void configureReverb(FilterDsp& reverb, double wet, double roomSize) {
  reverb.setParam(engine::freeverb::Wet, static_cast<float>(std::clamp(wet, 0.0, 1.0)));
  reverb.setParam(engine::freeverb::RoomSize, static_cast<float>(std::clamp(roomSize, 0.0, 1.0)));
}

// The stem source's chain in the engine's order: reverb, compressor, EQ, overdrive.
std::vector<std::unique_ptr<FilterDsp>> stemChain(const ChannelSettings& s, int rateHz) {
  // The order of the blocks below is the order of processing; swapping two of them changes the
  // sound, since the compressor and the overdrive react to the level they receive.
  std::vector<std::unique_ptr<FilterDsp>> chain;
  if (s.reverb) {
    // A reverb whose mix was never moved is heard half wet, as in playback.
    chain.push_back(filter(engine::FilterKind::Freeverb, rateHz));
    configureReverb(*chain.back(), s.reverbMix > 0.0 ? s.reverbMix : 0.5, s.reverbRoomSize);
  }
  if (s.compressor) {
    chain.push_back(filter(engine::FilterKind::Compressor, rateHz));
    configureCompressor(*chain.back(), s);
  }
  if (s.eq) {
    chain.push_back(filter(engine::FilterKind::BiquadResonant, rateHz));
    configureEq(*chain.back(), s);
  }
  if (s.overdrive) {
    chain.push_back(filter(engine::FilterKind::WaveShaper, rateHz));
    chain.back()->setParam(engine::waveshaper::Amount, static_cast<float>(std::clamp(s.overdriveAmount, -1.0, 1.0)));
  }
  return chain;
}

// The master's global chain: reverb (its mix as set), EQ, compressor; overdrive has no master counterpart.
std::vector<std::unique_ptr<FilterDsp>> masterChain(const ChannelSettings& s, int rateHz) {
  std::vector<std::unique_ptr<FilterDsp>> chain;
  if (s.reverb) {
    chain.push_back(filter(engine::FilterKind::Freeverb, rateHz));
    configureReverb(*chain.back(), s.reverbMix, s.reverbRoomSize);
  }
  if (s.eq) {
    chain.push_back(filter(engine::FilterKind::BiquadResonant, rateHz));
    configureEq(*chain.back(), s);
  }
  if (s.compressor) {
    chain.push_back(filter(engine::FilterKind::Compressor, rateHz));
    configureCompressor(*chain.back(), s);
  }
  return chain;
}

// Each block passes in place through the whole chain before the next one starts. The same filter
// objects serve all blocks, so what they remember carries across block edges. 10000 frames run as
// 4096, 4096 and 1808.
void runChain(std::vector<std::unique_ptr<FilterDsp>>& chain, float* left, float* right, std::size_t frames) {
  for (std::size_t at = 0; at < frames; at += kChainBlockFrames) {
    const int n = static_cast<int>(std::min(kChainBlockFrames, frames - at));
    for (auto& f : chain) f->process(left + at, right + at, n);
  }
}

}  // namespace

std::string channelOfStem(const std::string& stemKey) {
  static const std::string kRendered = "_rendered";
  // The strict size test leaves a key that is nothing but the suffix as it is, rather than cutting
  // it down to an empty name.
  if (stemKey.size() > kRendered.size() && stemKey.ends_with(kRendered))
    return stemKey.substr(0, stemKey.size() - kRendered.size());
  return stemKey;
}

double sliderToFrequencyHz(double slider) { return 20.0 + 19980.0 * slider * slider * slider; }

ChannelSettings MixerState::channel(const std::string& name) const {
  // Stored settings are taken whole: once "synth" has been set, its mute is whatever was set, and
  // the default mute below no longer applies.
  if (auto it = channels_.find(name); it != channels_.end()) return it->second;
  ChannelSettings defaults;
  defaults.muted = name == "instrumental" || name == "synth" || name == "original";
  return defaults;
}

// Mute is checked before solo, so a muted channel stays silent even when soloed. A drum piece also
// answers to the "drums" channel: its mute silences the piece, and its fader multiplies in, so a
// piece at 0.5 on a bus at 0.8 plays at 0.4.
double MixerState::effectiveVolume(const std::string& name, bool drumPiecesPresent) const {
  if (name == "drums" && drumPiecesPresent) return 0.0;
  const ChannelSettings s = channel(name);
  if (s.muted) return 0.0;
  double v = s.volume;
  const bool piece = isDrumPiece(name);
  if (piece) {
    const ChannelSettings bus = channel("drums");
    if (bus.muted) return 0.0;
    v *= bus.volume;
  }
  // A soloed channel counts here even when its stem is not part of this mix, and then silences the
  // others.
  const bool anySolo = std::any_of(channels_.begin(), channels_.end(), [](const auto& c) { return c.second.soloed; });
  // Soloing the drum bus keeps its pieces audible, while soloing one piece silences its siblings.
  if (anySolo && !s.soloed && !(piece && channel("drums").soloed)) return 0.0;
  if (s.compressor) v *= makeUpFactor(s);
  return std::clamp(v, 0.0, 4.0);
}

double MixerState::masterVolume() const {
  const ChannelSettings s = channel("master");
  if (s.muted) return 0.0;
  return s.compressor ? std::clamp(s.volume * makeUpFactor(s), 0.0, 4.0) : s.volume;
}

MixBus::MixBus(MixerState mixer, int sampleRateHz, bool drumPiecesPresent)
    : mixer_(std::move(mixer)), sampleRateHz_(sampleRateHz), drumPiecesPresent_(drumPiecesPresent) {}

MixBus::~MixBus() = default;

void MixBus::add(const std::string& stemKey, const AudioBuffer& audio) {
  const std::string name = channelOfStem(stemKey);
  const double gain = mixer_.effectiveVolume(name, drumPiecesPresent_);
  const std::size_t frames = audio.frameCount();
  // Grown before the silence check below, so a muted stem still counts towards the length of the
  // mix.
  if (left_.size() < frames) {
    left_.resize(frames, 0.0f);
    right_.resize(frames, 0.0f);
  }
  if (gain <= 0.0 || audio.channels.empty()) return;
  const ChannelSettings s = mixer_.channel(name);
  // Copies, because the chain works in place and the caller's audio must stay unchanged.
  std::vector<float> left = audio.channels[0];
  std::vector<float> right = audio.channels.size() > 1 ? audio.channels[1] : audio.channels[0];
  // Built anew for each stem, so no reverb tail or compressor state leaks from one stem into the
  // next.
  auto chain = stemChain(s, sampleRateHz_);
  runChain(chain, left.data(), right.data(), frames);
  // Constant-power pan, as the engine's voices are panned.
  const double angle = (std::clamp(s.pan, -1.0, 1.0) + 1.0) * std::numbers::pi / 4.0;
  // Pan 0 is an angle of 45 degrees and gives both sides about 0.707 of the gain; pan -1 gives the
  // left all of it and the right none. The squares of the two add up to the gain squared at each
  // position.
  const auto gainLeft = static_cast<float>(gain * std::cos(angle));
  const auto gainRight = static_cast<float>(gain * std::sin(angle));
  for (std::size_t i = 0; i < frames; ++i) {
    left_[i] += gainLeft * left[i];
    right_[i] += gainRight * right[i];
  }
}

AudioBuffer MixBus::finish() {
  auto chain = masterChain(mixer_.channel("master"), sampleRateHz_);
  // The chain runs before the volume, so moving the master fader does not change how hard the
  // master compressor works.
  runChain(chain, left_.data(), right_.data(), left_.size());
  const auto volume = static_cast<float>(mixer_.masterVolume());
  for (std::size_t i = 0; i < left_.size(); ++i) {
    left_[i] *= volume;
    right_[i] *= volume;
  }
  AudioBuffer out;
  out.sampleRateHz = sampleRateHz_;
  out.channels = {std::move(left_), std::move(right_)};
  // Moving from a vector does not promise to leave it empty; clearing makes a later add start from
  // silence.
  left_.clear();
  right_.clear();
  return out;
}

}  // namespace tonvik::dsp
