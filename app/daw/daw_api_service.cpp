/*
 * Follows jobs on the processing service over HTTP and writes their progress and outcome into the
 * workstation state. The periodic polls, one for stems and one for X-Ray, share a single timer and
 * a single active-poll slot, so starting either ends the other. Bounded waits such as renders run
 * instead as coroutines that sleep between queries and return a Result. The state may be destroyed
 * while a coroutine is suspended, so those that use it after a wait hold a QPointer and test it on
 * resuming.
 */
#include "daw/daw_api_service.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QTimer>
#include <QtConcurrent>

#include "core/async.h"
#include "core/timings.h"
#include "core/app_context.h"
#include "main/tonvik_daw_state.h"

namespace tonvik {

// One run of a periodic poll, shared by its overlapping ticks. The object's address is its
// identity: two polls for the same job still differ, so a late tick of a replaced poll can tell
// that it is stale.
struct DawApiService::Poll {
  QString jobId;
  QString target;
  int failures = 0;
  bool completed = false;
};

namespace {

platform::Preferences* preferences() { return appContext().platform<platform::Preferences>(); }

// The fallback manager is a child of `owner`, which deletes it; one supplied by the application
// context keeps its own owner.
QNetworkAccessManager* networkFor(QObject* owner) {
  if (appContext().network) return appContext().network;
  return new QNetworkAccessManager(owner);
}

}  // namespace

DawApiService::DawApiService(TonvikDAWState& state)
    : state_(state), http_(std::make_unique<HttpClient>(networkFor(&state))) {
  onStemResult = [this](Json result, QString target) { return applyStemManifest(std::move(result), target); };
}

DawApiService::~DawApiService() = default;

// A missing token source, a source without a token and an empty token all come back as nullopt, so
// callers need only test for presence.
std::optional<QString> DawApiService::signedInToken() {
  if (!appContext().accessToken) return std::nullopt;
  auto token = appContext().accessToken();
  if (token && token->isEmpty()) return std::nullopt;
  return token;
}

// The two strings are joined as they stand, so `pathAndQuery` has to bring the leading "/".
// Tolerant mode percent-encodes stray characters such as spaces.
QUrl DawApiService::endpoint(const QString& pathAndQuery) const {
  return QUrl(state_.serviceBaseUrl + pathAndQuery, QUrl::TolerantMode);
}

// ---- Job record

Json DawApiService::jobRecord(const QString& jobId, const QString& taskId, const QString& jobType,
                              const QString& target) {
  Json j = Json::object();
  j["job_id"] = toStd(jobId);
  j["task_id"] = toStd(taskId);
  j["job_type"] = toStd(jobType);
  j["target"] = toStd(target);
  return j;
}

// Nothing in here suspends, so both the stored record and the state are set by the time the call
// returns.
QCoro::Task<> DawApiService::registerActiveJob(QString jobId, QString taskId, QString jobType, QString target) {
  if (auto* prefs = preferences())
    prefs->setString(QLatin1String(pref_keys::kPendingBackendJob),
                     QString::fromStdString(jobRecord(jobId, taskId, jobType, target).dump()));
  state_.update([&] {
    state_.currentJobId = jobId;
    state_.currentTaskId = taskId;
    state_.isProcessing = true;
  });
  co_return;
}

// Forgets the job but leaves `currentTaskId` and the busy flags alone; callers lower those
// themselves.
QCoro::Task<> DawApiService::clearActiveJob() {
  if (auto* prefs = preferences()) prefs->remove(QLatin1String(pref_keys::kPendingBackendJob));
  state_.update([&] { state_.currentJobId.reset(); });
  co_return;
}

// ---- Status queries

DawApiService::StatusQuery DawApiService::interpret(const Result<HttpAnswer>& answer) {
  // Sorts an answer into three outcomes: no usable answer, an HTTP error status, or a parsed
  // document. Callers must look at `outcome` first, since the other fields are filled only for the
  // outcome they belong to.
  StatusQuery q;
  if (!answer.ok()) {
    q.outcome = StatusQuery::Outcome::failed;
    q.error = answer.error();
    return q;
  }
  q.httpStatus = answer->status;
  if (!answer->isOk()) {
    q.outcome = StatusQuery::Outcome::httpError;
    return q;
  }
  auto doc = answer->json();
  // A good status with an unreadable body counts as `failed`, so the polls retry it like a lost
  // connection.
  if (!doc.ok()) {
    q.outcome = StatusQuery::Outcome::failed;
    q.error = doc.error();
    return q;
  }
  q.outcome = StatusQuery::Outcome::answered;
  q.document = std::move(doc).value();
  q.status = json::text(q.document, "status");
  q.message = json::text(q.document, "message");
  // The service counts in percent and the state in fractions: 45 becomes 0.45, and a missing value
  // 0.
  q.progress = json::number(q.document, "progress", 0.0) / 100.0;
  return q;
}

QCoro::Task<DawApiService::StatusQuery> DawApiService::queryTaskStatus(QString jobId) {
  const Result<HttpAnswer> answer = co_await http_->get(endpoint(QStringLiteral("/get-task-status?task_id=") + jobId));
  co_return interpret(answer);
}

// A document without a result yields an empty object, so completion handlers can look up keys
// without a null check.
Json DawApiService::StatusQuery::result() const {
  return document.contains("result") ? document["result"] : Json::object();
}

// ---- Periodic polls

bool DawApiService::isCurrent(const std::shared_ptr<Poll>& poll) const { return poll && poll == activePoll_; }

bool DawApiService::isPolling() const { return pollTimer_ && pollTimer_->isActive(); }

// Clearing `activePoll_` matters as much as stopping the timer: a query already in flight still
// resumes, and only the failed `isCurrent` test makes its tick drop out.
void DawApiService::cancelPoll() {
  if (pollTimer_) pollTimer_->stop();
  pollTimer_.reset();
  activePoll_.reset();
}

void DawApiService::startPoll(std::shared_ptr<Poll> poll, std::function<QCoro::Task<>(std::shared_ptr<Poll>)> tick) {
  cancelPoll();
  activePoll_ = poll;
  // The first query goes out one full period after the start, not at once.
  pollTimer_ = std::make_unique<QTimer>();
  pollTimer_->setInterval(timings().pollPeriod);
  // Ticks are not serialised: a slow query may overlap the next one. Each tick
  // re-checks that its poll is still the current one after its query.
  QObject::connect(pollTimer_.get(), &QTimer::timeout, &state_, [tick, poll] { launchDetached(tick(poll)); });
  pollTimer_->start();
}

// `target` names the layer that is removed if the job fails and is handed to `onStemResult` if it
// completes.
void DawApiService::pollForStemData(const QString& jobId, const QString& target) {
  auto poll = std::make_shared<Poll>();
  poll->jobId = jobId;
  poll->target = target;
  startPoll(poll, [this](std::shared_ptr<Poll> p) { return stemTick(std::move(p)); });
}

void DawApiService::pollForXrayReprocess(const QString& jobId, const QString& stem) {
  auto poll = std::make_shared<Poll>();
  poll->jobId = jobId;
  poll->target = stem;
  startPoll(poll, [this](std::shared_ptr<Poll> p) { return xrayTick(std::move(p)); });
}

QCoro::Task<> DawApiService::stemTick(std::shared_ptr<Poll> poll) {
  QPointer<TonvikDAWState> guard(&state_);
  const StatusQuery q = co_await queryTaskStatus(poll->jobId);
  // Ticks that lost their poll during the query leave without touching the state. The guard is
  // tested first, before any member is read.
  if (!guard || !isCurrent(poll) || poll->completed) co_return;

  // A lost connection says nothing about the job, which may still be running, so the poll goes on
  // and only counts the failure.
  if (q.outcome == StatusQuery::Outcome::failed) {
    state_.logToSupabase(QStringLiteral("Polling network blink (app likely backgrounded): %1").arg(q.error));
    const bool mounted = !state_.isDisposed();
    if (mounted) state_.update([&] { state_.statusMessage = QStringLiteral("Reconnecting to server..."); });
    // The 41st failure gives up, roughly two minutes of failed queries at a 3-second period. The
    // count covers the whole poll; a good answer in between does not reset it.
    if (++poll->failures > 40) {
      cancelPoll();
      if (mounted) {
        state_.update([&] {
          state_.isProcessing = false;
          state_.statusMessage.clear();
        });
        state_.showSaveConfirmation(QStringLiteral("Connection lost. Please check your internet."));
      }
    }
    co_return;
  }

  // Unlike a lost connection, an HTTP error status ends the poll at its first occurrence, and the
  // target's layer goes with it.
  if (q.outcome == StatusQuery::Outcome::httpError) {
    cancelPoll();
    state_.update([&] {
      state_.isProcessing = false;
      state_.statusMessage = QStringLiteral("Error: Server returned %1").arg(q.httpStatus);
      state_.activeLayers.remove(poll->target);
    });
    state_.showSaveConfirmation(QStringLiteral("Processing Error: Server returned %1").arg(q.httpStatus));
    co_return;
  }

  if (q.status == QLatin1String("error")) {
    // A failed job never turns into anything else: stop asking, and leave
    // nothing behind that a restart would resume.
    poll->completed = true;
    cancelPoll();
    // These two keys are separate from the job record, which `clearActiveJob` removes below.
    if (auto* prefs = preferences()) {
      prefs->remove(QLatin1String(pref_keys::kActiveJobId));
      prefs->remove(QLatin1String(pref_keys::kActiveTargetStem));
    }
    co_await clearActiveJob();
    if (!guard) co_return;
    const QString message = q.message.isEmpty() ? QStringLiteral("the job failed") : q.message;
    state_.logToSupabase(QStringLiteral("Stem job %1 failed: %2").arg(poll->jobId, message), QStringLiteral("ERROR"));
    // The failure is logged above even for a disposed state; only the visible updates are skipped.
    if (state_.isDisposed()) co_return;
    state_.update([&] {
      state_.isProcessing = false;
      state_.isImporting = false;
      state_.processingProgress = 0.0;
      state_.statusMessage.clear();
      state_.activeLayers.remove(poll->target);
    });
    state_.showSaveConfirmation(QStringLiteral("Processing Error: %1").arg(message));
    co_return;
  }

  state_.update([&] {
    state_.processingProgress = q.progress;
    state_.statusMessage = q.message.isEmpty() ? QStringLiteral("Processing...") : q.message;
  });
  // A status other than "error" or "complete", an empty one included, means still running: the
  // next tick asks again.
  if (q.status != QLatin1String("complete")) co_return;

  // The completion steps run once, whichever overlapping tick saw it first.
  poll->completed = true;
  // The poll ends before the result is awaited, so no further tick fires during the import, and a
  // poll that the handler starts is not cancelled here afterwards.
  cancelPoll();
  if (auto* prefs = preferences()) {
    prefs->remove(QLatin1String(pref_keys::kActiveJobId));
    prefs->remove(QLatin1String(pref_keys::kActiveTargetStem));
  }
  if (onStemResult) co_await onStemResult(q.result(), poll->target);
  if (!guard) co_return;
  // The busy flag drops only after the handler has finished, so the workstation shows as busy
  // while the result is being applied.
  if (!state_.isDisposed()) {
    state_.update([&] {
      state_.isProcessing = false;
      state_.statusMessage.clear();
    });
  }
  state_.triggerAutoSave();
}

QCoro::Task<> DawApiService::xrayTick(std::shared_ptr<Poll> poll) {
  QPointer<TonvikDAWState> guard(&state_);
  const StatusQuery q = co_await queryTaskStatus(poll->jobId);
  if (!guard || !isCurrent(poll) || poll->completed) co_return;

  // Common ending for the failed X-Ray paths. It captures the tick's locals by reference, so it
  // must be awaited before the tick returns. `forgetTask` also drops the task id, as happens after
  // an HTTP error or a "not found" message; a timeout keeps it.
  auto endWith = [&](QString notice, bool forgetTask) -> QCoro::Task<> {
    poll->completed = true;
    cancelPoll();
    co_await clearActiveJob();
    if (!guard || state_.isDisposed()) co_return;
    state_.update([&] {
      state_.isXrayProcessing = false;
      state_.isProcessing = false;
      state_.statusMessage.clear();
      if (forgetTask) state_.currentTaskId.reset();
    });
    state_.showSaveConfirmation(notice);
  };

  if (q.outcome == StatusQuery::Outcome::failed) {
    state_.logToSupabase(QStringLiteral("X-Ray polling network blink: %1").arg(q.error));
    // The limit is half that of the stem poll: the 21st failure ends it, about a minute at a
    // 3-second period.
    if (++poll->failures > 20) co_await endWith(QStringLiteral("Network timeout while polling server."), false);
    co_return;
  }
  if (q.outcome == StatusQuery::Outcome::httpError) {
    co_await endWith(QStringLiteral("Server Error: Status %1. Session reset.").arg(q.httpStatus), true);
    co_return;
  }

  if (!state_.isDisposed())
    state_.update(
        [&] { state_.statusMessage = q.message.isEmpty() ? QStringLiteral("Processing X-Ray...") : q.message; });
  if (q.status == QLatin1String("complete")) {
    poll->completed = true;
    cancelPoll();
    co_await clearActiveJob();
    if (!guard || state_.isDisposed()) co_return;
    // A handler that is set replaces `applyXrayResult`; the two never both run.
    if (onXrayResult) {
      co_await onXrayResult(q.result(), poll->target);
    } else {
      applyXrayResult(q.result(), poll->target);
    }
    if (!guard || state_.isDisposed()) co_return;
    state_.showSaveConfirmation(QStringLiteral("X-Ray high-resolution tracking complete."));
  } else if (q.status == QLatin1String("error")) {
    // The message is lowered first, so "Task Not Found" matches as well.
    co_await endWith(QStringLiteral("X-Ray Error: %1").arg(q.message),
                     q.message.toLower().contains(QLatin1String("not found")));
  }
}

// ---- Bounded render poll

QCoro::Task<Result<Json>> DawApiService::pollRenderJob(QString jobId) {
  QPointer<TonvikDAWState> guard(&state_);
  // One hundred pauses of 3 seconds make the five minutes named in the final error; time spent in
  // the queries comes on top. Asking before sleeping lets a job that is already done return at
  // once.
  for (int attempt = 1; attempt <= 100; ++attempt) {
    const StatusQuery q = co_await queryTaskStatus(jobId);
    if (!guard) co_return Error{QStringLiteral("The workstation was closed.")};
    // Failed queries have no limit of their own here; each simply uses up one of the hundred
    // attempts.
    if (q.outcome == StatusQuery::Outcome::failed) {
      state_.logToSupabase(QStringLiteral("Polling network blink: %1").arg(q.error));
    } else if (q.outcome == StatusQuery::Outcome::answered) {
      state_.update([&] {
        state_.processingProgress = q.progress;
        // Progress is written either way, but the export text changes only while an export or a
        // stem render is under way.
        if (state_.isExporting || state_.isRenderingStem)
          state_.exportStatusMessage = q.message.isEmpty() ? QStringLiteral("Processing...") : q.message;
      });
      if (q.status == QLatin1String("complete")) co_return q.result();
      if (q.status == QLatin1String("error")) co_return Error{q.message};
    } else if (q.httpStatus == 404) {
      // Only 404 is final. Another error status, such as 502, falls through to the pause and is
      // tried again.
      co_return Error{QStringLiteral("Task expired or crashed on server")};
    }
    co_await QCoro::sleepFor(timings().pollPeriod);
    if (!guard) co_return Error{QStringLiteral("The workstation was closed.")};
  }
  co_return Error{QStringLiteral("Polling timed out after 5 minutes.")};
}

// ---- Sequential loops

QCoro::Task<Result<Json>> DawApiService::runSequentialPoll(std::chrono::milliseconds wait,
                                                           std::function<QCoro::Task<Result<HttpAnswer>>()> query,
                                                           std::function<LoopStep(const HttpAnswer&)> decide,
                                                           int maxAttempts, QString exhaustedError) {
  QPointer<TonvikDAWState> guard(&state_);
  // Zero or a negative `maxAttempts` means no limit. The wait comes before the query: with a
  // 2-second wait and 3 attempts, queries start no earlier than 2, 4 and 6 seconds in, and then
  // `exhaustedError` is returned.
  for (int attempt = 1; maxAttempts <= 0 || attempt <= maxAttempts; ++attempt) {
    co_await QCoro::sleepFor(wait);
    if (!guard) co_return Error{QStringLiteral("The workstation was closed.")};
    auto answer = co_await query();
    if (!guard) co_return Error{QStringLiteral("The workstation was closed.")};
    // The first query without an answer ends this loop; there is no retry as in the other polls.
    if (!answer.ok()) co_return Error{answer.error()};
    // Error statuses reach `decide` too, which has to judge them itself. A step that is neither
    // success nor failure means another round.
    LoopStep step = decide(answer.value());
    if (step.kind == LoopStep::Kind::success) co_return step.value;
    if (step.kind == LoopStep::Kind::failure) co_return Error{step.error};
  }
  co_return Error{exhaustedError};
}

// ---- Session re-establishment

QCoro::Task<Result<QString>> DawApiService::reestablishSession(QString stemKey, QString localPath,
                                                               SessionSource source) {
  // Uploads the audio again to obtain a new task id. The state changes only once an id has
  // arrived, so a failure leaves the previous one in place.
  QPointer<TonvikDAWState> guard(&state_);
  MultipartForm form;
  form.text(QStringLiteral("upload_type"), QStringLiteral("stem"))
      .text(QStringLiteral("stem_target"), stemKey)
      .json(QStringLiteral("instruments_json"), Json::array({toStd(stemKey)}));
  // The mix is sent as "master.wav" whatever the local file is called; a stem keeps its own file
  // name without the folder.
  if (source == SessionSource::originalMix) {
    form.text(QStringLiteral("acoustic_profile"), QStringLiteral("standard"));
    form.filePath(QStringLiteral("file"), QStringLiteral("master.wav"), localPath);
  } else {
    form.filePath(QStringLiteral("file"), QFileInfo(localPath).fileName(), localPath);
  }
  auto answer = co_await http_->postMultipart(endpoint(QStringLiteral("/analyze-advanced")), std::move(form));
  if (!guard) co_return Error{QStringLiteral("The workstation was closed.")};
  if (!answer.ok()) co_return Error{answer.error()};
  // The error text is the bare status number, such as "413", so a caller can tell it from a
  // transport message.
  if (!answer->isOk()) co_return Error{QString::number(answer->status)};
  auto doc = answer->json();
  if (!doc.ok()) co_return Error{doc.error()};
  const QString taskId = json::text(doc.value(), "task_id");
  if (taskId.isEmpty()) co_return Error{QStringLiteral("the service answered without a task_id")};
  state_.update([&] { state_.currentTaskId = taskId; });
  co_return taskId;
}

// ---- Recovery at start

void DawApiService::restoreJobIdsFromAutosave(const Json& autosave) {
  state_.update([&] {
    // Without a stored id the placeholder text is used, so a set `currentTaskId` does not prove
    // that the service knows the task.
    state_.currentTaskId = json::text(autosave, "task_id", QStringLiteral("recovered_task_id"));
    if (autosave.is_object() && autosave.contains("job_id") && autosave["job_id"].is_string())
      state_.currentJobId = json::text(autosave, "job_id");
    else
      state_.currentJobId.reset();
  });
}

// Expects the job id to be restored first. The result goes to the stem selected now; without a job
// or a selection there is nothing to wait for, so the busy flag is lowered.
void DawApiService::resumeRecoveredJob() {
  if (state_.currentJobId && !state_.selectedStem.isEmpty()) {
    pollForStemData(*state_.currentJobId, state_.selectedStem);
  } else {
    state_.update([&] { state_.isProcessing = false; });
  }
}

// ---- Persistent cache

bool DawApiService::isWorkspaceCacheFile(const QString& fileName) {
  // Matching is by name alone and case-sensitive: "vocals_rendered.ogg" and "imported_take.wav"
  // qualify, while a file outside these patterns survives the wipe.
  return fileName == QLatin1String("tonvik_autosave.json") || fileName == QLatin1String("cached_original_mix.dat") ||
         fileName.endsWith(QLatin1String("_rendered.ogg")) || fileName.startsWith(QLatin1String("imported_"));
}

QCoro::Task<> DawApiService::wipePersistentCache() {
  struct Outcome {
    QStringList deleted;
    QString error;
  };
  QPointer<TonvikDAWState> guard(&state_);
  // The folder is resolved here and copied into the worker, which therefore never reads the state.
  const QString folder = documentsDirectory();
  // The work is named before it is awaited: a lambda built inside a co_await
  // expression has its captures destroyed twice by this compiler.
  QFuture<Outcome> work = QtConcurrent::run([folder] {
    Outcome o;
    // Hidden files are included, but subfolders are not entered.
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QFileInfo& file : entries) {
      if (!isWorkspaceCacheFile(file.fileName())) continue;
      // The first file that cannot be deleted ends the pass. Names already removed stay in the
      // outcome, so both they and the error get logged.
      if (!QFile::remove(file.absoluteFilePath())) {
        o.error = QStringLiteral("could not delete %1").arg(file.fileName());
        break;
      }
      o.deleted << file.fileName();
    }
    return o;
  });
  const Outcome outcome = co_await work;
  if (!guard) co_return;
  for (const QString& name : outcome.deleted)
    state_.logToSupabase(QStringLiteral("Garbage Collector: Deleted orphaned cache file -> %1").arg(name));
  if (!outcome.error.isEmpty()) state_.logToSupabase(QStringLiteral("Garbage Collector Failed: %1").arg(outcome.error));
}

}  // namespace tonvik
