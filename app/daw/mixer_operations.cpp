/*
 * Turns gestures on the mixer, the drum group and the meter bridge into stored channel state, then
 * brings the engine into line with it. An edit to a strip first writes its value inside
 * state_.update and only then applies it, because the volume and plug-in steps take their values
 * from the stored state. Volumes and plug-in chains go through state_.audio(), while pans, the
 * global volume and the silencing of the drums voice go straight to the engine. The level and text
 * functions only read. The drum bus meter works by itself once installDrumMeter has connected it
 * to the pieces.
 */
#include "daw/mixer_operations.h"

#include <algorithm>
#include <cmath>

#include "audio/audio_engine.h"
#include "core/async.h"
#include "main/tonvik_daw_state.h"

namespace tonvik {

namespace {
const QString kMaster = QStringLiteral("master");
const QString kDrums = QStringLiteral("drums");
const QString kOriginal = QStringLiteral("original");
const QString kSynth = QStringLiteral("synth");
const QString kInstrumental = QStringLiteral("instrumental");
constexpr double kMaxStemOffsetSec = 10.0;
}  // namespace

bool isDrumStem(const QString& key) { return key == kDrums || TonvikDAWStateBase::isDrumPiece(key); }

// Built on the first call and kept for the life of the program, so callers may hold the reference.
const QStringList& drumPieceKeys() {
  static const QStringList keys = {QStringLiteral("kick"), QStringLiteral("snare"), QStringLiteral("hihat"),
                                   QStringLiteral("toms"), QStringLiteral("cymbals")};
  return keys;
}

std::vector<QString> MixerOperations::stemStripChannels() const {
  std::vector<QString> stems;
  for (const QString& stem : state_.targetStemsSelection)
    if (stem != kInstrumental && !isDrumStem(stem)) stems.push_back(stem);
  return stems;
}

// True for the combined "drums" stem alone as well as for any single piece, so either one brings
// up the group.
bool MixerOperations::showsDrumGroup() const {
  return std::any_of(state_.targetStemsSelection.begin(), state_.targetStemsSelection.end(), isDrumStem);
}

// Sorts the stems into three buckets and joins them at the end. Drum pieces are dropped, but
// "drums" itself passes through like any other stem.
std::vector<QString> MixerOperations::meterBridgeOrder(const OrderedSet<QString>& stems) {
  std::vector<QString> known;
  std::vector<QString> others;
  bool instrumental = false;
  for (const QString& stem : stems) {
    if (TonvikDAWStateBase::isDrumPiece(stem)) continue;
    // Tested before popRockStems, so this stem ends up last whether or not that list holds it.
    if (stem == kInstrumental) {
      instrumental = true;
    } else if (TonvikDAWStateBase::popRockStems.contains(stem)) {
      known.push_back(stem);
    } else {
      others.push_back(stem);
    }
  }
  std::sort(known.begin(), known.end(), [](const QString& a, const QString& b) {
    return TonvikDAWStateBase::popRockStems.indexOf(a) < TonvikDAWStateBase::popRockStems.indexOf(b);
  });
  std::sort(others.begin(), others.end());
  known.insert(known.end(), others.begin(), others.end());
  if (instrumental) known.push_back(kInstrumental);
  return known;
}

// The master and the drum bus share one test: they are live as soon as activeLayers holds
// anything. The mute checked is the channel's own, so a muted "drums" reads 0 even while its
// pieces have levels.
double MixerOperations::shownLevel(const QString& channel, StripKind kind) {
  if (!state_.isPlaying) return 0.0;
  const bool live = kind == StripKind::channel ? state_.activeLayers.contains(channel) : !state_.activeLayers.empty();
  if (!live || state_.getChannelState(channel).isMuted) return 0.0;
  return state_.meterLevel(channel).value();
}

// ---- Channel strips

void MixerOperations::applyVolume(const QString& channel) {
  // The master's volume is the engine's global volume. Any other channel's loudness also depends
  // on mutes, solos and the drum bus, so all volumes are worked out again instead of setting one
  // voice.
  if (channel == kMaster) {
    audioEngine().setGlobalVolume(static_cast<float>(state_.getChannelState(kMaster).volume));
  } else {
    state_.audio().refreshAllVolumes();
  }
}

void MixerOperations::setVolume(const QString& channel, double volume) {
  state_.update([&] { state_.getChannelState(channel).volume = volume; });
  state_.triggerAutoSave();
  applyVolume(channel);
}

void MixerOperations::resetVolume(const QString& channel) {
  state_.update([&] { state_.getChannelState(channel).volume = 1.0; });
  applyVolume(channel);
}

// Only voices that exist and are still valid in the engine are touched; otherwise the stored pan
// waits for the channel's next voice. The clamp to -1..1 applies to what the engine gets, not to
// the stored value.
void MixerOperations::applyPan(const QString& channel, double pan, PanScope scope) {
  engine::Engine& e = audioEngine();
  auto panVoice = [&](const std::optional<VoiceHandle>& h, double p) {
    if (h && e.isValidVoiceHandle(*h)) e.setPan(*h, static_cast<float>(std::clamp(p, -1.0, 1.0)));
  };
  // Here `channel` plays no part, and the return keeps its own voice from being panned a second
  // time below.
  if (scope == PanScope::everyVoice) {
    panVoice(state_.originalMixHandle, pan);
    panVoice(state_.synthHandle, pan);
    for (const auto& [stem, h] : state_.stemHandles) panVoice(h, pan);
    return;
  }
  if (channel == kOriginal) {
    panVoice(state_.originalMixHandle, pan);
  } else if (channel == kSynth) {
    panVoice(state_.synthHandle, pan);
  } else if (const VoiceHandle* h = state_.stemHandles.get(channel)) {
    panVoice(*h, pan);
  }
}

// The pan is stored under `channel` alone, even when the scope reaches every voice.
void MixerOperations::setPan(const QString& channel, double pan, PanScope scope) {
  state_.update([&] { state_.getChannelState(channel).pan = pan; });
  state_.triggerAutoSave();
  applyPan(channel, pan, scope);
}

void MixerOperations::resetPan(const QString& channel, PanScope scope) {
  state_.update([&] { state_.getChannelState(channel).pan = 0.0; });
  applyPan(channel, 0.0, scope);
}

void MixerOperations::toggleMute(const QString& channel) {
  state_.update([&] {
    ChannelState& c = state_.getChannelState(channel);
    c.isMuted = !c.isMuted;
  });
  state_.audio().refreshAllVolumes();
}

void MixerOperations::toggleSolo(const QString& channel) {
  state_.update([&] {
    // remove() tells whether the channel was soloed: if it was, the solo is now off, and if not,
    // it is inserted. Several channels can be soloed at once.
    if (!state_.soloedChannels.remove(channel)) state_.soloedChannels.insert(channel);
  });
  state_.audio().refreshAllVolumes();
}

void MixerOperations::applyChain(const QString& channel) {
  if (channel == kMaster) {
    state_.audio().applyMasterPlugins();
  } else {
    state_.audio().applyStemPlugins(channel);
  }
}

void MixerOperations::choosePlugin(const QString& channel, int slot, const QString& plugin) {
  // Returning before the update means that picking the same name again neither changes the state
  // nor reapplies the chain.
  if (state_.getChannelState(channel).plugin(slot) == plugin) return;
  state_.update([&] {
    ChannelState& c = state_.getChannelState(channel);
    c.setPlugin(slot, plugin);
    c.startAudible(plugin);
  });
  applyChain(channel);
}

namespace {
// Returns a reference into the channel, so one mapping serves both setPluginSetting, which writes
// through it, and pluginSetting, which reads it. compressorRatio leaves the switch by break to
// reach the final return, which gives every path a result. A new setting needs its own case, or it
// would act on the ratio.
double& settingField(ChannelState& c, MixerOperations::PluginSetting setting) {
  using S = MixerOperations::PluginSetting;
  switch (setting) {
    case S::reverbMix: return c.reverbMix;
    case S::reverbRoomSize: return c.reverbRoomSize;
    case S::eqCutoff: return c.eqCutoff;
    case S::overdriveAmount: return c.overdriveAmount;
    case S::compressorThreshold: return c.compressorThreshold;
    case S::compressorRatio: break;
  }
  return c.compressorRatio;
}
}  // namespace

// The value is stored as given and the channel's whole chain is applied again, not just the one
// setting. No autosave is scheduled.
void MixerOperations::setPluginSetting(const QString& channel, PluginSetting setting, double value) {
  state_.update([&] { settingField(state_.getChannelState(channel), setting) = value; });
  applyChain(channel);
}

double MixerOperations::pluginSetting(const QString& channel, PluginSetting setting) {
  return settingField(state_.getChannelState(channel), setting);
}

// ---- Drum group

void MixerOperations::applyDrumChange(const QString& key) {
  // A bus change alters the loudness of all the pieces, whereas a piece's change concerns only its
  // own voice.
  if (key == kDrums) {
    updateDrumVolumes();
  } else {
    state_.audio().updateStemVolume(key);
  }
}

void MixerOperations::setDrumVolume(const QString& key, double volume) {
  state_.update([&] {
    state_.getChannelState(key).volume = volume;
    state_.dirtyStems.insert(key);
  });
  applyDrumChange(key);
}

// Goes through setDrumVolume, so a reset also marks the key as edited.
void MixerOperations::resetDrumVolume(const QString& key) { setDrumVolume(key, 1.0); }

void MixerOperations::toggleDrumMute(const QString& key) {
  state_.update([&] {
    ChannelState& c = state_.getChannelState(key);
    c.isMuted = !c.isMuted;
    state_.dirtyStems.insert(key);
  });
  applyDrumChange(key);
}

void MixerOperations::setDrumPan(const QString& piece, double pan) {
  state_.update([&] {
    state_.getChannelState(piece).pan = pan;
    state_.dirtyStems.insert(piece);
  });
  if (const VoiceHandle* h = state_.stemHandles.get(piece); h && audioEngine().isValidVoiceHandle(*h))
    audioEngine().setPan(*h, static_cast<float>(std::clamp(pan, -1.0, 1.0)));
}

void MixerOperations::resetDrumPan(const QString& piece) { setDrumPan(piece, 0.0); }

void MixerOperations::chooseDrumPlugin(const QString& piece, int slot, const QString& plugin) {
  state_.update([&] {
    ChannelState& c = state_.getChannelState(piece);
    c.setPlugin(slot, plugin);
    c.startAudible(plugin);
    state_.dirtyStems.insert(piece);
  });
  state_.audio().applyStemPlugins(piece);
}

// Runs after each volume or mute change of the bus. The combined voice is held at 0 because it
// would otherwise sound on top of the separate pieces.
void MixerOperations::updateDrumVolumes() {
  if (const VoiceHandle* h = state_.stemHandles.get(kDrums); h && audioEngine().isValidVoiceHandle(*h))
    audioEngine().setVolume(*h, 0.0f);
  for (const QString& piece : drumPieceKeys()) state_.audio().updateStemVolume(piece);
}

// A change in any piece recomputes the bus from all of them: levels 0.3 and 0.4 with the rest at 0
// give sqrt(0.09 + 0.16) = 0.5, and two at 0.8 give about 1.13, cut to 1. A second call would
// connect every handler twice. The connections end with state_, but the handlers capture `this`,
// so this object has to live as long as state_.
void MixerOperations::installDrumMeter() {
  for (const QString& piece : drumPieceKeys()) {
    QObject::connect(&state_.meterLevel(piece), &ObservableNumber::valueChanged, &state_, [this] {
      double sumOfSquares = 0.0;
      for (const QString& p : drumPieceKeys())
        if (const auto* level = state_.meterLevels.get(p); level && *level)
          sumOfSquares += std::pow((*level)->value(), 2);
      state_.meterLevel(kDrums).setValue(std::clamp(std::sqrt(sumOfSquares), 0.0, 1.0));
    });
  }
}

// ---- Meter bridge

void MixerOperations::selectStemFromChip(const QString& stem) {
  state_.update([&] {
    state_.selectedStem = stem;
    // Stays false when the stem has no notes or they are not an array, so selecting such a stem
    // turns X-Ray mode off. One note with a contour that is not null is enough to turn it on.
    bool contoured = false;
    if (const Json* notes = state_.allStemsNotes.get(stem); notes && notes->is_array())
      for (const Json& note : *notes)
        contoured |= note.is_object() && note.contains("contour") && !note["contour"].is_null();
    state_.isXrayMode = contoured;
  });
  // The selection above holds either way. Generation needs the original mix and a task, must not
  // overlap other processing, and runs detached, so this returns without waiting for it.
  if (!state_.generatedStems.contains(stem) && state_.originalMixBytes && state_.currentTaskId && !state_.isProcessing)
    launchDetached(state_.api().generateStemOnDemand(stem));
}

void MixerOperations::nudgeStemOffset(const QString& stem, double deltaSec) {
  state_.update([&] {
    // A reference into the map, so the assignment below stores the result directly. Rounding comes
    // before the limit: 9.95 plus 0.1 gives 10.05 and is kept as 10.
    double& offset = state_.stemOffsets[stem];
    // Kept to the microsecond, so that presses of 0.1 add up without drift
    // while an offset found by an alignment keeps its precision.
    offset = std::clamp(std::round((offset + deltaSec) * 1e6) / 1e6, -kMaxStemOffsetSec, kMaxStemOffsetSec);
  });
}

QString MixerOperations::panText(double pan) {
  // Only an exact zero is centred: 0.004 rounds to 0 but still shows its side, as "R 0".
  if (pan == 0.0) return QStringLiteral("C");
  const long n = std::lround(std::abs(pan) * 100.0);
  return pan > 0 ? QStringLiteral("R %1").arg(n) : QStringLiteral("L %1").arg(n);
}

// Rounds to whole percent, so 0.704 reads "70%". Only %1 is a placeholder; the last percent sign
// is printed as it is.
QString MixerOperations::volumeText(double volume) { return QStringLiteral("%1%").arg(std::lround(volume * 100.0)); }

}  // namespace tonvik
