#pragma once
// Per-channel mixer settings and the stem's loudness envelope. The JSON form is
// part of the autosave and of project archives, so its keys and their order are fixed.
#include <QString>
#include <optional>
#include <vector>

#include "core/json.h"

namespace tonvik {

struct ChannelState {
  double volume = 1.0;
  double pan = 0.0;
  bool isMuted = false;
  bool isSoloed = false;
  QString plugin1 = QStringLiteral("None");
  QString plugin2 = QStringLiteral("None");
  QString plugin3 = QStringLiteral("None");
  QString plugin4 = QStringLiteral("None");
  double reverbMix = 0.0;
  double reverbRoomSize = 0.5;
  double eqCutoff = 1.0;  // low-pass position 0..1
  double eqLowGain = 0.0;
  double eqMidGain = 0.0;
  double eqHighGain = 0.0;
  double overdriveAmount = 0.0;
  double compressorThreshold = -24.0;  // dB
  double compressorRatio = 3.5;
  std::vector<double> rmsEnvelope;  // 10 values per second

  struct Changes {
    std::optional<double> volume, pan;
    std::optional<bool> isMuted, isSoloed;
    std::optional<QString> plugin1, plugin2, plugin3, plugin4;
    std::optional<double> reverbMix, reverbRoomSize, eqCutoff, eqLowGain, eqMidGain, eqHighGain, overdriveAmount,
        compressorThreshold, compressorRatio;
    std::optional<std::vector<double>> rmsEnvelope;
  };

  ChannelState copyWith(const Changes& c) const;
  const QString& plugin(int slot) const;  // slot 1..4
  bool hasPlugin(const QString& name) const;
  // The compressor's make-up gain as a linear factor (1 without a
  // "Compressor" slot): |threshold| x (1 - 1/ratio) x 0.4 dB.
  double makeUpGain() const;
  void setPlugin(int slot, const QString& name);
  // A plug-in just put in a slot is heard at once: the settings of `name`
  // still at their silent position (a dry reverb, no drive, a low-pass open
  // to the top) move to a musical starting point; anything the user set stays.
  void startAudible(const QString& name);
  static constexpr double kAudibleReverbMix = 0.5;  // as a stem's reverb was always heard
  static constexpr double kAudibleOverdrive = 0.25;
  static constexpr double kAudibleEqCutoff = 0.7;  // about 6.9 kHz

  Json toJson() const;
  // Missing or null keys take the defaults; any numeric kind is accepted.
  static ChannelState fromJson(const Json& json);
  static ChannelState fromMap(const Json& map) { return fromJson(map); }

  bool operator==(const ChannelState&) const = default;
};

}  // namespace tonvik
