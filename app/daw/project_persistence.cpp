/*
 * Keeps a project on disk in two forms, a debounced autosave and a .tvp archive, and brings either
 * back into the workstation state. Both are written alike: a snapshot is taken from the state,
 * then a worker encodes it through writer_. Both are read alike: a worker parses the file into a
 * record with no access to the state, and only a usable record is applied. The coroutines share
 * state_ and hold a QPointer to it, checked after each wait that is followed by more use of the
 * state. While isRestoringSession is set, autosaves are refused and archives to open are queued
 * until finishRestore.
 */
#include "daw/project_persistence.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimer>
#include <QtConcurrent>
#include <filesystem>
#include <system_error>
#include <utility>

#include "audio/audio_engine.h"
#include "build_config.h"
#include "core/app_context.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/timings.h"
#include "main/tonvik_daw_state.h"

namespace tonvik {

namespace {

// 1 << 20 is 1,048,576 bytes, the most that writeDocument gathers before it hands the text to the
// device.
constexpr qint64 kWriteChunkBytes = qint64(1) << 20;
// An autosave is the project's notes and contours; beyond this it is not one.
constexpr qint64 kMaxAutosaveBytes = qint64(1) << 30;

// The layer name of the original mix, used both in activeLayers and for the voice that
// openOriginalMix opens, so the two must stay the same.
const QString kOriginal = QStringLiteral("original");

// Writes a document as it is encoded, a chunk at a time, so neither its text
// nor a copy of it is ever held whole (and a device that fails does so
// half-way, as a full disk would).
Result<void> writeDocument(QIODevice& device, const DocumentSnapshot& document) {
  // Reserved once at full chunk size. The loop below never lets it grow past that, and clear()
  // keeps the capacity in practice, so the buffer is reused for the whole document.
  std::string pending;
  pending.reserve(std::size_t(kWriteChunkBytes));
  QString failure;
  // Only the first failure is kept. After it, flush writes nothing more but still empties the
  // buffer, because the encoder cannot be stopped half-way and the loop below needs the room.
  auto flush = [&] {
    if (failure.isEmpty() && !pending.empty() &&
        device.write(pending.data(), qint64(pending.size())) != qint64(pending.size()))
      failure = device.errorString();
    pending.clear();
  };
  document.encodeTo([&](std::string_view piece) {
    // A piece may be larger than a chunk. With an empty buffer, a piece of 2.5 MiB causes two
    // writes of 1 MiB and leaves 0.5 MiB pending for later pieces or the last flush.
    while (!piece.empty()) {
      const std::size_t room = std::size_t(kWriteChunkBytes) - pending.size();
      const std::size_t taken = std::min(room, piece.size());
      pending.append(piece.substr(0, taken));
      piece.remove_prefix(taken);
      // Flushing as soon as the buffer is full keeps room above zero on the next turn; with no
      // room, taken would be 0 and the loop would never end.
      if (pending.size() == std::size_t(kWriteChunkBytes)) flush();
    }
  });
  // Writes the remainder that did not fill a chunk. It has to come before the failure check, since
  // this write can fail as well.
  flush();
  if (!failure.isEmpty()) return Error{failure};
  return {};
}

Json keyArray(const OrderedSet<QString>& keys) {
  Json out = Json::array();
  for (const QString& k : keys) out.push_back(toStd(k));
  return out;
}

Json markerArray(const std::vector<Marker>& markers) {
  Json out = Json::array();
  for (const Marker& m : markers) out.push_back(m.toJson());
  return out;
}

Json mixerObject(const OrderedMap<QString, ChannelState>& channels) {
  Json out = Json::object();
  for (const auto& [name, cs] : channels) out[toStd(name)] = cs.toJson();
  return out;
}

// Moves a file over another in one step (both in the documents folder).
Result<void> moveIntoPlace(const QString& from, const QString& to) {
  std::error_code ec;
  // The rename replaces a file already at the target, so importing a second archive takes over the
  // cache names of the first. Names go through encodeName because the standard library wants the
  // file system's own bytes, not UTF-16.
  std::filesystem::rename(QFile::encodeName(from).toStdString(), QFile::encodeName(to).toStdString(), ec);
  if (ec)
    return Error{QStringLiteral("Could not move %1 into place: %2").arg(to, QString::fromStdString(ec.message()))};
  return {};
}

QString stemEntryExtension(const QString& path) {
  // suffix() is what follows the last dot: "take.one.ogg" gives "ogg". A path without one gives
  // "dat", so an archive entry always has the form key, dot, extension.
  const QString suffix = QFileInfo(path).suffix();
  return suffix.isEmpty() ? QStringLiteral("dat") : suffix;
}

// The part both documents share, in their order: the mixer, the stem sets,
// the note and contour maps and the selected stem.
void putStemSection(DocumentSnapshot& d, TonvikDAWState& s) {
  // Runs on the thread that owns the state: everything put in head is copied here and now.
  d.head["mixer_state"] = mixerObject(s.channelStates);
  d.head["target_stems_selection"] = keyArray(s.targetStemsSelection);
  d.head["generated_stems"] = keyArray(s.generatedStems);
  // The nulls hold the places of the two maps in the key order. The names given to deferred below
  // must match these keys exactly, since encoding swaps in the producer's text by name.
  d.head["all_stems_notes"] = nullptr;
  d.head["all_stems_continuous_xray"] = nullptr;
  d.head["active_editable_stem"] = toStd(s.selectedStem);
  // The maps are shared with the edit history, not copied: only stems edited
  // since the last snapshot cost anything here.
  d.deferred.emplace_back("all_stems_notes",
                          [notes = s.notesSnapshot()](const TextSink& sink) { notes.writeText(sink); });
  d.deferred.emplace_back("all_stems_continuous_xray",
                          [contours = s.contourSnapshot()](const TextSink& sink) { contours.writeText(sink); });
}

}  // namespace

// The instance whose project handler is installed at present. It is shared by all instances and
// serves only to be compared with this in dispose.
ProjectPersistence* ProjectPersistence::handlerOwner_ = nullptr;

// What a worker made of an archive before anything of the project changed.
struct ProjectPersistence::Staged {
  QString error;             // reading failed: the archive is refused
  bool missingJson = false;  // no (or an empty) "project.json"
  // Filled only when error is empty and missingJson is false; otherwise it holds nothing but
  // defaults.
  ProjectDocument document;
  // Shared so that the unpacked files live as long as the Staged that names them. Files renamed
  // out of the folder are no longer in it when it is deleted; whatever was not moved goes with it.
  std::shared_ptr<QTemporaryDir> folder;  // unpacked audio, removed with it
  QString originalAudio;                  // unpacked path, empty when absent
  struct Stem {
    QString key;
    QString extension;
    QString path;
  };
  // In the order of the archive's entries; applyStagedArchive moves them in that order and stops
  // at the first that fails.
  std::vector<Stem> stems;
};

// The default writer_ goes through writeFileAtomically. It is a member so that it can be replaced,
// and workers take a copy of it instead of reaching into this object.
ProjectPersistence::ProjectPersistence(TonvikDAWState& state)
    : state_(state),
      writer_([](const QString& path, const FileProducer& produce) { return writeFileAtomically(path, produce); }) {
  // The state is the context object, so Qt drops the connection when the state is destroyed. The
  // lambda holds a bare this, which therefore has to stay valid as long as the state can emit the
  // signal.
  QObject::connect(&state_, &TonvikDAWStateBase::autoSaveRequested, &state_, [this] { triggerAutoSave(); });
  if (auto* links = appContext().platform<platform::DeepLinks>()) {
    QPointer<TonvikDAWState> guard(&state_);
    // The latest instance takes the handler over from an earlier one, and records that so the
    // earlier one's dispose leaves it alone.
    handlerOwner_ = this;
    // Archives may arrive at once (one named on the command line): they are
    // taken after the workstation has finished starting.
    links->setProjectHandler([guard](const QString& path) {
      // The guard is tested twice because the state can go away at two moments: before a path
      // arrives, and between its arrival and the next turn of the event loop, when the timer
      // fires.
      if (!guard) return;
      QTimer::singleShot(0, guard, [guard, path] {
        if (guard && !guard->isDisposed()) guard->persistence().openProjectWhenReady(path);
      });
    });
  }
}

ProjectPersistence::~ProjectPersistence() = default;

void ProjectPersistence::dispose() {
  // Stopped before the ownership test, so a replaced workstation also starts no further autosave
  // from its timer.
  if (state_.autoSaveTimer) state_.autoSaveTimer->stop();
  // A workstation that replaced this one keeps the desktop's archives.
  if (handlerOwner_ != this) return;
  handlerOwner_ = nullptr;
  if (auto* links = appContext().platform<platform::DeepLinks>()) links->setProjectHandler({});
}

QString ProjectPersistence::documentPath(const char* fileName) {
  return QDir(documentsDirectory()).filePath(QString::fromLatin1(fileName));
}

// ---- Autosave

void ProjectPersistence::triggerAutoSave() {
  // Nothing is saved without a task, after disposal, or during a restore, when a half-filled state
  // would overwrite the very autosave being read.
  if (!state_.currentTaskId || state_.isRestoringSession || state_.isDisposed()) return;
  if (!state_.autoSaveTimer) {
    state_.autoSaveTimer = std::make_unique<QTimer>();
    state_.autoSaveTimer->setSingleShot(true);
    QObject::connect(state_.autoSaveTimer.get(), &QTimer::timeout, &state_,
                     [this] { launchDetached(performAutoSave()); });
  }
  // Starting a running timer begins its wait anew, so a burst of edits leads to one save, a full
  // debounce interval after the last of them.
  state_.autoSaveTimer->start(timings().autoSaveDebounce);
}

// Must be called on the thread that owns the state. The result no longer depends on it: small
// fields are copied and the two large maps are captured by their producers, so a worker can encode
// it while editing goes on.
DocumentSnapshot ProjectPersistence::autosaveSnapshot() {
  const TonvikDAWState& s = state_;
  DocumentSnapshot d;
  Json& h = d.head;
  // restoreAutoSaveOnStartup measures the age of the autosave from this value and refuses one it
  // cannot parse, so the format here and the ones tried there belong together.
  h["timestamp"] = toStd(clock().nowLocal().toString(Qt::ISODateWithMs));
  h["task_id"] = s.currentTaskId ? Json(toStd(*s.currentTaskId)) : Json(nullptr);
  h["job_id"] = s.currentJobId ? Json(toStd(*s.currentJobId)) : Json(nullptr);
  h["project_name"] = toStd(s.projectName);
  h["original_file"] = toStd(s.originalFileName);
  h["original_mix_local_path"] = toStd(s.originalMixLocalPath);
  h["song_duration"] = s.songDuration;
  putStemSection(d, state_);
  Json paths = Json::object();
  // Whole paths are stored, but on restore only the part after the last slash is used and joined
  // to the current documents folder.
  for (const auto& [stem, path] : s.stemFilePaths) paths[toStd(stem)] = toStd(path);
  h["cached_stem_paths"] = std::move(paths);
  h["zoom_x"] = s.zoomX;
  h["zoom_y"] = s.zoomY;
  h["markers"] = markerArray(s.markers);
  return d;
}

QCoro::Task<> ProjectPersistence::performAutoSave() {
  // One write at a time, so an older snapshot never lands after a newer one.
  if (autoSaveRunning_) {
    // The request is not lost: the running call sees the flag after its write and takes a new
    // snapshot. Three requests during one write lead to a single further pass, which holds the
    // changes of all three.
    autoSaveAgain_ = true;
    co_return;
  }
  QPointer<TonvikDAWState> guard(&state_);
  autoSaveRunning_ = true;
  do {
    // Cleared before the snapshot is taken. A request that comes during the write then sets it
    // again and is honoured; clearing it after the write would drop that request along with its
    // edits.
    autoSaveAgain_ = false;
    // Held by a shared pointer so the worker keeps the document alive even if this coroutine has
    // ended before the write is done.
    auto snapshot = std::make_shared<DocumentSnapshot>(autosaveSnapshot());
    const QString path = documentPath(persist_files::kAutosave);
    QFuture<Result<void>> work = QtConcurrent::run([snapshot, path, writer = writer_]() -> Result<void> {
      return writer(path, [&snapshot](QIODevice& device) { return writeDocument(device, *snapshot); });
    });
    const Result<void> written = co_await work;
    // Returns without resetting autoSaveRunning_, because with the state gone the members of this
    // object may not be touched either.
    if (!guard) co_return;
    if (written.ok())
      state_.logToSupabase(QStringLiteral("Auto-saved to disk silently."));
    else
      state_.logToSupabase(QStringLiteral("Auto-save failed silently: %1").arg(written.error()),
                           QStringLiteral("ERROR"));
  } while (autoSaveAgain_);
  // Reached after a failed write too, so a full disk does not block later autosaves.
  autoSaveRunning_ = false;
}

QCoro::Task<> ProjectPersistence::wipePersistentCache() { co_await state_.api().wipePersistentCache(); }

QCoro::Task<> ProjectPersistence::restoreAutoSaveOnStartup() {
  QPointer<TonvikDAWState> guard(&state_);
  // Set before anything else, including the test for a file: from here triggerAutoSave does
  // nothing and openProjectWhenReady queues. Every way out while the state still exists has to go
  // through finishRestore, or both would stay blocked.
  state_.update([&] { state_.isRestoringSession = true; });
  const QString path = documentPath(persist_files::kAutosave);
  if (!QFileInfo::exists(path)) {
    finishRestore();
    co_return;
  }

  struct Read {
    QString error;
    AutosaveDocument document;
  };
  // The worker captures only the path and returns a plain record; the state is read and changed on
  // this side of the wait alone.
  QFuture<Read> work = QtConcurrent::run([path]() -> Read {
    Read r;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
      r.error = file.errorString();
      return r;
    }
    // Tested before readAll, which would otherwise take the whole file into memory whatever its
    // size.
    if (file.size() > kMaxAutosaveBytes) {
      r.error = QStringLiteral("the autosave is %1 bytes, more than an autosave can be").arg(file.size());
      return r;
    }
    const QByteArray text = file.readAll();
    auto parsed = json::parseBounded(std::string_view(text.constData(), std::size_t(text.size())));
    if (!parsed.ok())
      r.error = parsed.error();
    else if (!parsed->is_object())
      r.error = QStringLiteral("the autosave is not a JSON object");
    else
      r.document = AutosaveDocument::fromJson(parsed.value());
    return r;
  });
  Read read = co_await work;
  if (!guard) co_return;

  if (!read.error.isEmpty()) {
    state_.logToSupabase(QStringLiteral("Failed to restore autosave: %1").arg(read.error), QStringLiteral("ERROR"));
    // Kept for a look, out of the way of the next autosave.
    const QString corrupt = documentPath(persist_files::kCorruptAutosave);
    // QFile::rename does not replace an existing file, so an earlier corrupt copy has to be
    // removed first or the bad autosave would stay in place.
    QFile::remove(corrupt);
    QFile::rename(path, corrupt);
    finishRestore();
    co_return;
  }

  AutosaveDocument& doc = read.document;
  // The form autosaveSnapshot writes is tried first, then plain ISO. A missing timestamp is read
  // as an empty string, fails both, and ends the restore with the project untouched.
  QDateTime writtenAt = QDateTime::fromString(doc.timestamp, Qt::ISODateWithMs);
  if (!writtenAt.isValid()) writtenAt = QDateTime::fromString(doc.timestamp, Qt::ISODate);
  if (!writtenAt.isValid()) {
    state_.logToSupabase(QStringLiteral("Failed to restore autosave: the autosave has no valid timestamp"),
                         QStringLiteral("ERROR"));
    finishRestore();
    co_return;
  }
  // Whole hours, rounded toward zero. Written 24 h 59 min ago, 89,940 s / 3600 gives 24 and the
  // session is restored; at 25 h the result is 25 and the cache is wiped.
  const qint64 elapsedHours = writtenAt.secsTo(clock().nowLocal()) / 3600;
  if (elapsedHours > 24) {
    co_await wipePersistentCache();
    if (!guard) co_return;
    finishRestore();
    co_return;
  }

  // A moved documents folder still finds its cache files.
  const QDir documents(documentsDirectory());
  OrderedMap<QString, QString> rerooted;
  for (const auto& [stem, stored] : doc.cachedStemPaths) {
    // Takes the file name: "/old/docs/bass.ogg" becomes "bass.ogg" in the present documents
    // folder. A path ending in a slash gives an empty name and, like "." and "..", is left out
    // because it names no file.
    const QString name = stored.section(QLatin1Char('/'), -1);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) continue;
    rerooted.insertOrAssign(stem, documents.filePath(name));
  }
  const bool originalUsable = !doc.originalMixLocalPath.isEmpty() && QFileInfo::exists(doc.originalMixLocalPath);

  // One update for the whole session, so listeners do not see it half replaced. Markers and mixer
  // state are optional in the record: when the document lacks them, the state keeps what it has.
  // The note and contour maps are moved, so doc must not be read for them afterwards.
  state_.update([&] {
    TonvikDAWState& s = state_;
    s.isProcessing = true;
    s.statusMessage = QStringLiteral("Restoring previous session...");
    s.currentTaskId = doc.taskId;
    s.currentJobId = doc.jobId;
    s.projectName = doc.projectName;
    s.originalFileName = doc.originalFileName;
    s.originalMixLocalPath = doc.originalMixLocalPath;
    s.originalMixBytes.reset();
    s.songDuration = doc.songDurationSec;
    s.zoomX = doc.zoomX;
    s.zoomY = doc.zoomY;
    s.hasSession = true;
    if (doc.markers) s.markers = *doc.markers;
    s.isOriginalMixAvailable = doc.hasOriginalFile;
    if (doc.mixerState) s.channelStates = *doc.mixerState;
    s.targetStemsSelection.clear();
    for (const QString& k : doc.targetStems) s.targetStemsSelection.insert(k);
    s.generatedStems.clear();
    for (const QString& k : doc.generatedStems) s.generatedStems.insert(k);
    s.allStemsNotes = std::move(doc.allStemsNotes);
    s.allStemsContinuousXray = std::move(doc.allStemsContinuousXray);
    s.selectedStem = doc.activeEditableStem;
    s.stemFilePaths = rerooted;
  });
  co_await reloadAudioAfterRestore(originalUsable);
  if (!guard) co_return;
  finishRestore();
}

// Expects the restored fields to be in the state already. Audio that fails to load is logged and
// passed over, so one bad file does not cost the user the rest of the session.
QCoro::Task<> ProjectPersistence::reloadAudioAfterRestore(bool originalUsable) {
  QPointer<TonvikDAWState> guard(&state_);
  TonvikDAWState& s = state_;
  if (originalUsable && s.isOriginalMixAvailable) {
    const Result<void> opened =
        co_await openOriginalMix(loadSourceStream(s.originalMixLocalPath, engine::LoadMode::Replace));
    if (!guard) co_return;
    if (!opened.ok()) s.logToSupabase(QStringLiteral("Offline original mix load failed: %1").arg(opened.error()));
  }
  // A copy, because the loop waits for each load and generatedStems may change in the meantime,
  // which would invalidate its iterators.
  const QStringList stems(s.generatedStems.begin(), s.generatedStems.end());
  for (const QString& stem : stems) {
    if (!s.stemFilePaths.contains(stem)) continue;
    // The layer is made active before its load and taken back below if no source came of it.
    // Success is judged by stemSources, since the load's own result is not used here.
    s.update([&] { s.activeLayers.insert(stem); });
    co_await s.audio().loadStemPlayerSource(stem, s.serviceBaseUrl, s.currentTaskId.value_or(QString()));
    if (!guard) co_return;
    if (!s.stemSources.contains(stem)) {
      s.logToSupabase(
          QStringLiteral("Failed to reload audio for %1 on startup: the audio could not be loaded").arg(stem));
      s.update([&] { s.activeLayers.remove(stem); });
      continue;
    }
    s.audio().applyStemPlugins(stem);
  }
  // The status message is cleared here only when there is no job and stem to poll for;
  // finishRestore resets isProcessing but leaves the message alone.
  if (s.currentJobId && !s.selectedStem.isEmpty()) {
    s.api().pollForStemData(*s.currentJobId, s.selectedStem);
  } else {
    s.update([&] {
      s.isProcessing = false;
      s.statusMessage.clear();
    });
  }
  s.showSaveConfirmation(QStringLiteral("Recovered previous unsaved session."));
}

// Takes a load that the caller has already started, from a file on restore or from bytes for an
// archive, and turns the loaded source into a paused voice. Source and handle are set in the same
// update, so they refer to the same sound.
QCoro::Task<Result<void>> ProjectPersistence::openOriginalMix(QFuture<Result<engine::SourceId>> load) {
  QPointer<TonvikDAWState> guard(&state_);
  state_.update([&] { state_.activeLayers.insert(kOriginal); });
  const Result<engine::SourceId> loaded = co_await load;
  // The caller finds its own guard empty as well and returns before it looks at this text.
  if (!guard) co_return Error{QStringLiteral("The workstation was closed.")};
  if (!loaded.ok()) co_return Error{loaded.error()};
  // Its volume is the channel's (0 while muted) and its pan the channel's.
  state_.update([&] {
    state_.originalMixSource = *loaded;
    state_.originalMixHandle = state_.audio().openPausedVoice(*loaded, kOriginal);
  });
  co_return Result<void>{};
}

// The common end of every restore, successful or not. The flag is lowered before the queued
// archives are launched, so autosaves and direct opening are possible again by then.
void ProjectPersistence::finishRestore() {
  state_.update([&] {
    state_.isRestoringSession = false;
    state_.isProcessing = false;
  });
  // The queue is emptied before the first launch, so each path is opened once and the loop runs
  // over a list nothing else can change.
  const QStringList pending = std::exchange(pendingOpens_, {});
  for (const QString& path : pending) launchDetached(loadTonvikProjectFromPath(path));
}

void ProjectPersistence::openProjectWhenReady(const QString& path) {
  if (state_.isRestoringSession)
    pendingOpens_ << path;
  else
    launchDetached(loadTonvikProjectFromPath(path));
}

// ---- Saving archives

QString ProjectPersistence::suggestedProjectName(const QString& projectName, const QString& originalFileName) {
  // Only a default or empty project name gives way to the file name, and only if that is not the
  // placeholder. "Tonvik_Session" with "song.final.mp3" suggests "song.final", as just the last
  // extension is cut; a name the user chose is returned unchanged.
  if ((projectName == QLatin1String("Tonvik_Session") || projectName.isEmpty()) &&
      originalFileName != QLatin1String("Unknown File")) {
    const int dot = originalFileName.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? originalFileName : originalFileName.left(dot);
  }
  return projectName;
}

QString ProjectPersistence::archivePathFor(const QString& chosenPath) {
  QString path = chosenPath;
  // Removes a ".zip" first, then adds ".tvp" only if it is lacking: "a.zip", "a" and "a.tvp.zip"
  // all become "a.tvp". The result always ends in ".tvp", which saveTonvikProjectAs relies on when
  // it cuts four characters.
  if (path.endsWith(QLatin1String(".zip"))) path.chop(4);
  if (!path.endsWith(QLatin1String(".tvp"))) path += QStringLiteral(".tvp");
  return path;
}

DocumentSnapshot ProjectPersistence::projectSnapshot() {
  const TonvikDAWState& s = state_;
  DocumentSnapshot d;
  Json& h = d.head;
  h["tonvik_version"] = TONVIK_APP_VERSION;  // readers accept archives of any earlier version
  h["project_name"] = toStd(s.projectName);
  h["original_file"] = toStd(s.originalFileName);
  h["original_file_path"] = toStd(s.originalFilePath);
  h["song_duration"] = s.songDuration;
  h["is_original_mix_available"] = s.isOriginalMixAvailable;
  putStemSection(d, state_);
  // Holds the place of the history between the stem section and the markers; the producer added
  // below supplies the text.
  h["history"] = nullptr;
  h["markers"] = markerArray(s.markers);
  h["is_dual_contour_active"] = s.isDualContourActive;
  h["dual_contour_1"] = s.dualContour1;
  h["dual_contour_2"] = s.dualContour2;
  h["identical_match_regions"] = s.identicalRegions;
  h["dual_label_1"] = toStd(s.dualLabel1);
  h["dual_label_2"] = toStd(s.dualLabel2);
  Json rms = Json::object();
  // Channels without an envelope are left out. On loading, the envelopes are laid over the mixer
  // state channel by channel.
  for (const auto& [name, cs] : s.channelStates)
    if (!cs.rmsEnvelope.empty()) rms[toStd(name)] = cs.rmsEnvelope;
  h["stem_rms_data"] = std::move(rms);

  // The four stacks are captured by value, so later undo or redo steps do not reach the snapshot
  // while it is being encoded.
  d.deferred.emplace_back("history", [undo = s.undoStack, redo = s.redoStack, undoC = s.undoStackContinuous,
                                      redoC = s.redoStackContinuous](const TextSink& sink) {
    // The object is put together by hand so that each stack can be streamed. Braces, commas and
    // key names have to form valid JSON here, as the pieces go out as they are.
    sink("{\"undo_stack\":");
    encodeHistoryStackTo(undo, sink);
    sink(",\"redo_stack\":");
    encodeHistoryStackTo(redo, sink);
    sink(",\"undo_stack_continuous\":");
    encodeHistoryStackTo(undoC, sink);
    sink(",\"redo_stack_continuous\":");
    encodeHistoryStackTo(redoC, sink);
    sink("}");
  });
  return d;
}

QCoro::Task<Result<void>> ProjectPersistence::packageProjectToPath(QString path) {
  struct Part {
    QString name;
    QString file;      // streamed from here, or
    QByteArray bytes;  // stored from memory (shared, not copied)
  };
  const TonvikDAWState& s = state_;
  // Everything needed from the state is gathered before the first wait, and the worker gets only
  // shared copies. That is why no guard is needed here: after the wait the state is not touched
  // again.
  auto snapshot = std::make_shared<DocumentSnapshot>(projectSnapshot());
  auto parts = std::make_shared<std::vector<Part>>();
  // The file is preferred to the bytes in memory because it can be streamed. With neither, the
  // archive simply has no original audio.
  if (!s.originalMixLocalPath.isEmpty() && QFileInfo::exists(s.originalMixLocalPath))
    parts->push_back({QString::fromLatin1(archive_names::kOriginalAudio), s.originalMixLocalPath, {}});
  else if (s.originalMixBytes)
    parts->push_back({QString::fromLatin1(archive_names::kOriginalAudio), {}, *s.originalMixBytes});
  // Entries are named by stem and extension: "bass" at "/docs/b1.wav" becomes "bass.wav". A key
  // that isSafeStemKey refuses, or a file that no longer exists, is skipped without failing the
  // save.
  for (const auto& [stem, file] : s.stemFilePaths)
    if (isSafeStemKey(stem) && QFileInfo::exists(file))
      parts->push_back({stem + QLatin1Char('.') + stemEntryExtension(file), file, {}});
  // Buffers stand in only for stems with no recorded path, so a stem does not get two entries.
  for (const auto& [stem, bytes] : s.stemAudioBuffers)
    if (isSafeStemKey(stem) && !s.stemFilePaths.contains(stem))
      parts->push_back({stem + QStringLiteral(".ogg"), {}, bytes});

  QFuture<Result<void>> work = QtConcurrent::run([snapshot, parts, path, writer = writer_]() -> Result<void> {
    // "project.json" is encoded into a file beside the archive and compressed
    // from there: a large project's text (notes, contours and four history
    // stacks) never sits in memory whole.
    QTemporaryFile projectJson(QFileInfo(path).absolutePath() + QStringLiteral("/.project_json_XXXXXX"));
    if (!projectJson.open()) return Error{projectJson.errorString()};
    if (auto r = writeDocument(projectJson, *snapshot); !r.ok()) return r;
    // addCompressedFile is given the name and reads the file from disk, so text still in this
    // object's buffer has to be written out first.
    if (!projectJson.flush()) return Error{projectJson.errorString()};
    return writer(path, [&](QIODevice& device) -> Result<void> {
      ProjectArchiveWriter zip(device);
      // The document goes in compressed and the audio after it as stored entries. Any error is
      // returned to writer, and finish has to come last to complete the archive.
      if (auto r = zip.addCompressedFile(QString::fromLatin1(archive_names::kProjectJson), projectJson.fileName());
          !r.ok())
        return r;
      for (const Part& part : *parts) {
        auto added =
            part.file.isEmpty() ? zip.addStored(part.name, part.bytes) : zip.addStoredFile(part.name, part.file);
        if (!added.ok()) return added;
      }
      return zip.finish();
    });
  });
  co_return co_await work;
}

QCoro::Task<> ProjectPersistence::saveTonvikProjectAs() {
  if (!dialogs_) co_return;
  QPointer<TonvikDAWState> guard(&state_);
  const QString name = suggestedProjectName(state_.projectName, state_.originalFileName);
  // The state may be closed during this delay or while the dialog is open, hence a guard test
  // after each.
  co_await QCoro::sleepFor(timings().saveDialogDelay);
  if (!guard) co_return;
  const std::optional<QString> chosen = co_await dialogs_->chooseSavePath(name + QStringLiteral(".tvp"));
  if (!guard || !chosen || chosen->isEmpty()) co_return;
  const QString path = archivePathFor(*chosen);
  const Result<void> written = co_await packageProjectToPath(path);
  if (!guard) co_return;
  if (!written.ok()) {
    state_.logToSupabase(QStringLiteral("Save failed: %1").arg(written.error()), QStringLiteral("ERROR"));
    state_.showSaveConfirmation(QStringLiteral("Save failed: %1").arg(written.error()));
    co_return;
  }
  // Done only after the archive is written, so a failed save keeps the old name and the dirty
  // marks. "/music/Demo.tvp" gives the project name "Demo".
  state_.update([&] {
    QString saved = path.section(QLatin1Char('/'), -1);
    saved.chop(4);
    state_.projectName = saved;
    state_.dirtyStems.clear();
  });
  state_.showSaveConfirmation(QStringLiteral("Project saved successfully."));
}

// ---- Loading archives

QCoro::Task<> ProjectPersistence::loadTonvikProject() {
  if (!dialogs_) co_return;
  QPointer<TonvikDAWState> guard(&state_);
  const std::optional<QString> chosen = co_await dialogs_->chooseProjectToOpen();
  if (!guard || !chosen || chosen->isEmpty()) co_return;
  co_await loadTonvikProjectFromPath(*chosen);
}

ProjectPersistence::Staged ProjectPersistence::stageArchive(const QString& path, const QString& documents,
                                                            const ArchiveLimits& limits) {
  // Runs on a worker and touches nothing of the open project. Each failure returns at once with
  // error or missingJson set, and the temporary folder, if made by then, is deleted with the last
  // reference to it.
  Staged out;
  auto opened = ProjectArchiveReader::openFile(path, limits);
  if (!opened.ok()) {
    out.error = opened.error();
    return out;
  }
  ProjectArchiveReader& reader = *opened.value();
  const ProjectArchiveReader::Entry* json = reader.find(ProjectArchiveReader::Kind::projectJson);
  if (!json) {
    out.missingJson = true;
    return out;
  }
  // The document is read and checked in full before any audio is unpacked, so an archive with a
  // bad one is refused without writing to the documents folder.
  auto text = reader.readAll(*json, limits.maxProjectJsonBytes);
  if (!text.ok()) {
    out.error = text.error();
    return out;
  }
  auto parsed = json::parseBounded(std::string_view(text->constData(), std::size_t(text->size())));
  if (!parsed.ok()) {
    out.error = QStringLiteral("project.json: %1").arg(parsed.error());
    return out;
  }
  if (!parsed->is_object()) {
    out.error = QStringLiteral("project.json is not a JSON object");
    return out;
  }
  // An empty object would read as a record of pure defaults and open as a blank project; it is
  // reported as a missing document instead.
  if (parsed->empty()) {
    out.missingJson = true;
    return out;
  }
  out.document = ProjectDocument::fromJson(parsed.value());

  // The audio is unpacked beside its final place, so that putting it there
  // later is a rename that cannot run out of space.
  out.folder = std::make_shared<QTemporaryDir>(QDir(documents).filePath(QStringLiteral("tonvik_unpack_XXXXXX")));
  if (!out.folder->isValid()) {
    out.error = QStringLiteral("cannot unpack into %1: %2").arg(documents, out.folder->errorString());
    return out;
  }
  for (const ProjectArchiveReader::Entry& entry : reader.entries()) {
    if (entry.kind != ProjectArchiveReader::Kind::originalAudio && entry.kind != ProjectArchiveReader::Kind::stemAudio)
      continue;
    // Named by the entry's index, "entry_3" for index 3, not by its name in the archive, so that
    // name has no say in where the file lands. The real key and extension are kept in
    // Staged::Stem.
    const QString target = out.folder->filePath(QStringLiteral("entry_%1").arg(entry.index));
    QFile file(target);
    if (!file.open(QIODevice::WriteOnly)) {
      out.error = QStringLiteral("cannot unpack %1: %2").arg(entry.name, file.errorString());
      return out;
    }
    auto copied = reader.copyTo(entry, file);
    // Buffered bytes may fail to reach the disk only at this point, so a copy counts as done after
    // the flush and not before.
    if (copied.ok() && !file.flush()) copied = Error{file.errorString()};
    file.close();
    if (!copied.ok()) {
      out.error = copied.error();
      return out;
    }
    if (entry.kind == ProjectArchiveReader::Kind::originalAudio)
      out.originalAudio = target;
    else
      out.stems.push_back({entry.stemKey, entry.extension, target});
  }
  return out;
}

QCoro::Task<> ProjectPersistence::loadTonvikProjectFromPath(QString path) {
  QPointer<TonvikDAWState> guard(&state_);
  // Compared in lower case, so "Song.TVP" is accepted. Only the name is judged here; the content
  // is checked by stageArchive.
  if (!QFileInfo(path).fileName().toLower().endsWith(QLatin1String(".tvp"))) {
    state_.showSaveConfirmation(QStringLiteral("Invalid format: Please select a valid Tonvik (.tvp) project archive."));
    co_return;
  }
  state_.update([&] {
    state_.isProcessing = true;
    state_.statusMessage = QStringLiteral("Unpacking .tvp archive and loading offline files...");
  });
  const QString documents = documentsDirectory();
  // The limits are copied into the lambda, so the worker does not read a member of an object that
  // may be gone.
  QFuture<Staged> work =
      QtConcurrent::run([path, documents, limits = archiveLimits] { return stageArchive(path, documents, limits); });
  auto staged = std::make_shared<Staged>(co_await work);
  if (!guard) co_return;
  auto endBusy = [&] {
    state_.update([&] {
      state_.isProcessing = false;
      state_.statusMessage.clear();
    });
  };
  // Up to here the open project is unchanged apart from the busy message, so refusing the archive
  // needs no more than ending that.
  if (!staged->error.isEmpty()) {
    state_.logToSupabase(QStringLiteral("Failed to unpack .tvp archive: %1").arg(staged->error),
                         QStringLiteral("ERROR"));
    endBusy();
    state_.showSaveConfirmation(QStringLiteral("Failed to read project files: %1").arg(staged->error));
    co_return;
  }
  if (staged->missingJson) {
    endBusy();
    state_.showSaveConfirmation(QStringLiteral("Invalid project format: missing JSON configuration."));
    co_return;
  }
  co_await applyStagedArchive(staged);
}

void ProjectPersistence::clearOpenProject() {
  TonvikDAWState& s = state_;
  // Playback is paused before the sounds are released and the state that describes them is
  // cleared.
  s.audio().pauseAllPlayers();
  // Every sound of the old project goes, the original and synth layers too:
  // a source left under its name would be taken for the new project's.
  s.audio().releaseAllSounds();
  s.resetAiDetectorState();
  s.update([&] {
    s.hasSession = true;
    s.dirtyStems.clear();
    s.stemFilePaths.clear();
    s.stemAudioBuffers.clear();
    s.activeLayers.clear();
    s.allStemsNotes.clear();
    s.generatedStems.clear();
    s.isProcessing = true;
    s.statusMessage = QStringLiteral("Unpacking .tvp archive and loading offline files...");
    s.channelStates.clear();
    s.silenceMeters();
    s.channels.clear();
    s.hiddenChannels.clear();
    s.isDualContourActive = false;
    s.dualContour1 = Json::array();
    s.dualContour2 = Json::array();
    // Unlike dualContour1 and dualContour2, these two are not part of the document, so an opened
    // project starts with them empty.
    s.dualContourA = Json::array();
    s.dualContourB = Json::array();
    s.identicalRegions = Json::array();
    s.dualLabel1.clear();
    s.dualLabel2.clear();
    s.originalMixBytes.reset();
    s.originalMixLocalPath.clear();
  });
}

QCoro::Task<> ProjectPersistence::applyStagedArchive(std::shared_ptr<Staged> staged) {
  QPointer<TonvikDAWState> guard(&state_);
  TonvikDAWState& s = state_;
  // The old project is given up here, which is why the archive has to be unpacked and its document
  // read before this method is called.
  clearOpenProject();

  // The unpacked audio takes its place among the cache files.
  QString failure;
  if (!staged->originalAudio.isEmpty()) {
    const QString target = documentPath(persist_files::kCachedOriginalMix);
    if (auto moved = moveIntoPlace(staged->originalAudio, target); !moved.ok()) {
      failure = moved.error();
    } else {
      QFile file(target);
      if (file.open(QIODevice::ReadOnly)) {
        // The bytes are read back because the mix is opened from memory further down, while the
        // path lets a later save stream the file.
        const QByteArray bytes = file.readAll();
        s.update([&] {
          s.originalMixBytes = bytes;
          s.originalMixLocalPath = target;
        });
      } else {
        failure = file.errorString();
      }
    }
  }
  for (const Staged::Stem& stem : staged->stems) {
    // The first failure, the original mix included, ends the moving; files not yet moved are
    // removed with the staging folder.
    if (!failure.isEmpty()) break;
    // The prefix gives imported stems names of their own: key "bass" with extension "ogg" becomes
    // "imported_bass.ogg".
    const QString target =
        QDir(documentsDirectory()).filePath(QStringLiteral("imported_%1.%2").arg(stem.key, stem.extension));
    if (auto moved = moveIntoPlace(stem.path, target); !moved.ok())
      failure = moved.error();
    else
      s.update([&] { s.stemFilePaths.insertOrAssign(stem.key, target); });
  }
  if (!failure.isEmpty()) {
    s.logToSupabase(QStringLiteral("Failed to unpack .tvp archive: %1").arg(failure), QStringLiteral("ERROR"));
    s.update([&] {
      s.isProcessing = false;
      s.statusMessage.clear();
    });
    s.showSaveConfirmation(QStringLiteral("Failed to read project files: %1").arg(failure));
    co_return;
  }

  // The document is used up here: its lists move into the state.
  ProjectDocument& doc = staged->document;
  s.update([&] {
    s.projectName = doc.projectName;
    s.originalFileName = doc.originalFileName;
    s.originalFilePath = doc.originalFilePath;
    s.isOriginalMixAvailable = doc.isOriginalMixAvailable;
    s.isDualContourActive = doc.isDualContourActive;
    s.dualContour1 = doc.dualContour1;
    s.dualContour2 = doc.dualContour2;
    s.identicalRegions = doc.identicalRegions;
    s.dualLabel1 = doc.dualLabel1;
    s.dualLabel2 = doc.dualLabel2;
    s.songDuration = doc.songDurationSec;
    if (doc.markers) s.markers = *doc.markers;
    // The loop ends 0.05 s before the song does, but never below 0.1 s: 30 s gives 29.95, and 0.12
    // s gives 0.1 instead of 0.07. The first marker with the id "mk_end" is then set to the same
    // time, whatever time the document gave it.
    s.loopEnd = std::max(0.1, s.songDuration - 0.05);
    for (Marker& m : s.markers)
      if (m.id == QLatin1String("mk_end")) {
        m.timeSec = s.loopEnd;
        break;
      }
    if (doc.mixerState) s.channelStates = *doc.mixerState;
    // Has to follow the mixer state, whose assignment replaces all channels and would wipe the
    // envelopes set here.
    for (const auto& [channel, envelope] : doc.stemRmsData) s.getChannelState(channel).rmsEnvelope = envelope;
    s.targetStemsSelection.clear();
    for (const QString& k : doc.targetStems) s.targetStemsSelection.insert(k);
    // No clear is needed as for the target stems, because clearOpenProject has already emptied
    // this set.
    for (const QString& k : doc.generatedStems) s.generatedStems.insert(k);
    s.allStemsNotes = std::move(doc.allStemsNotes);
    // Takes the text of each stem's notes as loaded for its baseline. It reads the state's map,
    // since the one in doc has just been moved from.
    for (const auto& [stem, notes] : s.allStemsNotes) s.notesBaselines.insertOrAssign(stem, toQ(notes.dump()));
    s.allStemsContinuousXray = std::move(doc.allStemsContinuousXray);
    s.selectedStem = doc.activeEditableStem;
    s.undoStack = std::move(doc.undoStack);
    s.redoStack = std::move(doc.redoStack);
    s.undoStackContinuous = std::move(doc.undoStackContinuous);
    s.redoStackContinuous = std::move(doc.redoStackContinuous);
    // Read only after the notes and the selected stem are in place. The test for empty comes
    // first, as front() needs an element.
    const Json& notes = s.rawNotes();
    if (!notes.empty() && notes.front().is_object() && notes.front().contains("contour")) s.isXrayMode = true;
  });

  if (s.originalMixBytes && s.isOriginalMixAvailable) {
    const QString name = QStringLiteral("master.") + DawAudioController::originalExtension(s.originalFileName);
    const Result<void> opened =
        co_await openOriginalMix(loadSourceFromBytes(name, *s.originalMixBytes, engine::LoadMode::Replace));
    if (!guard) co_return;
    // A mix that cannot be opened is logged and reported but does not stop the load; the stems
    // below are still brought in.
    if (!opened.ok()) {
      s.logToSupabase(QStringLiteral("Offline master preview load failed: %1").arg(opened.error()));
      s.showSaveConfirmation(QStringLiteral("Warning: Original mix format unsupported by local player. Muted."));
    }
  }

  const QStringList stems(s.generatedStems.begin(), s.generatedStems.end());
  for (const QString& stem : stems) {
    // A generated stem with neither a file nor a buffer came without audio in the archive, so
    // nothing is loaded for it.
    if (!s.stemFilePaths.contains(stem) && !s.stemAudioBuffers.contains(stem)) continue;
    // The five drum pieces carry the drums; its own voice stays silent.
    if (stem != QLatin1String("drums")) s.update([&] { s.activeLayers.insert(stem); });
    co_await s.audio().loadStemPlayerSource(stem, s.serviceBaseUrl, s.currentTaskId.value_or(QString()));
    if (!guard) co_return;
    s.audio().applyStemPlugins(stem);
  }
  {
    // Fetched anew, because the waits above gave other code a chance to change the notes.
    const Json& notes = s.rawNotes();
    if (!notes.empty() && notes.front().is_object() && notes.front().contains("contour")) {
      co_await s.audio().loadSynthSource();
      if (!guard) co_return;
    }
  }
  // Goes over every source present now, not just the stems of the loop above.
  for (const QString& stem : s.stemSources.keys()) s.audio().applyStemPlugins(stem);
  s.update([&] {
    // The channel list is rebuilt from generatedStems, so it has one entry for each stem,
    // including those without audio.
    s.channels.clear();
    for (const QString& stem : s.generatedStems)
      s.channels.push_back(AudioChannel::forSeparatedStem(stem, clock().nowEpochMs()));
  });
  // Done after the last load, so that all players start from the same position as the playhead,
  // which is set to zero below.
  s.audio().seekAllPlayers(0.0);
  s.update([&] {
    s.playheadPosition = 0.0;
    s.isProcessing = false;
    s.statusMessage.clear();
  });
  s.showSaveConfirmation(QStringLiteral("Project fully restored from offline archive."));
}

QCoro::Task<std::optional<QString>> ProjectPersistence::chooseSavePath(QString suggestedFileName) {
  // Without dialogs the answer is the empty optional; otherwise the dialog's own answer is passed
  // on unchanged, and the caller has to deal with an empty one.
  if (!dialogs_) co_return std::nullopt;
  auto chosen = co_await dialogs_->chooseSavePath(std::move(suggestedFileName));
  co_return chosen;
}

}  // namespace tonvik
