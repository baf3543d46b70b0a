#pragma once
// Keeping the user's work: the silent autosave and its restore at start, the
// clean-up of the workstation's cache files, and ".tvp" project archives
// saved and loaded through the file dialogs (or opened by the desktop).
//
// Every file is written beside its target and renamed into place, so a
// crash, a kill or a full disk leaves the previous file as it was. An
// archive is checked completely (and its audio unpacked) before the open
// project is replaced; a bad one leaves the project untouched.
//
// UI thread only; the encoding of documents, the archive's reading and
// writing run on a worker while the flow awaits them.
#include <QCoroTask>
#include <QFuture>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

#include "audio/engine_types.h"
#include "core/files.h"
#include "core/result.h"
#include "daw/project_archive.h"
#include "daw/project_dialogs.h"
#include "daw/project_document.h"

namespace tonvik {

class TonvikDAWState;

namespace persist_files {
inline constexpr const char* kAutosave = "tonvik_autosave.json";
inline constexpr const char* kCorruptAutosave = "tonvik_autosave.corrupt.json";
inline constexpr const char* kCachedOriginalMix = "cached_original_mix.dat";
}  // namespace persist_files

class ProjectPersistence {
 public:
  explicit ProjectPersistence(TonvikDAWState& state);
  ProjectPersistence(const ProjectPersistence&) = delete;
  ProjectPersistence& operator=(const ProjectPersistence&) = delete;
  ~ProjectPersistence();

  // The dialogs of "Save Project As..." and "Load Project"; the screen that
  // owns the state installs them (tests install scripted ones). Without them
  // those two flows end at once.
  void setDialogs(std::unique_ptr<ProjectDialogs> dialogs) { dialogs_ = std::move(dialogs); }
  bool hasDialogs() const { return dialogs_ != nullptr; }
  // The save dialog of the workstation's files (archives of any kind); none
  // when cancelled or when no dialogs are installed.
  QCoro::Task<std::optional<QString>> chooseSavePath(QString suggestedFileName);

  // ---- Autosave and restore
  // Schedules an autosave `Timings::autoSaveDebounce` after the last call;
  // nothing without a service session or while a restore runs.
  void triggerAutoSave();
  // Writes "tonvik_autosave.json" now. Failures are logged, never shown.
  QCoro::Task<> performAutoSave();
  // Restores the last session from the autosave (the screen calls it once
  // when the workstation starts).
  QCoro::Task<> restoreAutoSaveOnStartup();
  // Deletes the workstation's cache files (the autosave among them).
  QCoro::Task<> wipePersistentCache();

  // ---- Project archives
  // "Save Project As...": asks for a path and writes the archive there.
  QCoro::Task<> saveTonvikProjectAs();
  // Writes the archive of the open project to `path`.
  QCoro::Task<Result<void>> packageProjectToPath(QString path);
  // "Load Project": asks for an archive and replaces the open project with it.
  QCoro::Task<> loadTonvikProject();
  // Loads the archive at `path` without asking (an archive the desktop opens).
  QCoro::Task<> loadTonvikProjectFromPath(QString path);
  // The same, once a restore that is running has finished.
  void openProjectWhenReady(const QString& path);

  // ---- Parts of the flows, public for the screen and the benchmarks
  // The name offered by the save dialog, without ".tvp".
  static QString suggestedProjectName(const QString& projectName, const QString& originalFileName);
  // ".zip" becomes ".tvp"; a path without ".tvp" gets it.
  static QString archivePathFor(const QString& chosenPath);
  DocumentSnapshot autosaveSnapshot();
  DocumentSnapshot projectSnapshot();
  static QString documentPath(const char* fileName);

  // How files are put in place; tests put a failing device underneath.
  using FileWriter = std::function<Result<void>(const QString& path, const FileProducer& produce)>;
  void setFileWriter(FileWriter writer) { writer_ = std::move(writer); }
  ArchiveLimits archiveLimits;

  // Stops the debounce and lets go of the desktop's archive requests.
  void dispose();

 private:
  struct Staged;
  static Staged stageArchive(const QString& path, const QString& documents, const ArchiveLimits& limits);
  QCoro::Task<> applyStagedArchive(std::shared_ptr<Staged> staged);
  void clearOpenProject();
  QCoro::Task<> reloadAudioAfterRestore(bool originalUsable);
  // Opens the paused voice of the song's layer from a load in progress.
  QCoro::Task<Result<void>> openOriginalMix(QFuture<Result<engine::SourceId>> load);
  void finishRestore();

  TonvikDAWState& state_;
  std::unique_ptr<ProjectDialogs> dialogs_;
  FileWriter writer_;
  bool autoSaveRunning_ = false;
  bool autoSaveAgain_ = false;
  QStringList pendingOpens_;
  // The one whose handler the desktop's archive requests reach.
  static ProjectPersistence* handlerOwner_;
};

}  // namespace tonvik
