/*
 * Holds the logic behind one channel's mixer settings: slot access, partial updates, compressor
 * make-up gain and the JSON round trip. Plug-ins are identified by name in four slots, while their
 * settings live in separate fields that exist whether or not the plug-in is loaded. Filling a slot
 * through setPlugin therefore changes no setting; startAudible is the separate step that moves a
 * neutral setting to one that can be heard.
 */
#include "models/channel_state.h"

#include <algorithm>
#include <cmath>

namespace tonvik {

void ChannelState::startAudible(const QString& name) {
  // Only a setting at its neutral end is moved: a reverb mix of 0.0 becomes 0.5, while 0.2 stays.
  // For the EQ the neutral end is the top, hence the reversed comparison, and the three band gains
  // are not considered.
  if (name == QLatin1String("Reverb") && reverbMix <= 0.0) reverbMix = kAudibleReverbMix;
  if (name == QLatin1String("Overdrive") && overdriveAmount <= 0.0) overdriveAmount = kAudibleOverdrive;
  if (name == QLatin1String("EQ") && eqCutoff >= 1.0) eqCutoff = kAudibleEqCutoff;
}

ChannelState ChannelState::copyWith(const Changes& c) const {
  // A field left unset in the changes keeps its current value. One that is set is applied even
  // when it holds zero or an empty list, so an empty rmsEnvelope clears the old one.
  ChannelState s = *this;
  if (c.volume) s.volume = *c.volume;
  if (c.pan) s.pan = *c.pan;
  if (c.isMuted) s.isMuted = *c.isMuted;
  if (c.isSoloed) s.isSoloed = *c.isSoloed;
  if (c.plugin1) s.plugin1 = *c.plugin1;
  if (c.plugin2) s.plugin2 = *c.plugin2;
  if (c.plugin3) s.plugin3 = *c.plugin3;
  if (c.plugin4) s.plugin4 = *c.plugin4;
  if (c.reverbMix) s.reverbMix = *c.reverbMix;
  if (c.reverbRoomSize) s.reverbRoomSize = *c.reverbRoomSize;
  if (c.eqCutoff) s.eqCutoff = *c.eqCutoff;
  if (c.eqLowGain) s.eqLowGain = *c.eqLowGain;
  if (c.eqMidGain) s.eqMidGain = *c.eqMidGain;
  if (c.eqHighGain) s.eqHighGain = *c.eqHighGain;
  if (c.overdriveAmount) s.overdriveAmount = *c.overdriveAmount;
  if (c.compressorThreshold) s.compressorThreshold = *c.compressorThreshold;
  if (c.compressorRatio) s.compressorRatio = *c.compressorRatio;
  if (c.rmsEnvelope) s.rmsEnvelope = *c.rmsEnvelope;
  return s;
}

const QString& ChannelState::plugin(int slot) const {
  switch (slot) {
    case 1: return plugin1;
    case 2: return plugin2;
    case 3: return plugin3;
    // Any slot number outside 1 to 3 lands on the fourth slot, here and in setPlugin, so both
    // address the same field for the same number.
    default: return plugin4;
  }
}

bool ChannelState::hasPlugin(const QString& name) const {
  return plugin1 == name || plugin2 == name || plugin3 == name || plugin4 == name;
}

double ChannelState::makeUpGain() const {
  if (!hasPlugin(QStringLiteral("Compressor"))) return 1.0;
  // With the defaults, -24 dB and a ratio of 3.5, this is 24 x 0.714 x 0.4, about 6.86 dB, which
  // the next line turns into a factor of about 2.2. A ratio of 1 gives 0 dB and a factor of 1.
  const double makeUpDb = std::abs(compressorThreshold) * (1.0 - 1.0 / compressorRatio) * 0.4;
  return std::pow(10.0, makeUpDb / 20.0);
}

void ChannelState::setPlugin(int slot, const QString& name) {
  switch (slot) {
    case 1: plugin1 = name; break;
    case 2: plugin2 = name; break;
    case 3: plugin3 = name; break;
    default: plugin4 = name; break;
  }
}

Json ChannelState::toJson() const {
  Json j = Json::object();
  j["volume"] = volume;
  j["pan"] = pan;
  j["isMuted"] = isMuted;
  j["isSoloed"] = isSoloed;
  j["plugin1"] = toStd(plugin1);
  j["plugin2"] = toStd(plugin2);
  j["plugin3"] = toStd(plugin3);
  j["plugin4"] = toStd(plugin4);
  j["reverbMix"] = reverbMix;
  j["reverbRoomSize"] = reverbRoomSize;
  j["eqCutoff"] = eqCutoff;
  j["eqLowGain"] = eqLowGain;
  j["eqMidGain"] = eqMidGain;
  j["eqHighGain"] = eqHighGain;
  j["overdriveAmount"] = overdriveAmount;
  j["compressorThreshold"] = compressorThreshold;
  j["compressorRatio"] = compressorRatio;
  j["rmsEnvelope"] = rmsEnvelope;
  return j;
}

ChannelState ChannelState::fromJson(const Json& j) {
  // Starts from the member defaults, and each read passes the current member as its fallback, so
  // the defaults are defined in one place only.
  ChannelState s;
  s.volume = json::number(j, "volume", s.volume);
  s.pan = json::number(j, "pan", s.pan);
  s.isMuted = json::flag(j, "isMuted", s.isMuted);
  s.isSoloed = json::flag(j, "isSoloed", s.isSoloed);
  s.plugin1 = json::text(j, "plugin1", s.plugin1);
  s.plugin2 = json::text(j, "plugin2", s.plugin2);
  s.plugin3 = json::text(j, "plugin3", s.plugin3);
  s.plugin4 = json::text(j, "plugin4", s.plugin4);
  s.reverbMix = json::number(j, "reverbMix", s.reverbMix);
  s.reverbRoomSize = json::number(j, "reverbRoomSize", s.reverbRoomSize);
  // A stored cutoff above the range is brought down to 1.0, the fully open position; the lower end
  // is not limited.
  s.eqCutoff = std::min(1.0, json::number(j, "eqCutoff", s.eqCutoff));
  s.eqLowGain = json::number(j, "eqLowGain", s.eqLowGain);
  s.eqMidGain = json::number(j, "eqMidGain", s.eqMidGain);
  s.eqHighGain = json::number(j, "eqHighGain", s.eqHighGain);
  s.overdriveAmount = json::number(j, "overdriveAmount", s.overdriveAmount);
  // Records written by older clients use snake-case keys for the compressor.
  s.compressorThreshold = json::optionalNumber(j, "compressorThreshold")
                              .value_or(json::number(j, "compressor_threshold", s.compressorThreshold));
  // The camel-case key wins when both spellings are present; the default applies only when neither
  // gives a number.
  s.compressorRatio =
      json::optionalNumber(j, "compressorRatio").value_or(json::number(j, "compressor_ratio", s.compressorRatio));
  if (j.is_object()) {
    auto it = j.find("rmsEnvelope");
    if (it != j.end() && it->is_array()) {
      s.rmsEnvelope.reserve(it->size());
      // An entry's index is its position in time, so an element that is not a number is given 0.0
      // as its fallback instead of being skipped, which would shift the later values earlier.
      for (const auto& v : *it) s.rmsEnvelope.push_back(json::asNumber(v, 0.0));
    }
  }
  return s;
}

}  // namespace tonvik
