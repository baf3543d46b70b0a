#pragma once
// Everything about the open project and the workstation screen, in one object
// that lives while the workstation is shown. Operations that change it live in
// the operation groups (DawAudioController, DawApiService) and the screens;
// this base holds the fields and the read-only helpers every one of them uses.
//
// Threading: UI thread only. Asynchronous flows interleave at their await
// points; the busy flags and `loadingStems` are the only guards.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "audio/engine_types.h"
#include "core/json.h"
#include "core/observable.h"
#include "core/ordered_map.h"
#include "core/shared_json_map.h"
#include "models/ai_detection_result.h"
#include "models/audio_channel.h"
#include "models/channel_state.h"
#include "models/edit_history.h"
#include "models/note_record.h"
#include "models/synth_settings.h"
#include "platform/interfaces.h"
#include "models/scroll_controller.h"

namespace tonvik {

enum class DragMode { off, semitone, microTuning };

class TonvikDAWStateBase : public QObject {
  Q_OBJECT
 public:
  explicit TonvikDAWStateBase(QObject* parent = nullptr);
  ~TonvikDAWStateBase() override;

  // ---- Project and session
  QString projectName = QStringLiteral("Tonvik_Session");
  bool hasSession = false;
  std::optional<QString> currentTaskId;
  std::optional<QString> currentJobId;
  QString serviceBaseUrl;
  const QString processingMode = QStringLiteral("advanced");
  const bool isTestMode = false;

  // ---- Song
  QString originalFileName = QStringLiteral("Unknown File");
  QString originalFilePath;
  QString originalMixLocalPath;
  std::optional<QByteArray> originalMixBytes;
  bool isOriginalMixAvailable = false;
  double songDuration = 30.0;

  // ---- Stems and channels
  static const QStringList popRockStems;
  static const QStringList orchestralStems;
  static const QStringList forensicStems;
  OrderedSet<QString> targetStemsSelection;
  OrderedSet<QString> generatedStems;
  std::vector<AudioChannel> channels;
  std::vector<AudioChannel> hiddenChannels;
  QString selectedStem;
  OrderedMap<QString, QString> stemFilePaths;        // "{stem}_rendered" for the edited version
  OrderedMap<QString, QByteArray> stemAudioBuffers;  // likewise

  // ---- Analysis data
  SharedJsonMap allStemsNotes;                  // stem → array of note records
  SharedJsonMap allStemsContinuousXray;         // stem → array of [sec, midi]
  OrderedMap<QString, QString> notesBaselines;  // stem → JSON text of the notes last received
  OrderedSet<QString> dirtyStems;
  std::vector<Marker> markers;
  std::vector<double> barLines;
  std::vector<TempoRecord> tempoMap;
  Json rhythmOverrides = Json::array();
  std::optional<AiDetectionResult> aiDetectionResult;
  bool isDualContourActive = false;
  Json dualContour1 = Json::array();
  Json dualContour2 = Json::array();
  Json dualContourA = Json::array();
  Json dualContourB = Json::array();
  Json identicalRegions = Json::array();
  QString dualLabel1;
  QString dualLabel2;

  // ---- Mixer
  OrderedMap<QString, ChannelState> channelStates;
  OrderedSet<QString> soloedChannels;
  OrderedMap<QString, std::shared_ptr<ObservableNumber>> meterLevels;
  bool isMixerDocked = true;

  // ---- Playback
  bool isPlaying = false;
  double playheadPosition = 0.0;
  std::optional<EngineSource> originalMixSource;
  std::optional<VoiceHandle> originalMixHandle;
  std::optional<EngineSource> synthSource;
  std::optional<VoiceHandle> synthHandle;
  OrderedMap<QString, EngineSource> stemSources;
  OrderedMap<QString, VoiceHandle> stemHandles;
  OrderedSet<QString> loadingStems;
  OrderedSet<QString> activeLayers;
  OrderedMap<QString, double> stemOffsets;  // seconds, -10..10
  OrderedMap<QString, std::vector<CutRegion>> cutRegions;
  double trimStart = 0.0;
  double trimEnd = 9999.0;
  bool isLoopEnabled = false;
  double loopStart = 0.0;
  double loopEnd = 30.0;
  SynthSettings synthSettings;

  // ---- View and modes
  double zoomX = 50.0;  // pixels per second
  double zoomY = 8.0;   // pixels per semitone
  std::unique_ptr<ScrollController> timelineScroll;
  std::unique_ptr<ScrollController> pitchScroll;
  std::unique_ptr<ScrollController> rulerScroll;
  DragMode dragMode = DragMode::off;
  bool isCutMode = false;
  bool isScrubEnabled = true;
  bool isUserScrolling = false;
  bool showNudgeControls = false;
  bool isXrayMode = false;
  bool isHelpMode = false;
  bool isLiveMode = false;

  // ---- Busy and status
  bool isProcessing = false;
  double processingProgress = 0.0;  // 0..1
  QString statusMessage;
  bool isImporting = false;
  bool isXrayProcessing = false;
  bool isAiInspecting = false;
  bool isRenderingStem = false;
  bool isExporting = false;
  QString exportStatusMessage;
  bool isRenderingSynth = false;
  QString synthStatusMessage;

  // ---- History, timers and media
  std::vector<HistoryEntry> undoStack;
  std::vector<HistoryEntry> redoStack;
  std::vector<HistoryEntry> undoStackContinuous;
  std::vector<HistoryEntry> redoStackContinuous;
  std::unique_ptr<QTimer> autoSaveTimer;
  bool isRestoringSession = false;
  std::unique_ptr<platform::VideoView> introVideo;
  bool isIntroVisible = true;

  // ---- Read-only helpers
  bool isBusy() const;

  // The record of a channel, created on first use: defaults, except that
  // "instrumental", "synth" and "original" start muted. Also makes sure the
  // channel has a meter level.
  ChannelState& getChannelState(const QString& channelName);

  // Notes of `selectedStem`; an empty list with no selection or no notes yet.
  const Json& rawNotes() const;
  const Json& continuousXray() const;
  // The same lists to change: the stored list (made the project's own copy
  // when a snapshot shares it), so edits through it change the project; with
  // no selection (or no notes yet) a fresh empty list whose edits go nowhere.
  // Take the undo snapshot before asking for the list, and keep the reference
  // no longer than the change.
  Json& editRawNotes();
  Json& editContinuousXray();
  // One record of the selected stem's notes to change, the same way; the
  // canvas then reads only the records changed so. None when there is no
  // such record.
  Json* editRawNote(std::size_t index);

  // Stems whose notes carry at least one contour, in the order of the notes map.
  std::vector<QString> getStemsWithXray() const;
  int minMidi() const;
  // The gain a channel's voice gets: mute, the drum bus, solo and the
  // compressor's make-up gain, limited to 0..4.
  double getEffectiveVolume(const QString& channelName);
  static bool isDrumPiece(const QString& channelName);
  int maxMidi() const;

  // The level observable of a channel, created at 0.0 when missing.
  ObservableNumber& meterLevel(const QString& channelName);
  // Every meter at zero: nothing is heard (playback stopped, the project went).
  void silenceMeters();

  // ---- Change and redraw
  // Applies a change and schedules one coalesced `changed` notification; any
  // number of changes within one event-loop turn produce one redraw.
  void update(const std::function<void()>& change);
  void notifyChanged();
  bool isDisposed() const { return disposed_; }

  // Forgets the last synthetic-vocal inspection (a new upload, a new project,
  // a project load): its result and any inspection still shown as running.
  void resetAiDetectorState();

  // ---- Notices and persistence requests
  // The transient notice of the workstation; the screen shows it.
  void showSaveConfirmation(const QString& message) { emit noticeRequested(message); }
  // The same in the preview style, whose "Ok" starts playback.
  void showPreviewNotice(const QString& message) { emit previewNoticeRequested(message); }
  // Asks for an autosave; the autosave keeps its own debounce.
  void triggerAutoSave() { emit autoSaveRequested(); }

  // ---- Event log
  // Prints "[{severity}] {message}" and hands the event to the process's event
  // log (appContext().eventLog) without waiting. Never fails the caller.
  void logToSupabase(const QString& message, const QString& severity = QStringLiteral("INFO")) const;

  // ---- Life cycle
  void startObservingLifecycle();
  void stopObservingLifecycle();
  virtual void didChangeAppLifecycleState(Qt::ApplicationState state) {}

  // Releases what the state owns (timers, scroll controllers, media). Engine
  // sources are released by the state that owns the audio operations.
  virtual void dispose();

 signals:
  void changed();
  void noticeRequested(const QString& message);
  void previewNoticeRequested(const QString& message);
  void autoSaveRequested();

 private:
  Json scratchNotes_ = Json::array();
  Json scratchXray_ = Json::array();
  bool changePending_ = false;
  bool disposed_ = false;
  QMetaObject::Connection lifecycleConnection_;
};

// Channel records of a new state (all unmuted).
OrderedMap<QString, ChannelState> initialChannelStates();
std::vector<Marker> initialMarkers();

}  // namespace tonvik
