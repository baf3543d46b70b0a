// Operations of the workstation state that change the project outside the
// engine and the service: the note-edit history, the dirty-state bookkeeping,
// markers, loop and trims, zoom, channels and the new empty project.
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "audio/audio_engine.h"
#include "core/clock.h"
#include "core/units.h"
#include "main/tonvik_daw_state.h"
#include "models/note_record.h"

namespace tonvik {
namespace {

constexpr double kScrollAnchor = 0.35;  // of the view's width, from the left

// A note list without the keys that carry analysis display data, not edits.
std::string strippedText(Json notes) {
  if (notes.is_array())
    for (auto& note : notes)
      if (note.is_object())
        for (const char* key : {note_keys::kContour, note_keys::kXrayCents, note_keys::kForensics}) note.erase(key);
  return notes.dump();
}

bool isLaidOut(const std::unique_ptr<ScrollController>& scroll) { return scroll && scroll->hasClients(); }

// The second scroll correction waits until the views have taken the new
// content size, which they do when the coalesced redraw has run.
void afterNextFrame(QObject* context, std::function<void()> step) {
  QTimer::singleShot(0, context, [context, step = std::move(step)] { QTimer::singleShot(0, context, step); });
}

QString mmss(double timeSec) {
  const long long total = std::llround(timeSec);
  return QStringLiteral("%1:%2").arg(total / 60, 2, 10, QLatin1Char('0')).arg(total % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace

// ---- History

void TonvikDAWState::registerUndoSnapshot() {
  if (selectedStem.isEmpty()) return;
  update([&] {
    undoStack.push_back(notesSnapshot());
    redoStack.clear();
    undoStackContinuous.push_back(contourSnapshot());
    // The two stacks of a direction move together; a contour entry left
    // behind would sit under the next redo that has no note entry for it.
    redoStackContinuous.clear();
    dirtyStems.insert(selectedStem);
  });
  triggerAutoSave();
}

void TonvikDAWState::stepHistory(std::vector<HistoryEntry>& from, std::vector<HistoryEntry>& fromContour,
                                 std::vector<HistoryEntry>& to, std::vector<HistoryEntry>& toContour) {
  if (from.empty()) return;
  update([&] {
    to.push_back(notesSnapshot());
    from.back().restoreInto(allStemsNotes);
    from.pop_back();
    // Archives of older versions carry no contour history: the contour then
    // stays as it is and the note history still works.
    if (!fromContour.empty()) {
      toContour.push_back(contourSnapshot());
      fromContour.back().restoreInto(allStemsContinuousXray);
      fromContour.pop_back();
    }
  });
  evaluatePitchDirtyState();
}

void TonvikDAWState::undo() { stepHistory(undoStack, undoStackContinuous, redoStack, redoStackContinuous); }

void TonvikDAWState::redo() { stepHistory(redoStack, redoStackContinuous, undoStack, undoStackContinuous); }

void TonvikDAWState::evaluatePitchDirtyState() {
  if (selectedStem.isEmpty()) return;
  const QString* baseline = notesBaselines.get(selectedStem);
  if (!baseline) return;
  const Json* current = allStemsNotes.get(selectedStem);
  const Json notes = current ? *current : Json::array();
  const std::string text = notes.dump();
  const std::string baselineText = toStd(*baseline);
  update([&] {
    if (text == baselineText) {
      dirtyStems.remove(selectedStem);
      return;
    }
    const Json baselineNotes = Json::parse(baselineText, nullptr, false);
    if (strippedText(notes) != strippedText(baselineNotes)) {
      dirtyStems.insert(selectedStem);
    } else {
      notesBaselines.insertOrAssign(selectedStem, toQ(text));
      dirtyStems.remove(selectedStem);
    }
  });
}

// ---- Markers, loop and trims

void TonvikDAWState::addMarkerAtCurrentPlayhead() {
  const double t = std::clamp(playheadPosition, 0.0, std::max(0.0, songDuration));
  // Compared in whole milliseconds: 10.1 − 10.0 is a hair under 0.1 in
  // binary, and a marker a tenth of a second away must be accepted.
  const bool tooClose = std::any_of(markers.begin(), markers.end(), [&](const Marker& m) {
    return std::llabs(secondsToMsRounded(m.timeSec) - secondsToMsRounded(t)) < 100;
  });
  if (tooClose) {
    logToSupabase(QStringLiteral("Marker creation aborted: Too close to an existing marker."));
    return;
  }
  update([&] {
    const int n = static_cast<int>(markers.size()) + 1;
    markers.push_back(Marker{QStringLiteral("mk_%1").arg(clock().nowEpochMs()), t, QStringLiteral("Marker %1").arg(n)});
  });
}

void TonvikDAWState::deleteMarker(const QString& markerId) {
  update([&] {
    markers.erase(std::remove_if(markers.begin(), markers.end(), [&](const Marker& m) { return m.id == markerId; }),
                  markers.end());
  });
}

void TonvikDAWState::setLoopFromMarkers(double startSec, double endSec) {
  // Neither ordered nor enabled here: the loop only wraps when its end lies
  // after its start.
  update([&] {
    loopStart = startSec;
    loopEnd = endSec;
  });
}

std::vector<TonvikDAWState::MarkerMenuEntry> TonvikDAWState::goToMarkerEntries() const {
  std::vector<MarkerMenuEntry> entries;
  for (const Marker& m : markers)
    entries.push_back({QStringLiteral("%1  %2").arg(m.label, mmss(m.timeSec)), toQ(json::formatNumber(m.timeSec))});
  return entries;
}

std::vector<TonvikDAWState::MarkerMenuEntry> TonvikDAWState::loopRegionEntries() const {
  std::vector<MarkerMenuEntry> entries;
  for (size_t i = 0; i < markers.size(); ++i)
    for (size_t j = i + 1; j < markers.size(); ++j)
      entries.push_back({QStringLiteral("%1 → %2").arg(markers[i].label, markers[j].label),
                         toQ(json::formatNumber(markers[i].timeSec) + "_" + json::formatNumber(markers[j].timeSec))});
  return entries;
}

void TonvikDAWState::setLoopFromMenuValue(const QString& value) {
  const QStringList parts = value.split(QLatin1Char('_'));
  if (parts.size() != 2) return;
  bool startOk = false, endOk = false;
  const double startSec = parts[0].toDouble(&startOk);
  const double endSec = parts[1].toDouble(&endOk);
  if (startOk && endOk) setLoopFromMarkers(startSec, endSec);
}

void TonvikDAWState::toggleLoopPlayback() {
  update([&] { isLoopEnabled = !isLoopEnabled; });
}

void TonvikDAWState::setMixStartAtPlayhead() {
  update([&] { trimStart = playheadPosition; });
}

void TonvikDAWState::setMixEndAtPlayhead() {
  update([&] { trimEnd = playheadPosition; });
}

void TonvikDAWState::clearTrims() {
  update([&] {
    trimStart = 0.0;
    trimEnd = songDuration;
  });
}

// ---- Playhead and zoom

void TonvikDAWState::jumpToTimelinePosition(double timeSec) {
  audio().seekAllPlayers(timeSec);
  update([&] { playheadPosition = timeSec; });
  QPointer<TonvikDAWState> self(this);
  afterNextFrame(this, [self, timeSec] {
    if (!self || !isLaidOut(self->timelineScroll)) return;
    ScrollController& scroll = *self->timelineScroll;
    if (scroll.maxOffsetPx() <= 0) return;
    const double target = timeSec * self->zoomX - kScrollAnchor * scroll.viewportPx();
    scroll.jumpTo(std::clamp(target, 0.0, scroll.maxOffsetPx()));
  });
}

void TonvikDAWState::scrollTwice(std::unique_ptr<ScrollController> TonvikDAWState::*scroll, double offsetPx) {
  (this->*scroll)->jumpTo(std::max(0.0, offsetPx));
  // Once more after the next frame, when the view knows its new extent.
  QPointer<TonvikDAWState> self(this);
  afterNextFrame(this, [self, scroll, offsetPx] {
    if (self && self->*scroll) (self->*scroll)->jumpTo(std::clamp(offsetPx, 0.0, (self->*scroll)->maxOffsetPx()));
  });
}

void TonvikDAWState::setZoomX(double pixelsPerSecond) {
  if (!isLaidOut(timelineScroll)) {
    update([&] { zoomX = pixelsPerSecond; });
    return;
  }
  ScrollController& scroll = *timelineScroll;
  // The time under the point 35 % from the left edge stays in place.
  const double anchorPx = kScrollAnchor * scroll.viewportPx();
  const double offsetPx = (scroll.offsetPx() + anchorPx) / zoomX * pixelsPerSecond - anchorPx;
  update([&] { zoomX = pixelsPerSecond; });
  scrollTwice(&TonvikDAWState::timelineScroll, offsetPx);
}

void TonvikDAWState::setZoomY(double pixelsPerSemitone) {
  if (!isLaidOut(pitchScroll)) {
    update([&] { zoomY = pixelsPerSemitone; });
    return;
  }
  ScrollController& scroll = *pitchScroll;
  const double oldZoom = zoomY;
  // The pitch that stays put: the median of the notes sounding at the
  // playhead, else the pitch at the view's vertical centre.
  std::vector<double> sounding;
  for (const Json& note : rawNotes()) {
    const NoteView v(note);
    if (v.isDeleted()) continue;
    if (v.startTime() <= playheadPosition && playheadPosition <= json::number(note, note_keys::kEndTime, 0.0))
      sounding.push_back(json::number(note, note_keys::kDisplayMidi, v.actualMidi()));
  }
  double anchorMidi = 0.0;
  if (!sounding.empty()) {
    std::sort(sounding.begin(), sounding.end());
    anchorMidi = sounding[sounding.size() / 2];
  } else {
    anchorMidi = maxMidi() - (scroll.offsetPx() + scroll.viewportPx() / 2 - oldZoom / 2) / oldZoom;
  }
  auto rowCentre = [&](double zoom) { return (maxMidi() - anchorMidi) * zoom + zoom / 2; };
  const double offsetPx = rowCentre(pixelsPerSemitone) - (rowCentre(oldZoom) - scroll.offsetPx());
  update([&] { zoomY = pixelsPerSemitone; });
  scrollTwice(&TonvikDAWState::pitchScroll, offsetPx);
}

void TonvikDAWState::fitToScreen() {
  if (!isLaidOut(timelineScroll) || !isLaidOut(pitchScroll)) return;
  const double durationSec = songDuration > 0 ? songDuration : 30.0;
  update([&] {
    zoomX = std::clamp(timelineScroll->viewportPx() / durationSec, 10.0, 500.0);
    zoomY = std::clamp(pitchScroll->viewportPx() / (maxMidi() - minMidi() + 1), 4.0, 60.0);
  });
  timelineScroll->jumpTo(0.0);
  pitchScroll->jumpTo(0.0);
}

// ---- Channels

QString TonvikDAWState::hideChannelTitle(const QString& stemKey) {
  return QStringLiteral("Hide \"%1\"?").arg(stemKey.toUpper());
}

QString TonvikDAWState::hideChannelText() {
  return QStringLiteral(
      "This will hide the track and mute it. You can restore it anytime from the main menu under \"Restore Hidden "
      "Stems\".");
}

QString TonvikDAWState::hiddenChannelNotice(const QString& stemKey) {
  return QStringLiteral("Hidden %1. Moved to Trash Bin.").arg(stemKey.toUpper());
}

void TonvikDAWState::deleteChannel(const QString& stemKey) {
  auto it = std::find_if(channels.begin(), channels.end(), [&](const AudioChannel& c) { return c.stemKey == stemKey; });
  if (it == channels.end()) return;
  update([&] {
    hiddenChannels.push_back(*it);
    channels.erase(it);
    targetStemsSelection.remove(stemKey);
    generatedStems.remove(stemKey);
  });
  if (const VoiceHandle* h = stemHandles.get(stemKey); h && audioEngine().isValidVoiceHandle(*h))
    audioEngine().setVolume(*h, 0.0f);
}

// ---- New project

void TonvikDAWState::resetToNewProject() {
  audio().pauseAllPlayers();
  audio().releaseAllSounds();
  resetAiDetectorState();
  update([&] {
    hasSession = false;
    dirtyStems.clear();
    allStemsNotes.clear();
    generatedStems.clear();
    targetStemsSelection.clear();
    stemFilePaths.clear();
    // The previous song's audio must not travel into the next project's
    // archive or autosave.
    stemAudioBuffers.clear();
    allStemsContinuousXray.clear();
    activeLayers.clear();
    selectedStem.clear();
    isXrayMode = false;
    isXrayProcessing = false;
    barLines.clear();
    tempoMap.clear();
    rhythmOverrides = Json::array();
    currentTaskId.reset();
    currentJobId.reset();
    originalMixBytes.reset();
    originalFileName = QStringLiteral("Unknown File");
    songDuration = 30.0;
    playheadPosition = 0.0;
    markers = initialMarkers();
    // The contour history pairs with the note history; one without the other
    // would restore contours of the old song.
    undoStack.clear();
    redoStack.clear();
    undoStackContinuous.clear();
    redoStackContinuous.clear();
    channelStates.clear();
    silenceMeters();
    channels.clear();
    hiddenChannels.clear();
    isDualContourActive = false;
    dualContour1 = Json::array();
    dualContour2 = Json::array();
    dualContourA = Json::array();
    dualContourB = Json::array();
    identicalRegions = Json::array();
    dualLabel1.clear();
    dualLabel2.clear();
  });
}

}  // namespace tonvik
