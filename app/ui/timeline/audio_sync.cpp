/*
 * Brings the playhead, meters, voice volumes and scroll positions into line with the audio engine,
 * one tick at a time. A tick reads the position from one playing voice, applies loop and trim
 * limits, and then derives two delayed times from it: one for the playhead and horizontal
 * scrolling, one for meters and cuts. The limits come first, so that the later steps work with the
 * position after a loop jump.
 */
#include "ui/timeline/audio_sync.h"

#include <algorithm>
#include <cmath>

#include "audio/audio_engine.h"
#include "daw/mixer_operations.h"
#include "main/tonvik_daw_state.h"

namespace tonvik::timeline {

namespace {

// A null list means that the channel has no cuts.
bool insideAny(const std::vector<CutRegion>* regions, double tSec) {
  if (!regions) return false;
  return std::any_of(regions->begin(), regions->end(), [&](const CutRegion& r) { return r.contains(tSec); });
}

}  // namespace

// Does nothing during an import. While stopped, it only copies the stored position to the
// playhead, unless the user is scrolling.
void AudioSync::tick(const DisplayNotes& notes, PitchRange range) {
  TonvikDAWState& s = state_;
  if (s.isImporting) return;
  if (!s.isPlaying) {
    if (!s.isUserScrolling) playhead_.setValue(s.playheadPosition);
    return;
  }

  engine::Engine& engine = audioEngine();
  std::optional<VoiceHandle> reference;
  // The original mix is the preferred clock; failing that, the first stem voice that is still
  // valid serves.
  if (s.originalMixHandle && engine.isValidVoiceHandle(*s.originalMixHandle)) {
    reference = s.originalMixHandle;
  } else {
    for (const auto& [stem, handle] : s.stemHandles) {
      if (engine.isValidVoiceHandle(handle)) {
        reference = handle;
        break;
      }
    }
  }
  if (!reference) {
    // Every voice has ended: playback is over.
    s.audio().pauseAllPlayers();
    s.jumpToTimelinePosition(0.0);
    return;
  }

  double positionSec = engine.playPositionSec(*reference);
  // An empty or reversed loop is ignored, as it would seek on every tick. With a loop of 8 to 12
  // s, position 12.02 seeks to 8, and the trim test below already sees 8.
  if (s.isLoopEnabled && s.loopEnd > s.loopStart && s.loopEnd > 0 && positionSec >= s.loopEnd) {
    s.audio().seekAllPlayers(s.loopStart);
    positionSec = s.loopStart;
  }
  // Applies only when the end is really trimmed; otherwise playback runs until the voices end.
  if (s.trimEnd < s.songDuration && positionSec >= s.trimEnd) {
    s.audio().pauseAllPlayers();
    s.audio().seekAllPlayers(s.trimStart);
    playhead_.setValue(s.trimStart);
    return;
  }

  // Held at zero, since just after the start the lag can exceed the position.
  const double displayedSec = std::max(0.0, positionSec - kDisplayLagSec);
  const double meterSec = std::max(0.0, positionSec - kMeterLagSec);
  playhead_.setValue(displayedSec);
  // Written in place: the playhead moves every frame and must not redraw the
  // whole workstation.
  s.playheadPosition = displayedSec;

  updateMeters(meterSec);
  applyCutRegionVolumes(meterSec);
  follow(notes, range, displayedSec, positionSec);
}

void AudioSync::updateMeters(double meterTimeSec) {
  TonvikDAWState& s = state_;
  auto volumeOf = [&](const QString& channel) {
    const ChannelState& c = s.getChannelState(channel);
    return c.isMuted ? 0.0 : c.volume;
  };
  // The master shows the power of what it mixes: the sum of the squared
  // levels of the layers heard, scaled by its fader.
  double mixedPower = 0.0;
  if (const auto* synth = s.meterLevels.get(QStringLiteral("synth"))) {
    (*synth)->setValue(calculateSynthLevel(s.rawNotes(), meterTimeSec) * volumeOf(QStringLiteral("synth")));
    if (s.activeLayers.contains(QStringLiteral("synth"))) mixedPower += std::pow((*synth)->value(), 2);
  }
  bool piecesPlay = false;
  for (const QString& piece : drumPieceKeys()) piecesPlay |= s.stemSources.contains(piece);
  for (const auto& [stem, source] : s.stemSources) {
    if (stem == QLatin1String("instrumental")) continue;
    // With its pieces loaded, the drum bus's level is theirs (the drum meter
    // listener), and the combined drums voice is silent.
    if (piecesPlay && stem == QLatin1String("drums")) continue;
    const auto* level = s.meterLevels.get(stem);
    if (!level) continue;
    const ChannelState& channel = s.getChannelState(stem);
    (*level)->setValue(calculateAudioLevel(channel.rmsEnvelope, meterTimeSec) * volumeOf(stem));
    // Levels add as power: 0.6 and 0.8 give sqrt(0.36 + 0.64) = 1.0, which a master fader at 0.5
    // shows as 0.5. The drum bus is left out, matching its voice, which applyCutRegionVolumes()
    // keeps at zero.
    if (stem != QLatin1String("drums") && s.getEffectiveVolume(stem) > 0) mixedPower += std::pow((*level)->value(), 2);
  }
  s.meterLevel(QStringLiteral("master"))
      .setValue(std::min(1.0, std::sqrt(mixedPower) * volumeOf(QStringLiteral("master"))));
}

// Sets every valid voice on each tick, so a voice gets its volume back as soon as a cut ends. The
// changes are submitted as one batch.
void AudioSync::applyCutRegionVolumes(double meterTimeSec) {
  TonvikDAWState& s = state_;
  engine::Engine& engine = audioEngine();
  const std::vector<CutRegion>* drumCuts = s.cutRegions.get(QStringLiteral("drums"));
  engine::CommandBatch batch;
  for (const auto& [stem, handle] : s.stemHandles) {
    if (!engine.isValidVoiceHandle(handle)) continue;
    // The combined drum stem is heard through its pieces.
    if (stem == QLatin1String("drums")) {
      batch.setVolume(handle, 0.0f);
      continue;
    }
    // A cut on the drum bus also silences its pieces: with drums cut from 10 to 12 s, each piece
    // is mute at 11 s.
    const bool cut = insideAny(s.cutRegions.get(stem), meterTimeSec) ||
                     (TonvikDAWStateBase::isDrumPiece(stem) && insideAny(drumCuts, meterTimeSec));
    batch.setVolume(handle, cut ? 0.0f : static_cast<float>(s.getEffectiveVolume(stem)));
  }
  engine.submit(std::move(batch));
}

void AudioSync::follow(const DisplayNotes& notes, PitchRange range, double displayedSec, double positionSec) {
  TonvikDAWState& s = state_;
  if (s.isUserScrolling) return;
  if (ScrollController* h = s.timelineScroll.get(); h && h->hasClients() && h->maxOffsetPx() > 0) {
    // Keeps the playhead at a fixed share of the viewport's width, except near both ends, where
    // the offset stops at its limit.
    h->jumpTo(std::clamp(displayedSec * s.zoomX - kFollowAnchor * h->viewportPx(), 0.0, h->maxOffsetPx()));
  }
  ScrollController* v = s.pitchScroll.get();
  if (!v || !v->hasClients() || notes.notes.empty()) return;
  const auto target =
      verticalFollowTargetPx(notes, positionSec, s.zoomY, range.maxMidi, v->viewportPx(), v->maxOffsetPx());
  if (!target) return;
  const double current = v->offsetPx();
  // Covers only part of the distance per tick, so the view glides between pitches; within 1 px it
  // rests.
  if (std::abs(*target - current) > 1.0) v->jumpTo(current + (*target - current) * kVerticalEasing);
}

}  // namespace tonvik::timeline
