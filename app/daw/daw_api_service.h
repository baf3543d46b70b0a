#pragma once
// The workstation's conversation with the processing service: the protocol,
// the job record, the one periodic poll, the bounded render poll and the
// sequential loops of single flows. UI thread only; every flow re-checks after
// each await that the workstation still exists before touching it.
#include <QCoroTask>
#include <QPointer>
#include <QTimer>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "core/http.h"
#include "core/json.h"
#include "core/result.h"
#include "daw/upload_dialogs.h"
#include "models/audio_channel.h"

class QWidget;

namespace tonvik {

class TonvikDAWState;

namespace job_types {
inline constexpr const char* kInitialStemAnalysis = "INITIAL_STEM_ANALYSIS";
inline constexpr const char* kStemGeneration = "STEM_GENERATION";
inline constexpr const char* kXrayReprocess = "XRAY_REPROCESS";
}  // namespace job_types

namespace pref_keys {
inline constexpr const char* kPendingBackendJob = "pending_backend_job";
inline constexpr const char* kActiveJobId = "active_job_id";
inline constexpr const char* kActiveTargetStem = "active_target_stem";
}  // namespace pref_keys

// The decision of one round of a sequential poll loop.
struct LoopStep {
  enum class Kind { success, failure, next } kind = Kind::next;
  Json value;     // the result on success
  QString error;  // the failure text
};

class DawApiService {
 public:
  explicit DawApiService(TonvikDAWState& state);
  DawApiService(const DawApiService&) = delete;
  DawApiService& operator=(const DawApiService&) = delete;
  ~DawApiService();

  HttpClient& http() { return *http_; }
  QUrl endpoint(const QString& pathAndQuery) const;  // {base}{path}, ids inserted as they are
  // The signed-in user's access token; none without a session.
  static std::optional<QString> signedInToken();

  // ---- Account
  // Asks the service to delete the user's account and data (the user has
  // confirmed), then signs out; the session gate takes the screen away.
  QCoro::Task<> deleteAccount();

  // ---- Job record
  QCoro::Task<> registerActiveJob(QString jobId, QString taskId, QString jobType, QString target);
  QCoro::Task<> clearActiveJob();
  static Json jobRecord(const QString& jobId, const QString& taskId, const QString& jobType, const QString& target);

  // ---- Persistent cache
  // Deletes the workstation's own cache files from the documents folder (the
  // autosave, the cached original mix, rendered stems, imported stems), off
  // the UI thread; each deletion and a failure end in the log.
  QCoro::Task<> wipePersistentCache();
  static bool isWorkspaceCacheFile(const QString& fileName);

  // ---- Periodic polls (one timer; starting one cancels the other)
  void pollForStemData(const QString& jobId, const QString& target);
  void pollForXrayReprocess(const QString& jobId, const QString& stem);
  void cancelPoll();
  bool isPolling() const;

  // ---- Bounded render poll: the job's "result", or the failure text.
  QCoro::Task<Result<Json>> pollRenderJob(QString jobId);

  // ---- Sequential loop of a single flow: wait, query, decide.
  QCoro::Task<Result<Json>> runSequentialPoll(std::chrono::milliseconds wait,
                                              std::function<QCoro::Task<Result<HttpAnswer>>()> query,
                                              std::function<LoopStep(const HttpAnswer&)> decide, int maxAttempts = 0,
                                              QString exhaustedError = QStringLiteral("Polling timed out."));

  // ---- Session re-establishment: uploads one stem (or the original mix for
  // renders) as a single-stem upload and keeps the new "task_id". Answers the
  // failing status as an error text "{status}" so callers word it.
  enum class SessionSource { stemCache, originalMix };
  QCoro::Task<Result<QString>> reestablishSession(QString stemKey, QString localPath, SessionSource source);

  // ---- Recovery at start, after the autosave was read and its stems reloaded.
  void restoreJobIdsFromAutosave(const Json& autosave);
  void resumeRecoveredJob();

  // ---- Upload, separation and stems
  QCoro::Task<> loadFileAndAnalyze(QWidget* context);
  QCoro::Task<> generateStemOnDemand(QString stem);
  QCoro::Task<> importIndividualStem(QWidget* context);
  // Applies a finished job's stem manifest, then loads the produced audio.
  QCoro::Task<> applyStemManifest(Json result, QString target);
  // The extraction targets sent with a full-mix upload.
  static QStringList instrumentList(const QString& profile, bool vocals, bool guitar);
  // The questions of the upload flows; the screen that owns the state
  // installs them (tests install scripted ones). Without them those flows
  // cannot ask and end at once.
  void setDialogs(std::unique_ptr<UploadDialogs> dialogs) { dialogs_ = std::move(dialogs); }

  // ---- X-Ray (the per-note pitch contours of a stem)
  // Each note with "is_poly", "target_freq" and "component_count" after its
  // own keys: how many undeleted notes of the list (itself included) overlap
  // it by more than 0.08 s. The list itself is not changed.
  static Json enrichManifestWithPolyphonicContext(const Json& notes);
  // The X-Ray button: shows or hides the view of a stem that has contours,
  // otherwise asks the service for them.
  QCoro::Task<> toggleXrayMode();
  // Runs the analysis again for the selected stem (the user has confirmed).
  QCoro::Task<> forceReprocessXray();
  // A finished X-Ray job: the stem's notes with contours and its continuous line.
  void applyXrayResult(const Json& result, const QString& stem);
  // Makes sure the stem has contours, asking the service when it has none.
  QCoro::Task<bool> ensureXrayGenerated(QString stem);

  // ---- Rendering and export
  // Sends the stem's edits; the rendered preview then plays in its place.
  QCoro::Task<> renderStemEdits(QString stem);
  // The service mixes every stem; the file goes where the user saves it.
  QCoro::Task<> exportFinalMaster(QString format);
  // The stem as a WAV with a cue marker per flagged note and AI event.
  QCoro::Task<> exportMarkedStem(QString stem);
  // Every cached stem into one ZIP archive, written straight to the chosen file.
  QCoro::Task<> exportStemsAsZip();
  // The selected stem's notes through the synthesizer, as WAV.
  QCoro::Task<> exportSynthAudio();
  // The marked stem's markers: flagged tuning of analysed notes, then (for the
  // selected stem) the AI inspection's events.
  Json markersForStem(const QString& stem) const;
  // The original file's name without its last extension.
  static QString exportBaseName(const QString& originalFileName);
  static QString mimeTypeForFormat(const QString& format);

  // ---- Forensic analyses and reports
  // The selected stem's audio to the synthetic-vocal inspection. The result
  // is stored; the decoded report is answered when its dialog should open.
  QCoro::Task<std::optional<Json>> runAiVocalInspection();
  // Bar lines and the tempo map from the drum (and bass, selected) audio.
  QCoro::Task<> runRhythmAnalysis();
  // What the match summary shows after an alignment.
  struct MatchSummary {
    int matchedSegments = 0;
    QString masterLabel;
    QString takeLabel;
    double confidence = 0.0;
    double offsetSec = 0.0;
  };
  // Aligns take B to take A on the service and applies the offset to B's
  // notes, contour, loudness envelope and audio; the summary when it worked.
  QCoro::Task<std::optional<MatchSummary>> runAnyToAnyForensicAlign(AudioChannel a, AudioChannel b);
  // The loudness envelope (frames spread over the song) moved by an offset:
  // zeros in front for a later take, frames dropped for an earlier one.
  static std::vector<double> shiftEnvelope(std::vector<double> envelope, double offsetSec, double songDurationSec);
  // A PDF dossier per stem with X-Ray data, each offered in the save dialog.
  QCoro::Task<> downloadDossier();
  // The dossier of one stem as Markdown; the text when the sheet should open.
  QCoro::Task<std::optional<QString>> fetchDossierMarkdown(QString stem);
  // The pitch graph of a stem as SVG, of the whole song or the given region.
  QCoro::Task<> downloadCantrix(bool fullSong, QString stem, double visibleEndSec, double visibleStartSec);

  // What a completed job does with its result; the stem poll applies the
  // manifest unless a flow sets its own.
  std::function<QCoro::Task<>(Json result, QString target)> onStemResult;
  std::function<QCoro::Task<>(Json result, QString stem)> onXrayResult;

 private:
  struct Poll;
  // One answer of "/get-task-status", read the same way by every poll.
  struct StatusQuery {
    enum class Outcome { answered, httpError, failed } outcome = Outcome::failed;
    int httpStatus = 0;     // with httpError
    QString error;          // with failed: no answer, or an undecodable one
    Json document;          // with answered
    QString status;         // "complete", "error", anything else while running
    QString message;        // empty when the document has none
    double progress = 0.0;  // 0..1
    Json result() const;
  };
  static StatusQuery interpret(const Result<HttpAnswer>& answer);
  QCoro::Task<StatusQuery> queryTaskStatus(QString jobId);
  QCoro::Task<> stemTick(std::shared_ptr<Poll> poll);
  QCoro::Task<> xrayTick(std::shared_ptr<Poll> poll);
  void startPoll(std::shared_ptr<Poll> poll, std::function<QCoro::Task<>(std::shared_ptr<Poll>)> tick);
  bool isCurrent(const std::shared_ptr<Poll>& poll) const;

  // The render request's manifest and file parts.
  MultipartForm renderRequest(const Json& manifest, const QStringList& fieldOrder, const QString& format,
                              const QStringList& stemKeys) const;
  // The session stem when there is no session: the selected stem, or the first cached one.
  QString sessionStemForRender() const;
  QCoro::Task<Result<QString>> sendXrayRequest(QString stem);

  // Offers bytes in the platform's save dialog: the chosen path, or none.
  static QCoro::Task<std::optional<QString>> saveWithPlatform(QByteArray bytes, QString name, QString extension,
                                                              QString mime);
  // The report requests' session: the current task, or "offline_session".
  QString reportTaskId() const;
  Json dossierSessionMeta(const QString& stem) const;

  TonvikDAWState& state_;
  std::unique_ptr<HttpClient> http_;
  // The one timer of the two periodic polls.
  std::unique_ptr<QTimer> pollTimer_;
  std::shared_ptr<Poll> activePoll_;
  std::unique_ptr<UploadDialogs> dialogs_;
};

}  // namespace tonvik
