#pragma once
// What the mixer's controls do to the workstation and the engine: faders,
// pans, mutes, solos, plug-in slots and their settings, the drum bus, the
// meter bridge's chips and nudges, and what a meter is allowed to show. The
// docked mixer, the studio mixer sheet, the drum group and the meter bridge
// are views over these; nothing here knows a widget. UI thread only.
#include <QString>
#include <QStringList>
#include <vector>

#include "core/ordered_map.h"

namespace tonvik {

class TonvikDAWState;

// The drum pieces in the order the group shows and re-applies them.
const QStringList& drumPieceKeys();
// "drums" or one of its pieces.
bool isDrumStem(const QString& key);

class MixerOperations {
 public:
  explicit MixerOperations(TonvikDAWState& state) : state_(state) {}
  MixerOperations(const MixerOperations&) = delete;
  MixerOperations& operator=(const MixerOperations&) = delete;

  // ---- Which strips the mixers show
  // Stem strips in the order of the stem selection, without "instrumental"
  // and the drum stems (those belong to the drum group).
  std::vector<QString> stemStripChannels() const;
  bool showsDrumGroup() const;
  // Chips of the meter bridge: every selected stem but the drum pieces; the
  // pop/rock stems first in their order, the rest alphabetically, and
  // "instrumental" always last.
  static std::vector<QString> meterBridgeOrder(const OrderedSet<QString>& stems);

  // The level a strip's meter shows: the channel's level while the transport
  // runs, the strip is live (its channel plays; the master and the drum bus
  // while anything plays) and the channel is not muted; 0 otherwise.
  enum class StripKind { channel, master, drumBus };
  double shownLevel(const QString& channel, StripKind kind);

  // ---- Channel strips
  // Where a pan applies: the channel's own voice, or on the docked master
  // strip every voice (their own stored pans unchanged).
  enum class PanScope { ownVoice, everyVoice };
  void setVolume(const QString& channel, double volume);            // schedules an autosave
  void resetVolume(const QString& channel);                         // to 1.0, no autosave
  void setPan(const QString& channel, double pan, PanScope scope);  // schedules an autosave
  void resetPan(const QString& channel, PanScope scope);            // to 0, no autosave
  void toggleMute(const QString& channel);
  void toggleSolo(const QString& channel);
  // Stores a slot's new plug-in and applies the chain; choosing the name the
  // slot already holds does nothing.
  void choosePlugin(const QString& channel, int slot, const QString& plugin);

  // The settings the plug-in dialog moves; each movement is heard at once.
  enum class PluginSetting {
    reverbMix,
    reverbRoomSize,
    eqCutoff,
    overdriveAmount,
    compressorThreshold,
    compressorRatio
  };
  void setPluginSetting(const QString& channel, PluginSetting setting, double value);
  double pluginSetting(const QString& channel, PluginSetting setting);

  // ---- Drum group: the bus "drums" scales and silences its five pieces; the
  // combined drums voice itself stays silent. Every change but a solo marks
  // the strip's key as edited; none schedules an autosave.
  void setDrumVolume(const QString& key, double volume);
  void resetDrumVolume(const QString& key);
  void toggleDrumMute(const QString& key);
  void setDrumPan(const QString& piece, double pan);
  void resetDrumPan(const QString& piece);
  // Unlike a channel strip, a piece's slot re-applies even for the same name.
  void chooseDrumPlugin(const QString& piece, int slot, const QString& plugin);
  // The drums voice at 0, then each piece's volume again.
  void updateDrumVolumes();
  // The bus level follows the pieces: the root of their summed squares,
  // limited to 1. Installed once at the workstation's start.
  void installDrumMeter();

  // ---- Meter bridge
  // Selects the stem for editing (X-Ray mode when its notes carry contours)
  // and starts generating it when it was never generated and can be.
  void selectStemFromChip(const QString& stem);
  // Moves the stem's start by `deltaSec`, kept within -10..10 s; heard from
  // the next seek or when the stem's voice is re-created.
  void nudgeStemOffset(const QString& stem, double deltaSec);

  // "C", "R 25", "L 60".
  static QString panText(double pan);
  // "100%".
  static QString volumeText(double volume);

 private:
  void applyPan(const QString& channel, double pan, PanScope scope);
  void applyVolume(const QString& channel);
  void applyDrumChange(const QString& key);
  void applyChain(const QString& channel);

  TonvikDAWState& state_;
};

}  // namespace tonvik
