#pragma once
// The workstation state with its two operation groups. One exists while the
// workstation screen is shown; screens, dialogs and painters get a reference.
#include <QCoroTask>
#include <functional>
#include <memory>

#include "daw/daw_api_service.h"
#include "daw/daw_audio_controller.h"
#include "daw/mixer_operations.h"
#include "daw/project_persistence.h"
#include "main/tonvik_daw_state_base.h"

namespace tonvik {

class TonvikDAWState : public TonvikDAWStateBase {
  Q_OBJECT
 public:
  explicit TonvikDAWState(QObject* parent = nullptr);
  ~TonvikDAWState() override;

  DawAudioController& audio() { return *audio_; }
  DawApiService& api() { return *api_; }
  // Autosave, session restore and project archives.
  ProjectPersistence& persistence() { return *persistence_; }
  // What the mixers' and the meter bridge's controls do.
  MixerOperations& mixer() { return *mixer_; }

  // The note and contour maps as history entries, sharing every list with
  // the maps (nothing is copied).
  HistoryEntry notesSnapshot() const { return HistoryEntry::of(allStemsNotes); }
  HistoryEntry contourSnapshot() const { return HistoryEntry::of(allStemsContinuousXray); }

  // Pauses playback when the application leaves the foreground (on the
  // desktop: when the window loses focus) and reclaims the audio session when
  // it returns.
  void didChangeAppLifecycleState(Qt::ApplicationState lifecycle) override;

  void dispose() override;

  // Appends the channel of an imported or single-stem upload ("vocals2",
  // "Vocals 2" for the second of a type) and selects it.
  void addImportedStem(const QString& name);
  // Moves a hidden channel back to the visible ones.
  void restoreChannel(const QString& channelId);

  // Moves every voice and the playhead to a time, then (after the next frame,
  // once laid out) scrolls so the playhead sits 35 % from the left edge.
  void jumpToTimelinePosition(double timeSec);

  // ---- Note-edit history (JSON texts of the whole note and contour maps)
  // Called just before an edit of the selected stem's notes or contour.
  void registerUndoSnapshot();
  void undo();
  void redo();
  // Whether the selected stem still differs from its baseline, ignoring the
  // analysis display keys ("contour", "xray_cents", "forensics").
  void evaluatePitchDirtyState();

  // ---- Markers, loop and trims
  void addMarkerAtCurrentPlayhead();
  void deleteMarker(const QString& markerId);
  void setLoopFromMarkers(double startSec, double endSec);
  struct MarkerMenuEntry {
    QString label;
    QString value;  // "Go to Marker": the time in seconds; "Set Loop Region": "{start}_{end}"
  };
  std::vector<MarkerMenuEntry> goToMarkerEntries() const;  // "{label}  mm:ss"
  std::vector<MarkerMenuEntry> loopRegionEntries() const;  // "{label i} → {label j}", i before j
  // Applies a "Set Loop Region" value; a value that is not two numbers changes nothing.
  void setLoopFromMenuValue(const QString& value);
  void toggleLoopPlayback();
  void setMixStartAtPlayhead();
  void setMixEndAtPlayhead();
  void clearTrims();

  // ---- Zoom
  void setZoomX(double pixelsPerSecond);
  void setZoomY(double pixelsPerSemitone);
  void fitToScreen();

  // ---- Channels
  // Hides a stem's channel (kept with its notes, audio and mixer record) and
  // silences its voice.
  void deleteChannel(const QString& stemKey);
  static QString hideChannelTitle(const QString& stemKey);
  static QString hideChannelText();
  static QString hiddenChannelNotice(const QString& stemKey);

  // ---- New project
  // Releases every sound and resets the project to an empty one (the caller
  // has asked "Create New Project?" and got "Reset Workspace").
  void resetToNewProject();

 private:
  // Moves the project one step along the history: the current maps go onto
  // `to`, the newest entries of `from` become the maps.
  void stepHistory(std::vector<HistoryEntry>& from, std::vector<HistoryEntry>& fromContour,
                   std::vector<HistoryEntry>& to, std::vector<HistoryEntry>& toContour);

  // Jumps a scroll view to an offset now (not below 0) and again after the
  // next frame within its new extent.
  void scrollTwice(std::unique_ptr<ScrollController> TonvikDAWState::*scroll, double offsetPx);

  std::unique_ptr<DawAudioController> audio_;
  std::unique_ptr<DawApiService> api_;
  std::unique_ptr<ProjectPersistence> persistence_;
  std::unique_ptr<MixerOperations> mixer_;
};

}  // namespace tonvik
