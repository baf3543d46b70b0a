// X-Ray contours, the stem render and the exports: the flows that send the
// user's edits and mixer to the processing service and bring audio back.
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QtConcurrent>
#include <QCoroFuture>
#include <QCoroTimer>
#include <algorithm>
#include <cmath>

#include "audio/audio_engine.h"
#include "audio/vox_synth.h"
#include "core/app_context.h"
#include "core/files.h"
#include "core/timings.h"
#include "daw/daw_api_service.h"
#include "daw/project_archive.h"
#include "main/tonvik_daw_state.h"
#include "platform/interfaces.h"

namespace tonvik {

namespace {
// Two notes must share more than 80 ms before they count as sounding together, so the short
// overlap of a legato transition does not make a melody polyphonic.
constexpr double kOverlapSec = 0.08;
// Error text for flows that find the state object gone after an await. The outer coroutine checks
// its own guard before reporting anything, so inside the flow lambdas this text only ends the
// flow.
const QString kClosed = QStringLiteral("The workstation was closed.");

// With nonNull false, a "contour" key holding null is enough; with true, at least one note needs a
// real value. toggleXrayMode uses the loose form to avoid a new request, while ensureXrayGenerated
// uses the strict one because its caller needs actual contour data.
bool hasContourKey(const Json& notes, bool nonNull) {
  if (!notes.is_array()) return false;
  return std::any_of(notes.begin(), notes.end(), [&](const Json& n) {
    return n.is_object() && n.contains("contour") && (!nonNull || !n["contour"].is_null());
  });
}

QString bracketedList(const std::vector<QString>& keys) {
  return QLatin1Char('[') + QStringList(keys.begin(), keys.end()).join(QStringLiteral(", ")) + QLatin1Char(']');
}

}  // namespace

// Parameters are taken by value because a coroutine keeps them in its frame across the await,
// where references to a caller's temporaries could dangle.
QCoro::Task<std::optional<QString>> DawApiService::saveWithPlatform(QByteArray bytes, QString name, QString extension,
                                                                    QString mime) {
  auto* saver = appContext().platform<platform::FileSaver>();
  // Having no platform saver gives an empty optional, which the export flows report as a cancelled
  // save rather than as an error.
  if (!saver) co_return std::nullopt;
  auto chosen = co_await saver->saveFile(std::move(bytes), std::move(name), std::move(extension), std::move(mime));
  co_return chosen;
}

// ---- X-Ray

Json DawApiService::enrichManifestWithPolyphonicContext(const Json& notes) {
  // Builds a new array in input order and leaves the stored notes untouched. Every note is
  // compared with every other, so the cost grows with the square of the note count. Input that is
  // not an array gives an empty array, so the manifest field stays an array.
  Json out = Json::array();
  if (!notes.is_array()) return out;
  for (const Json& n : notes) {
    Json c = n;
    const double s = json::number(n, "start_time", 0.0);
    const double e = json::number(n, "end_time", 0.0);
    const double a = json::number(n, "actual_midi", 60.0);
    const double k = static_cast<double>(json::integer(n, "semitone_shift", 0));
    const double x = json::number(n, "cents_shift", 0.0);
    // The count includes the note itself, which is why polyphony starts above one. Notes at
    // 0.0–1.0 s and 0.95–2.0 s overlap by 0.05 s, so each counts 1 and stays monophonic; if the
    // second started at 0.9 s, the 0.1 s overlap would give each a count of 2.
    int components = 0;
    for (const Json& o : notes) {
      // Deleted notes are not counted as sounding, yet they still get their own entry in the
      // output, so the manifest has as many elements as the input.
      if (json::flag(o, "isDeleted", false)) continue;
      const double overlap =
          std::min(e, json::number(o, "end_time", 0.0)) - std::max(s, json::number(o, "start_time", 0.0));
      // A gap between two notes gives a negative overlap and fails this test too, so disjoint
      // notes need no separate check.
      if (overlap > kOverlapSec) ++components;
    }
    if (c.is_object()) {
      c["is_poly"] = components > 1;
      // Equal temperament with MIDI note 69 at 440 Hz. A note at 60 shifted by 2 semitones and 50
      // cents becomes 62.5, and 440 * 2^((62.5 - 69) / 12) is about 302.3 Hz.
      c["target_freq"] = 440.0 * std::pow(2.0, (a + k + x / 100.0 - 69.0) / 12.0);
      c["component_count"] = components;
    }
    // Elements that are not objects are passed through unchanged, because adding keys to them
    // would throw.
    out.push_back(std::move(c));
  }
  return out;
}

// Posts one stem's enriched notes and returns the job id the server assigns. It touches no UI
// flags, so each caller decides how to show a failure and what to reset.
QCoro::Task<Result<QString>> DawApiService::sendXrayRequest(QString stem) {
  // QPointer turns null when the state object is destroyed. The state can go away during any
  // co_await, so the guard has to be tested after each one, before state_ is touched again.
  QPointer<TonvikDAWState> guard(&state_);
  // This pointer leads into the notes map and is used only to build the form, before the first
  // suspension. Keeping it across an await would be unsafe, since the map can change meanwhile.
  const Json* notes = state_.allStemsNotes.get(stem);
  MultipartForm form;
  form.text(QStringLiteral("task_id"), state_.currentTaskId.value_or(QString()))
      .text(QStringLiteral("stem_target"), stem)
      .json(QStringLiteral("notes_manifest"), enrichManifestWithPolyphonicContext(notes ? *notes : Json::array()));
  auto answer = co_await http_->postMultipart(endpoint(QStringLiteral("/analyze-xray")), std::move(form));
  if (!guard) co_return Error{kClosed};
  if (!answer.ok()) co_return Error{answer.error()};
  // ensureXrayGenerated compares this exact text to tell a refusal from other errors, so the
  // wording here, in the empty job id case below and in that comparison must change together.
  if (!answer->isOk()) co_return Error{QStringLiteral("Server rejected X-Ray request.")};
  auto doc = answer->json();
  if (!doc.ok()) co_return Error{doc.error()};
  const QString jobId = json::text(doc.value(), "job_id");
  if (jobId.isEmpty()) co_return Error{QStringLiteral("Server rejected X-Ray request.")};
  co_return jobId;
}

// Turns X-Ray on or off. When the notes already carry contours this is a local flip; otherwise it
// makes sure there is a server session, submits a job and hands the job id to the poller. The
// processing flag is still set when it returns after a successful submission; applyXrayResult
// clears it.
QCoro::Task<> DawApiService::toggleXrayMode() {
  QPointer<TonvikDAWState> guard(&state_);
  const Json& notes = state_.rawNotes();
  if (notes.empty()) co_return;
  // Switching off never needs the server, and neither does switching on once any note has a
  // contour key, even a null one. forceReprocessXray is the route that requests contours again
  // regardless.
  if (state_.isXrayMode || hasContourKey(notes, false)) {
    state_.update([&] { state_.isXrayMode = !state_.isXrayMode; });
    co_return;
  }
  state_.audio().pauseAllPlayers();
  // The mode is switched on before the server has answered, so each failure path below has to
  // switch it off again.
  state_.update([&] {
    state_.isXrayProcessing = true;
    state_.isXrayMode = true;
  });

  // Shared rollback for failures after the flags were set. It captures by reference, which holds
  // because the lambda lives in the same coroutine frame as everything it uses.
  auto fail = [&](const QString& error) {
    state_.logToSupabase(QStringLiteral("XRAY error: %1").arg(error));
    state_.showSaveConfirmation(QStringLiteral("Connection error: %1").arg(error));
    state_.update([&] {
      state_.isXrayMode = false;
      state_.isXrayProcessing = false;
      state_.isProcessing = false;
    });
  };

  if (!state_.currentTaskId) {
    // The selected name is matched against the cache without regard to case or outer spaces, so "
    // Vocals" finds the key "vocals". If several keys match, the last one wins, because the loop
    // does not stop at a hit.
    const QString wanted = state_.selectedStem.trimmed().toLower();
    QString cached;
    for (const QString& key : state_.stemFilePaths.keys())
      if (key.trimmed().toLower() == wanted) cached = key;
    if (cached.isEmpty()) {
      state_.showSaveConfirmation(
          QStringLiteral("Missing audio data. Available keys: %1").arg(bracketedList(state_.stemFilePaths.keys())));
      state_.update([&] {
        state_.isXrayProcessing = false;
        state_.isXrayMode = false;
      });
      co_return;
    }
    // The selection takes the cache's own spelling, so the exact-key lookups that follow, such as
    // the notes lookup in sendXrayRequest, use the key the cached file is stored under.
    state_.update([&] { state_.selectedStem = cached; });
    state_.showSaveConfirmation(QStringLiteral("Establishing new server session for X-Ray..."));
    auto session = co_await reestablishSession(cached, *state_.stemFilePaths.get(cached), SessionSource::stemCache);
    if (!guard) co_return;
    if (!session.ok()) {
      fail(QStringLiteral("Could not establish background server session."));
      co_return;
    }
    state_.registerUndoSnapshot();
  }
  // Copied so that the request, the registered job and the poller all name the same stem, even if
  // the user selects another one during an await.
  const QString stem = state_.selectedStem;
  auto jobId = co_await sendXrayRequest(stem);
  if (!guard) co_return;
  if (!jobId.ok()) {
    fail(jobId.error());
    co_return;
  }
  state_.registerUndoSnapshot();
  co_await registerActiveJob(jobId.value(), state_.currentTaskId.value_or(QString()), job_types::kXrayReprocess, stem);
  if (!guard) co_return;
  // The poll is started without being awaited, so this coroutine ends while the job may still be
  // running.
  pollForXrayReprocess(jobId.value(), stem);
}

// Requests new contours even when the notes already have some. Unlike toggleXrayMode it looks up
// the selected stem by its exact key, restores playback afterwards, and leaves X-Ray mode on when
// the request fails, so contours from an earlier run stay in view.
QCoro::Task<> DawApiService::forceReprocessXray() {
  QPointer<TonvikDAWState> guard(&state_);
  if (state_.rawNotes().empty()) co_return;
  const bool wasPlaying = state_.isPlaying;
  state_.audio().pauseAllPlayers();
  state_.update([&] {
    state_.isXrayProcessing = true;
    state_.isXrayMode = true;
  });
  const QString stem = state_.selectedStem;
  // Starts as an error only because a Result needs a value; every path below assigns either the
  // job id or a specific message before it is read.
  Result<QString> jobId = Error{QString()};
  // With a live session no local audio is needed. Without one, the cached file is what gets
  // uploaded, so a missing cache entry ends the attempt, and the lookup further down can be
  // dereferenced.
  if (!state_.currentTaskId && !state_.stemFilePaths.contains(stem)) {
    jobId = Error{QStringLiteral("Audio data not found in cache.")};
  } else {
    bool session = true;
    if (!state_.currentTaskId) {
      state_.showSaveConfirmation(QStringLiteral("Establishing new server session for Reprocess..."));
      auto made = co_await reestablishSession(stem, *state_.stemFilePaths.get(stem), SessionSource::stemCache);
      if (!guard) co_return;
      session = made.ok();
      if (!session)
        jobId = Error{QStringLiteral("Could not establish background server session.")};
      else
        state_.registerUndoSnapshot();
    }
    if (session) {
      jobId = co_await sendXrayRequest(stem);
      if (!guard) co_return;
    }
  }
  // Success and failure join again after this block instead of returning early, so that playback
  // is restored in both cases.
  if (jobId.ok()) {
    co_await registerActiveJob(jobId.value(), state_.currentTaskId.value_or(QString()), job_types::kXrayReprocess,
                               stem);
    if (!guard) co_return;
    pollForXrayReprocess(jobId.value(), stem);
  } else {
    state_.logToSupabase(QStringLiteral("XRAY Reprocess error: %1").arg(jobId.error()));
    state_.showSaveConfirmation(QStringLiteral("Reprocess failed: %1").arg(jobId.error()));
    state_.update([&] {
      state_.isXrayProcessing = false;
      state_.isProcessing = false;
    });
  }
  // Playback resumes once the job has been submitted, not when its result arrives; the old notes
  // remain in place until then.
  if (wasPlaying) {
    co_await state_.audio().playAllPlayers();
  } else {
    state_.audio().pauseAllPlayers();
  }
}

// Stores a finished job's result for the stem it was started for, which need not be the stem
// selected now. The flags are cleared even if the payload lacks usable arrays, so an odd answer
// cannot leave the UI in its processing state.
void DawApiService::applyXrayResult(const Json& result, const QString& stem) {
  state_.update([&] {
    state_.statusMessage.clear();
    // Notes and the continuous curve are checked and replaced independently; a missing or mistyped
    // field keeps the data already stored for that stem.
    if (result.is_object() && result.contains("notes") && result["notes"].is_array())
      state_.allStemsNotes.insertOrAssign(stem, result["notes"]);
    if (result.is_object() && result.contains("continuous_xray") && result["continuous_xray"].is_array())
      state_.allStemsContinuousXray.insertOrAssign(stem, result["continuous_xray"]);
    state_.isXrayProcessing = false;
    state_.isXrayMode = true;
    state_.isProcessing = false;
  });
  // Registered after the update, so the snapshot follows the new notes rather than preceding them.
  state_.registerUndoSnapshot();
}

// Returns true only when the stem has contours already or the server job has completed. Unlike
// toggleXrayMode it waits for the whole job, so a caller can await it as one step; failures come
// back as false, without a message to the user.
QCoro::Task<bool> DawApiService::ensureXrayGenerated(QString stem) {
  QPointer<TonvikDAWState> guard(&state_);
  const Json* notes = state_.allStemsNotes.get(stem);
  // One note with a non-null contour is taken as proof that the stem was analysed; notes without
  // one do not trigger another job.
  if (notes && !notes->empty() && hasContourKey(*notes, true)) co_return true;
  state_.update([&] {
    state_.isProcessing = true;
    state_.statusMessage = QStringLiteral("Auto-generating high-res X-Ray data for %1...").arg(stem.toUpper());
  });
  // Always returns false, so a path can log and finish in a single co_return.
  auto fail = [&](const QString& error) {
    state_.logToSupabase(QStringLiteral("Auto X-Ray error for %1: %2").arg(stem, error));
    return false;
  };
  if (!state_.currentTaskId) {
    if (!state_.stemFilePaths.contains(stem)) co_return false;
    auto session = co_await reestablishSession(stem, *state_.stemFilePaths.get(stem), SessionSource::stemCache);
    if (!guard) co_return false;
    if (!session.ok()) co_return false;
  }
  auto jobId = co_await sendXrayRequest(stem);
  if (!guard) co_return false;
  // A plain refusal by the server returns false without a log entry; transport and parsing errors
  // are logged first.
  if (!jobId.ok())
    co_return jobId.error() == QLatin1String("Server rejected X-Ray request.") ? false : fail(jobId.error());
  const QString id = jobId.value();
  // The id is captured by value because the poller calls this function repeatedly, each time
  // building a fresh request.
  auto query = [this, id]() { return http_->get(endpoint(QStringLiteral("/get-task-status?task_id=") + id)); };
  // Maps one status answer to a poll step. A bad HTTP status or unreadable JSON gives the same
  // default step as a job still in progress, so a single poor answer does not count as a failed
  // job.
  auto decide = [this](const HttpAnswer& answer) -> LoopStep {
    if (!answer.isOk()) return {};
    auto doc = answer.json();
    if (!doc.ok()) return {};
    const QString message = json::text(doc.value(), "message", QStringLiteral("Processing X-Ray..."));
    state_.update([&] { state_.statusMessage = message; });
    const QString status = json::text(doc.value(), "status");
    // A completed job without a "result" field yields an empty object: the checks below then leave
    // the stored data alone, and the method still returns true.
    if (status == QLatin1String("complete"))
      return {LoopStep::Kind::success, doc.value().contains("result") ? doc.value()["result"] : Json::object(), {}};
    if (status == QLatin1String("error")) return {LoopStep::Kind::failure, {}, message};
    return {};
  };
  // Started before it is awaited, so no function object is built inside the
  // await expression (g++ 12 destroys such temporaries twice).
  QCoro::Task<Result<Json>> polling = runSequentialPoll(timings().pollPeriod, query, decide);
  auto result = co_await std::move(polling);
  if (!guard) co_return false;
  if (!result.ok()) co_return fail(result.error());
  const Json& r = result.value();
  state_.update([&] {
    if (r.is_object() && r.contains("notes") && r["notes"].is_array())
      state_.allStemsNotes.insertOrAssign(stem, r["notes"]);
    if (r.is_object() && r.contains("continuous_xray") && r["continuous_xray"].is_array())
      state_.allStemsContinuousXray.insertOrAssign(stem, r["continuous_xray"]);
  });
  co_return true;
}

// ---- Rendering and export

QString DawApiService::exportBaseName(const QString& originalFileName) {
  // Only the last dot counts: "mix.final.wav" becomes "mix.final". A name without a dot is kept
  // whole, and ".wav" gives an empty string, a case exportSynthAudio covers by using the project
  // name.
  const int dot = originalFileName.lastIndexOf(QLatin1Char('.'));
  return dot < 0 ? originalFileName : originalFileName.left(dot);
}

// Opus audio is delivered in an Ogg container, hence audio/ogg, which agrees with the "ogg"
// extension chosen in exportFinalMaster. Unrecognised formats fall back to WAV.
QString DawApiService::mimeTypeForFormat(const QString& format) {
  if (format == QLatin1String("mp3")) return QStringLiteral("audio/mpeg");
  if (format == QLatin1String("flac")) return QStringLiteral("audio/flac");
  if (format == QLatin1String("opus")) return QStringLiteral("audio/ogg");
  return QStringLiteral("audio/wav");
}

// Picks the stem to name when a render has to open a new session: the selected one, otherwise the
// first cached key, otherwise an empty string. A selected stem may have no cached file, so callers
// check the cache as well.
QString DawApiService::sessionStemForRender() const {
  if (!state_.selectedStem.isEmpty()) return state_.selectedStem;
  const auto keys = state_.stemFilePaths.keys();
  return keys.empty() ? QString() : keys.front();
}

// Builds the upload shared by the stem render and the master export. Every key in stemKeys must
// exist in stemFilePaths, because the lookup is dereferenced without a test; both callers take
// their keys from that map or check it first.
MultipartForm DawApiService::renderRequest(const Json& manifest, const QStringList& fieldOrder, const QString& format,
                                           const QStringList& stemKeys) const {
  const QString taskId = state_.currentTaskId.value_or(QString());
  MultipartForm form;
  // The list sets both which fields are sent and their order. A name not handled here is skipped
  // without any error, so a new field needs a branch of its own.
  for (const QString& field : fieldOrder) {
    if (field == QLatin1String("task_id")) form.text(field, taskId);
    if (field == QLatin1String("is_test_mode")) form.flag(field, state_.isTestMode);
    if (field == QLatin1String("export_format")) form.text(field, format);
  }
  // The manifest travels as a file part rather than a text field, under the part name
  // "render_data_file".
  form.fileBytes(QStringLiteral("render_data_file"), QStringLiteral("render_data.json"),
                 QByteArray::fromStdString(manifest.dump()), QByteArray("text/plain; charset=utf-8"));
  // Task id and stem key both end up in the part's file name, which is why the callers run
  // isSafePathComponent on them before calling.
  for (const QString& key : stemKeys)
    form.filePath(QStringLiteral("audio_stems"), QStringLiteral("stems_%1_%2.ogg").arg(taskId, key),
                  *state_.stemFilePaths.get(key));
  return form;
}

namespace {
// Holds every channel, not just the one being rendered, since both render requests send the
// complete mixer.
Json mixerStateJson(const TonvikDAWState& state) {
  Json mixer = Json::object();
  for (const auto& [name, channel] : state.channelStates) mixer[toStd(name)] = channel.toJson();
  return mixer;
}
}  // namespace

// Renders one stem with its note edits on the server, downloads the result as a preview and lets
// it take over the stem's voice. The steps run inside the flow lambda, which returns a Result, so
// error reporting and the resetting of the render flags happen once, after it.
QCoro::Task<> DawApiService::renderStemEdits(QString stem) {
  QPointer<TonvikDAWState> guard(&state_);
  if (!state_.originalMixBytes || stem.isEmpty()) co_return;
  auto log = [&](const QString& line) { state_.logToSupabase(QStringLiteral("renderStemEdits UI %1").arg(line)); };
  log(QStringLiteral("for stem: %1").arg(stem));
  state_.update([&] {
    state_.isRenderingStem = true;
    state_.exportStatusMessage = QStringLiteral("Queueing edits via Server...");
    state_.processingProgress = 0.0;
  });

  // A lambda coroutine reads its captures from the closure object, so the closure must outlive the
  // coroutine. Naming it flow and awaiting it in this same frame guarantees that.
  auto flow = [&]() -> QCoro::Task<Result<void>> {
    if (!state_.currentTaskId) {
      log(QStringLiteral("\"currentTaskId == null\" for stem: %1").arg(stem));
      const QString t = sessionStemForRender();
      if (t.isEmpty() || !state_.stemFilePaths.contains(t)) {
        log(QStringLiteral("\"No valid track state found in cache.\" for stem: %1").arg(stem));
        co_return Error{QStringLiteral("No valid track state found in cache.")};
      }
      state_.showSaveConfirmation(QStringLiteral("Establishing server architecture link for Master Mix..."));
      log(QStringLiteral("\"posting to analyze-advanced\" for stem: %1, stem_target: %2, acoustic_profile: "
                         "\"standard\"")
              .arg(stem, t));
      // The session is opened with the original mix, not with the stem's cached audio as in the
      // X-Ray flows; t only names the target stem.
      auto session = co_await reestablishSession(t, state_.originalMixLocalPath, SessionSource::originalMix);
      if (!guard) co_return Error{kClosed};
      if (!session.ok()) {
        log(QStringLiteral("session upload failed with status %1").arg(session.error()));
        co_return Error{QStringLiteral("Could not build a backend framework pipeline target session.")};
      }
    }
    // A successful reestablishSession has to leave currentTaskId set, because it is dereferenced
    // here without another check.
    const QString taskId = *state_.currentTaskId;
    // Both values become part of a local file name further down as well as of the upload names, so
    // anything that could act as a path is refused before either is built.
    if (!DawAudioController::isSafePathComponent(taskId) || !DawAudioController::isSafePathComponent(stem))
      co_return Error{QStringLiteral("Refusing a task id or stem key that is not a plain name.")};

    const Json* notes = state_.allStemsNotes.get(stem);
    Json manifest = Json::object();
    manifest["mixer_state"] = mixerStateJson(state_);
    manifest["edits"] = enrichManifestWithPolyphonicContext(notes ? *notes : Json::array());
    // Marks this as a single-stem render. exportFinalMaster posts to the same endpoint without
    // this key and sends notes for all stems instead of "edits".
    manifest["solo_stem"] = toStd(stem);
    manifest["processing_mode"] = toStd(state_.processingMode);
    QStringList parts;
    // A stem without a cached file is still submitted, only without an audio part.
    if (state_.stemFilePaths.contains(stem)) {
      parts << stem;
      log(QStringLiteral("attaching stems_%1_%2.ogg").arg(taskId, stem));
    }
    MultipartForm form = renderRequest(
        manifest, {QStringLiteral("task_id"), QStringLiteral("is_test_mode"), QStringLiteral("export_format")},
        QStringLiteral("opus"), parts);
    // The text serves two purposes: it is handed to the request as its timeout message, and it is
    // compared with the returned error below to recognise a timeout for the log.
    const QString timedOut = QStringLiteral("Upload timed out. Connection is too slow.");
    RequestLimit limit{timings().stemRenderTimeout, false, timedOut};
    auto answer =
        co_await http_->postMultipart(endpoint(QStringLiteral("/batch-render-and-mix")), std::move(form), limit);
    if (!guard) co_return Error{kClosed};
    if (!answer.ok()) {
      if (answer.error() == timedOut) log(QStringLiteral("\"Attach ALL cached stems\" %1").arg(timedOut));
      co_return Error{answer.error()};
    }
    if (!answer->isOk()) {
      log(QStringLiteral("render request answered %1: %2").arg(answer->status).arg(QString::fromUtf8(answer->body)));
      co_return Error{QStringLiteral("Server error %1: %2").arg(answer->status).arg(QString::fromUtf8(answer->body))};
    }
    auto doc = answer->json();
    if (!doc.ok()) co_return Error{doc.error()};
    // The server's own message is shown here, so the flow returns success to keep the outer code
    // from showing a second one. The flags are still reset there.
    if (json::text(doc.value(), "status") != QLatin1String("success")) {
      log(QStringLiteral("\"Render failed\""));
      state_.showSaveConfirmation(
          QStringLiteral("Render failed: %1").arg(json::text(doc.value(), "message", QStringLiteral("unknown error"))));
      co_return Result<void>{};
    }
    auto result = co_await pollRenderJob(json::text(doc.value(), "job_id"));
    if (!guard) co_return Error{kClosed};
    if (!result.ok()) co_return Error{QStringLiteral("Render polling failed.")};
    log(QStringLiteral("\"Attach ALL cached stems\" success: Downloading preview audio..."));
    state_.update([&] { state_.exportStatusMessage = QStringLiteral("Downloading preview audio..."); });
    const QString fileId = json::text(result.value(), "file_id");
    const QString format = json::text(result.value(), "format", QStringLiteral("opus"));
    auto audio = co_await http_->get(
        endpoint(QStringLiteral("/api/download-mix/%1?format=%2").arg(fileId, format)),
        RequestLimit{timings().stemPreviewDownloadTimeout, false, QStringLiteral("Preview download timed out.")});
    if (!guard) co_return Error{kClosed};
    if (!audio.ok()) co_return Error{audio.error()};
    if (!audio->isOk()) {
      log(QStringLiteral("preview download answered %1").arg(audio->status));
      co_return Error{QStringLiteral("Failed to download preview audio.")};
    }

    // The preview is kept under its own key, for example "vocals_rendered", so the entries for
    // "vocals" in both maps keep the unedited audio.
    const QString renderedKey = stem + QStringLiteral("_rendered");
    const QString path = QDir(documentsDirectory()).filePath(QStringLiteral("%1_%2_rendered.ogg").arg(taskId, stem));
    // The file is written before its path enters stemFilePaths, so a failed write leaves no entry
    // pointing at a missing file.
    if (auto written = writeFileAtomically(path, audio->body); !written.ok()) co_return Error{written.error()};
    state_.update([&] {
      state_.stemAudioBuffers.insertOrAssign(renderedKey, audio->body);
      state_.stemFilePaths.insertOrAssign(renderedKey, path);
    });

    // The rendered audio takes the stem's voice; the stem's own file stays.
    if (const VoiceHandle* h = state_.stemHandles.get(stem); h && audioEngine().isValidVoiceHandle(*h))
      audioEngine().stop(*h);
    // Replace mode loads the new audio under the stem's fixed "_edited" name, so repeated renders
    // reuse one name. The pending load is passed on to adoptStemSource, and the flow waits there.
    QFuture<Result<engine::SourceId>> load =
        loadSourceFromBytes(QStringLiteral("stem_%1_edited").arg(stem), audio->body, engine::LoadMode::Replace);
    const Result<void> adopted = co_await state_.audio().adoptStemSource(stem, std::move(load));
    if (!guard) co_return Error{kClosed};
    if (!adopted.ok()) co_return Error{adopted.error()};
    state_.update([&] { state_.activeLayers.insert(stem); });
    // The newly adopted source has to be brought to the current playhead position, or it would not
    // line up with the other players.
    state_.audio().seekAllPlayers(state_.playheadPosition);
    state_.update([&] {
      state_.dirtyStems.remove(stem);
      const Json* current = state_.allStemsNotes.get(stem);
      state_.notesBaselines.insertOrAssign(stem, toQ((current ? *current : Json::array()).dump()));
    });
    log(QStringLiteral("\"Stem updated — tap Play to hear edits.\""));
    state_.showPreviewNotice(QStringLiteral("Stem updated — tap Play to hear edits."));
    co_return Result<void>{};
  };
  const Result<void> outcome = co_await flow();
  if (!guard) co_return;
  // Refused renders that already showed the server's message do not come through here, since the
  // flow reports them as success.
  if (!outcome.ok()) {
    state_.logToSupabase(QStringLiteral("Stem render failed: %1").arg(outcome.error()));
    state_.showSaveConfirmation(QStringLiteral("Render failed: %1").arg(outcome.error()));
  }
  state_.update([&] {
    state_.isRenderingStem = false;
    state_.exportStatusMessage.clear();
    state_.processingProgress = 0.0;
  });
}

// Renders the full mix on the server in the requested format, downloads it and offers it for
// saving. It follows the same pattern as renderStemEdits: an inner flow yields a Result, and one
// block at the end reports errors and clears the flags.
QCoro::Task<> DawApiService::exportFinalMaster(QString format) {
  QPointer<TonvikDAWState> guard(&state_);
  if (!state_.originalMixBytes) co_return;
  state_.update([&] {
    state_.isExporting = true;
    state_.exportStatusMessage = QStringLiteral("Queuing %1 Master...").arg(format);
    state_.processingProgress = 0.0;
  });
  // Notes are gathered before the first await, so edits made while a session is being opened do
  // not enter this export. The mixer, in contrast, is read when the manifest is built. Stems with
  // no notes are left out.
  Json allNotes = Json::object();
  for (const auto& [stem, notes] : state_.allStemsNotes)
    if (notes.is_array() && !notes.empty()) allNotes[toStd(stem)] = enrichManifestWithPolyphonicContext(notes);

  auto flow = [&]() -> QCoro::Task<Result<void>> {
    if (!state_.currentTaskId) {
      const QString t = sessionStemForRender();
      if (t.isEmpty() || !state_.stemFilePaths.contains(t))
        co_return Error{QStringLiteral("No valid track state found in cache.")};
      state_.showSaveConfirmation(QStringLiteral("Establishing server architecture link for Master Mix..."));
      auto session = co_await reestablishSession(t, state_.originalMixLocalPath, SessionSource::originalMix);
      if (!guard) co_return Error{kClosed};
      if (!session.ok())
        co_return Error{QStringLiteral("Could not build a backend framework pipeline target session.")};
    }
    if (!DawAudioController::isSafePathComponent(*state_.currentTaskId))
      co_return Error{QStringLiteral("Refusing a task id that is not a plain name.")};
    Json manifest = Json::object();
    manifest["mixer_state"] = mixerStateJson(state_);
    manifest["all_stems_notes"] = allNotes;
    manifest["processing_mode"] = toStd(state_.processingMode);
    QStringList parts;
    // Keys that are not plain names are skipped rather than failing the export, since they would
    // become part of an upload file name.
    for (const QString& key : state_.stemFilePaths.keys())
      if (DawAudioController::isSafePathComponent(key)) parts << key;
    MultipartForm form = renderRequest(
        manifest, {QStringLiteral("task_id"), QStringLiteral("export_format"), QStringLiteral("is_test_mode")}, format,
        parts);
    RequestLimit limit{timings().masterRenderTimeout, false, QStringLiteral("Master export request timed out.")};
    auto answer =
        co_await http_->postMultipart(endpoint(QStringLiteral("/batch-render-and-mix")), std::move(form), limit);
    if (!guard) co_return Error{kClosed};
    if (!answer.ok()) co_return Error{answer.error()};
    if (!answer->isOk())
      co_return Error{QStringLiteral("Server error %1: %2").arg(answer->status).arg(QString::fromUtf8(answer->body))};
    auto doc = answer->json();
    if (!doc.ok()) co_return Error{doc.error()};
    if (json::text(doc.value(), "status") != QLatin1String("success")) {
      state_.showSaveConfirmation(
          QStringLiteral("Export failed: %1").arg(json::text(doc.value(), "message", QStringLiteral("Unknown error"))));
      co_return Result<void>{};
    }
    auto result = co_await pollRenderJob(json::text(doc.value(), "job_id"));
    if (!guard) co_return Error{kClosed};
    if (!result.ok()) co_return Error{QStringLiteral("Master render polling failed.")};
    state_.update([&] { state_.exportStatusMessage = QStringLiteral("Downloading final master..."); });
    const QString fileId = json::text(result.value(), "file_id");
    // The server may name the format it actually produced; without that, the requested one is used
    // for the download address.
    const QString rendered = json::text(result.value(), "format", format);
    auto audio = co_await http_->get(
        endpoint(QStringLiteral("/api/download-mix/%1?format=%2").arg(fileId, rendered)),
        RequestLimit{timings().masterDownloadTimeout, false, QStringLiteral("Master download timed out.")});
    if (!guard) co_return Error{kClosed};
    if (!audio.ok()) co_return Error{audio.error()};
    if (!audio->isOk()) co_return Error{QStringLiteral("Failed to download final master audio.")};
    // Extension and MIME type follow the requested format. A request for "opus" on "song.wav" is
    // offered as "song_tonvik_master" with extension "ogg" and type audio/ogg.
    const QString extension = format == QLatin1String("opus") ? QStringLiteral("ogg") : format;
    auto saved = co_await saveWithPlatform(audio->body,
                                           exportBaseName(state_.originalFileName) + QStringLiteral("_tonvik_master"),
                                           extension, mimeTypeForFormat(format));
    if (!guard) co_return Error{kClosed};
    state_.showSaveConfirmation(saved ? QStringLiteral("Master mix saved as %1.").arg(format.toUpper())
                                      : QStringLiteral("Export cancelled."));
    co_return Result<void>{};
  };
  const Result<void> outcome = co_await flow();
  if (!guard) co_return;
  if (!outcome.ok()) state_.showSaveConfirmation(QStringLiteral("Export failed: %1").arg(outcome.error()));
  state_.update([&] {
    state_.isExporting = false;
    state_.exportStatusMessage.clear();
    state_.processingProgress = 0.0;
  });
}

// Collects note-based tuning markers first and detection events after them, without sorting by
// time. An empty array means there is nothing to embed, and exportMarkedStem then stops before
// contacting the server.
Json DawApiService::markersForStem(const QString& stem) const {
  Json markers = Json::array();
  if (const Json* notes = state_.allStemsNotes.get(stem); notes && notes->is_array()) {
    for (const Json& n : *notes) {
      if (!n.is_object() || !n.contains("forensics") || !n["forensics"].is_object()) continue;
      const Json& f = n["forensics"];
      const double p = json::number(f, "tuning_probability", 0.0);
      // Both conditions are required: the note was analysed and its probability lies strictly
      // above 0.65, so exactly 0.65 gives no marker.
      if (!json::flag(f, "is_analyzed", false) || !(p > 0.65)) continue;
      // The probability is rounded to a whole percentage: 0.876 becomes 87.6 and is labelled
      // "(88%)".
      markers.push_back({{"timestamp_sec", json::number(n, "start_time", 0.0)},
                         {"label", toStd(QStringLiteral("[TUNE] Pitch Corrected (%1%)").arg(std::lround(p * 100)))}});
    }
  }
  // The detection result is a single one for the whole state, with no stem looked up in it, so its
  // events are attached only when the selected stem is being exported.
  if (stem == state_.selectedStem && state_.aiDetectionResult) {
    for (const Json& event : state_.aiDetectionResult->events) {
      markers.push_back({{"timestamp_sec", json::number(event, "timestamp_sec", 0.0)},
                         {"label", toStd(QStringLiteral("[%1] %2").arg(json::text(event, "severity").toUpper(),
                                                                       json::text(event, "metric_name")))}});
    }
  }
  return markers;
}

// Sends the markers to the server and saves the WAV it returns. No session is opened for this:
// without a task id the form carries the fixed text "offline_session".
QCoro::Task<> DawApiService::exportMarkedStem(QString stem) {
  QPointer<TonvikDAWState> guard(&state_);
  const Json markers = markersForStem(stem);
  if (markers.empty()) {
    state_.showSaveConfirmation(QStringLiteral("No forensic artifacts found to embed for %1.").arg(stem.toUpper()));
    co_return;
  }
  state_.update([&] {
    state_.isExporting = true;
    state_.exportStatusMessage = QStringLiteral("Embedding markers into WAV...");
  });
  MultipartForm form;
  form.text(QStringLiteral("task_id"), state_.currentTaskId.value_or(QStringLiteral("offline_session")))
      .text(QStringLiteral("stem_target"), stem)
      .json(QStringLiteral("markers_json"), markers);
  auto answer = co_await http_->postMultipart(endpoint(QStringLiteral("/api/export-marked-stem")), std::move(form));
  if (!guard) co_return;
  // Filled only when the request fails. A cancelled save leaves it empty, so the user gets one
  // message in either case.
  QString error;
  if (!answer.ok()) {
    error = answer.error();
  } else if (!answer->isOk()) {
    error = QStringLiteral("Server error %1").arg(answer->status);
  } else {
    auto saved = co_await saveWithPlatform(
        answer->body, QStringLiteral("%1_%2_marked").arg(exportBaseName(state_.originalFileName), stem),
        QStringLiteral("wav"), QStringLiteral("audio/wav"));
    if (!guard) co_return;
    state_.showSaveConfirmation(saved ? QStringLiteral("Marked WAV saved successfully.")
                                      : QStringLiteral("Save cancelled."));
  }
  if (!error.isEmpty()) state_.showSaveConfirmation(QStringLiteral("Marked stem export failed: %1").arg(error));
  state_.update([&] {
    state_.isExporting = false;
    state_.exportStatusMessage.clear();
  });
}

// Packs every cached stem file into one archive at a path the user picks. No server is involved,
// and the packing runs on a worker thread.
QCoro::Task<> DawApiService::exportStemsAsZip() {
  QPointer<TonvikDAWState> guard(&state_);
  if (state_.stemFilePaths.empty()) {
    state_.showSaveConfirmation(QStringLiteral("No extracted audio stems available to export."));
    co_return;
  }
  state_.update([&] {
    state_.isExporting = true;
    state_.exportStatusMessage = QStringLiteral("Packing unmixed multi-track stems archive...");
  });
  // Entries are read from their files while the archive is written, straight
  // into the chosen file: a song's stems never sit in memory at once.
  std::vector<std::pair<QString, QString>> entries;
  // Names and paths are copied out of the state first, so the worker never reads the map while the
  // UI thread may be changing it.
  for (const auto& [key, path] : state_.stemFilePaths) {
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    // The three-argument form of arg substitutes in one pass, so a project name that contains "%2"
    // is left as it is. Project "Demo" with key "vocals" and an .ogg file gives
    // "Demo_stem_vocals.ogg".
    entries.emplace_back(
        QStringLiteral("%1_stem_%2.%3").arg(state_.projectName, key, dot < 0 ? QString() : path.mid(dot + 1)), path);
  }
  const std::optional<QString> chosen =
      co_await state_.persistence().chooseSavePath(state_.projectName + QStringLiteral("_stems.zip"));
  if (!guard) co_return;
  if (!chosen || chosen->isEmpty()) {
    // Nothing was written, so nothing is reported as exported.
    state_.showSaveConfirmation(QStringLiteral("Export cancelled."));
  } else {
    QString path = *chosen;
    // The comparison ignores case, so "Song.ZIP" is kept as typed instead of becoming
    // "Song.ZIP.zip".
    if (!path.endsWith(QLatin1String(".zip"), Qt::CaseInsensitive)) path += QStringLiteral(".zip");
    // The lambda captures copies and does not touch state_, so it can finish even if the
    // workstation is closed meanwhile; the guard after the await then drops the result.
    QFuture<Result<void>> packing = QtConcurrent::run([path, entries]() -> Result<void> {
      // All files are checked before the output is opened, so a missing stem is reported by path
      // without starting an archive.
      for (const auto& [name, file] : entries)
        if (!QFileInfo::exists(file)) return Error{QStringLiteral("%1 is missing").arg(file)};
      return writeFileAtomically(path, [&](QIODevice& device) -> Result<void> {
        ProjectArchiveWriter zip(device);
        // The first entry that fails ends the write with its error; finish runs only after every
        // entry has been added.
        for (const auto& [name, file] : entries)
          if (auto added = zip.addCompressedFile(name, file); !added.ok()) return added;
        return zip.finish();
      });
    });
    const Result<void> packed = co_await packing;
    if (!guard) co_return;
    state_.showSaveConfirmation(packed.ok()
                                    ? QStringLiteral("All tracks exported successfully as unmixed multi-track stems.")
                                    : QStringLiteral("Stem tree generation failed: %1").arg(packed.error()));
  }
  state_.update([&] {
    state_.isExporting = false;
    state_.exportStatusMessage.clear();
  });
}

// Renders the current notes with the built-in synth on a worker thread and offers the result as a
// WAV file. It works without a session or an original mix; only an empty note list stops it early.
QCoro::Task<> DawApiService::exportSynthAudio() {
  QPointer<TonvikDAWState> guard(&state_);
  // Notes, settings and duration are copied into locals, so edits made during rendering neither
  // race with the worker nor change what is exported.
  const Json notes = state_.rawNotes();
  if (notes.empty()) co_return;
  state_.update([&] {
    state_.isRenderingSynth = true;
    state_.synthStatusMessage = QStringLiteral("Rendering synth audio...");
  });
  const SynthSettings settings = state_.synthSettings;
  const double durationSec = state_.songDuration;
  QFuture<QByteArray> rendering =
      QtConcurrent::run([notes, settings, durationSec] { return renderNotesToWavBytes(notes, settings, durationSec); });
  const QByteArray wav = co_await rendering;
  if (!guard) co_return;
  // The original file name may be empty or consist of nothing but an extension; the project name
  // then gives the file its base.
  QString base = exportBaseName(state_.originalFileName);
  if (base.isEmpty()) base = state_.projectName;
  // Empty output is treated as a failed render, so the user is not asked where to save a file with
  // no content.
  if (wav.isEmpty()) {
    state_.showSaveConfirmation(QStringLiteral("Synth export failed: %1").arg(QStringLiteral("nothing was rendered")));
  } else {
    auto saved = co_await saveWithPlatform(wav, base + QStringLiteral("_synth"), QStringLiteral("wav"),
                                           QStringLiteral("audio/wav"));
    if (!guard) co_return;
    state_.showSaveConfirmation(saved ? QStringLiteral("Synth audio exported as WAV.")
                                      : QStringLiteral("Export cancelled."));
  }
  state_.update([&] {
    state_.isRenderingSynth = false;
    state_.synthStatusMessage.clear();
  });
}

}  // namespace tonvik
