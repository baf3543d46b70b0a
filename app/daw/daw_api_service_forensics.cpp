// The forensic analyses and reports: the synthetic-vocal inspection, the
// rhythm grid, the two-take alignment, the dossier and the pitch graph. Each
// flow words its own outcomes as notices and leaves the busy flags as it found
// them, whatever happens on the way.
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <algorithm>
#include <cmath>

#include "audio/audio_engine.h"
#include "build_config.h"
#include "core/app_context.h"
#include "core/timings.h"
#include "daw/daw_api_service.h"
#include "main/tonvik_daw_state.h"
#include "platform/interfaces.h"

namespace tonvik {

namespace {

// The drum pieces the inspection sends for "drums", in this order.
const QStringList kDrumPieces = {QStringLiteral("kick"), QStringLiteral("snare"), QStringLiteral("hihat"),
                                 QStringLiteral("toms"), QStringLiteral("cymbals")};

// A stem's audio for a request: its bytes in memory, else its cache file.
// The file is streamed by the HTTP layer, not read here.
bool addStemAudio(MultipartForm& form, const TonvikDAWState& state, const QString& key, const QString& field,
                  const QString& fileName) {
  // Bytes in memory win over the cache file, so audio replaced in memory, such as an aligned take,
  // is what gets sent.
  if (const QByteArray* bytes = state.stemAudioBuffers.get(key)) {
    form.fileBytes(field, fileName, *bytes);
    return true;
  }
  // A recorded path alone is not enough, since the file may have been deleted since; only an
  // existing one is added.
  if (const QString* path = state.stemFilePaths.get(key); path && QFileInfo::exists(*path)) {
    form.filePath(field, fileName, *path);
    return true;
  }
  // Nothing was added to the form, so the caller can put another source under the same field or
  // give up.
  return false;
}

// Takes the base64 text of one field of an answer and gives its raw bytes; the aligned audio, the
// PDF and the SVG all arrive this way.
QByteArray decodeBase64(const Json& doc, const char* key) {
  return QByteArray::fromBase64(QByteArray::fromStdString(json::text(doc, key).toStdString()));
}

}  // namespace

// ---- Synthetic-vocal inspection

QCoro::Task<std::optional<Json>> DawApiService::runAiVocalInspection() {
  // The QPointer turns null when the state is destroyed, which can happen during the request.
  // Every use of state_ after an await depends on testing it first.
  QPointer<TonvikDAWState> guard(&state_);
  // Copied before the request, so the file names and the notices keep to one stem even if the user
  // selects another meanwhile.
  const QString stem = state_.selectedStem;
  const QString shown = stem.toUpper();
  MultipartForm form;
  // Counts the files really added. For drums each piece is optional: with only kick and snare
  // available, two files go out and the inspection still runs.
  int parts = 0;
  const QString files = QStringLiteral("files");
  if (stem == QLatin1String("drums")) {
    for (const QString& piece : kDrumPieces)
      if (addStemAudio(form, state_, piece, files, piece + QStringLiteral("_check.wav"))) ++parts;
  } else if (addStemAudio(form, state_, stem, files, stem + QStringLiteral("_check.wav"))) {
    ++parts;
  } else if (stem == QLatin1String("original") && state_.originalMixBytes) {
    // The original mix may be held apart from the stem buffers, so it is tried here once the
    // lookup by key has found nothing.
    form.fileBytes(files, stem + QStringLiteral("_check.wav"), *state_.originalMixBytes);
    ++parts;
  }
  if (parts == 0) {
    state_.showSaveConfirmation(
        QStringLiteral("No audio available for %1. Generate or load this stem first.").arg(shown));
    // Leaves before the busy flags are raised, so there is nothing to reset.
    co_return std::nullopt;
  }
  if (auto token = signedInToken()) form.text(QStringLiteral("access_token"), *token);

  state_.update([&] {
    state_.isAiInspecting = true;
    state_.isProcessing = true;
    state_.statusMessage = QStringLiteral("Running deep forensic analysis on %1...").arg(shown);
  });
  // Stays empty unless the answer was decoded and accepted in full; an empty result tells the
  // caller not to open the dialog.
  std::optional<Json> report;
  auto answer = co_await http_->postMultipart(endpoint(QStringLiteral("/detect-ai-vocal")), std::move(form));
  if (!guard) co_return std::nullopt;
  // Holds transport, decoding and format errors, which share one notice and a log line below. A
  // bad HTTP status words its own notice and leaves this empty, so the user never sees two.
  QString error;
  if (!answer.ok()) {
    error = answer.error();
  } else if (!answer->isOk()) {
    state_.showSaveConfirmation(QStringLiteral("AI Inspection failed: %1").arg(answer->status));
  } else if (auto doc = answer->json(); !doc.ok()) {
    error = doc.error();
  } else if (auto result = AiDetectionResult::fromJson(doc.value()); !result.ok()) {
    error = result.error();
  } else {
    // The typed result is stored first and the document is moved out only afterwards. fromJson has
    // already checked it, so a report is answered only together with a stored result.
    state_.update([&] { state_.aiDetectionResult = std::move(result.value()); });
    report = std::move(doc.value());
  }
  if (!error.isEmpty()) {
    qDebug().noquote() << QStringLiteral("AI Inspection Error: %1").arg(error);
    state_.showSaveConfirmation(QStringLiteral("AI Inspection Error: %1").arg(error));
  }
  // Every outcome after the request passes through here, so the flags fall on success and failure
  // alike.
  state_.update([&] {
    state_.isAiInspecting = false;
    state_.isProcessing = false;
    state_.statusMessage.clear();
  });
  co_return report;
}

// ---- Rhythm grid

QCoro::Task<> DawApiService::runRhythmAnalysis() {
  QPointer<TonvikDAWState> guard(&state_);
  // A current task or a loaded mix is enough to begin. A task alone does not prove that audio is
  // at hand, so that is checked again once the form is being built.
  if (!state_.currentTaskId && !state_.originalMixBytes) {
    state_.showSaveConfirmation(QStringLiteral("Load or process a track first."));
    co_return;
  }
  state_.update([&] {
    state_.isProcessing = true;
    state_.statusMessage = QStringLiteral("Analyzing multi-stem rhythm grid...");
  });
  // Captures by reference, which holds across the await because the lambda lives in the same
  // coroutine frame as this function's locals. It touches the state, so it may be called only
  // while the guard is still set.
  auto finish = [&] {
    state_.update([&] {
      state_.isProcessing = false;
      state_.statusMessage.clear();
    });
  };

  MultipartForm form;
  form.json(QStringLiteral("user_overrides_json"), state_.rhythmOverrides);
  bool hasDrums =
      addStemAudio(form, state_, QStringLiteral("drums"), QStringLiteral("drums_file"), QStringLiteral("drums.wav"));
  // Without a separated drum stem the whole mix is sent under the drum field, so the analysis can
  // run before any separation.
  if (!hasDrums && state_.originalMixBytes) {
    form.fileBytes(QStringLiteral("drums_file"), QStringLiteral("drums.wav"), *state_.originalMixBytes);
    hasDrums = true;
  }
  if (!hasDrums) {
    state_.showSaveConfirmation(QStringLiteral("Error: No audio found to analyze."));
    finish();
    co_return;
  }
  // The bass is optional: the result is ignored and the field is simply absent when there is no
  // audio for it.
  addStemAudio(form, state_, QStringLiteral("bass"), QStringLiteral("bass_file"), QStringLiteral("bass.wav"));
  const QString helper = state_.selectedStem;
  // The selected stem goes along as a third source unless it is drums or bass, which have fields
  // of their own and would otherwise be sent twice.
  if (!helper.isEmpty() && helper != QLatin1String("drums") && helper != QLatin1String("bass"))
    addStemAudio(form, state_, helper, QStringLiteral("helper_file"), QStringLiteral("helper.wav"));

  auto answer = co_await http_->postMultipart(endpoint(QStringLiteral("/analyze-rhythm")), std::move(form));
  if (!guard) co_return;
  QString error;
  if (!answer.ok()) {
    error = answer.error();
  } else if (!answer->isOk()) {
    state_.showSaveConfirmation(QStringLiteral("Server error: %1").arg(answer->status));
  } else if (auto doc = answer->json(); !doc.ok()) {
    error = doc.error();
  } else if (json::text(doc.value(), "status") != QLatin1String("success")) {
    state_.showSaveConfirmation(QStringLiteral("Rhythm Analysis Failed: %1").arg(json::text(doc.value(), "message")));
  } else {
    const Json& d = doc.value();
    // Both lists are built in locals first and a missing or non-array field leaves its list empty.
    // Tempo entries that are not objects are skipped, while each bar entry yields a number, so the
    // bar count equals the number of entries received.
    std::vector<double> bars;
    if (d.contains("bar_lines") && d["bar_lines"].is_array())
      for (const Json& v : d["bar_lines"]) bars.push_back(json::asNumber(v, 0.0));
    std::vector<TempoRecord> tempo;
    if (d.contains("tempo_map") && d["tempo_map"].is_array())
      for (const Json& r : d["tempo_map"])
        if (r.is_object()) tempo.push_back(TempoRecord::fromJson(r));
    // Read before the vector is moved into the state, because a moved-from vector no longer has a
    // dependable size for the notice.
    const auto count = bars.size();
    // Both lists change in one update, so no listener sees new bar lines with the old tempo map.
    state_.update([&] {
      state_.barLines = std::move(bars);
      state_.tempoMap = std::move(tempo);
    });
    state_.showSaveConfirmation(QStringLiteral("Tempo Map Ready! Found %1 bars.").arg(count));
  }
  if (!error.isEmpty()) {
    qDebug().noquote() << QStringLiteral("Rhythm Analysis Error: %1").arg(error);
    state_.showSaveConfirmation(QStringLiteral("Rhythm Analysis Error: %1").arg(error));
  }
  finish();
}

// ---- Two-take alignment

std::vector<double> DawApiService::shiftEnvelope(std::vector<double> envelope, double offsetSec,
                                                 double songDurationSec) {
  // An empty envelope has nothing to move, and a duration of zero or less would make the frame
  // rate below meaningless; both come back unchanged.
  if (envelope.empty() || songDurationSec <= 0.0) return envelope;
  // The envelope has no time stamps; its frame rate follows from its length. For example, 1000
  // frames over 200 s give 5 frames per second, so an offset of 0.4 s becomes 2 zeros in front and
  // -0.4 s drops the first 2 frames. Offsets that round to 0 frames change nothing.
  const double framesPerSec = static_cast<double>(envelope.size()) / songDurationSec;
  const long long n = std::llround(offsetSec * framesPerSec);
  if (n > 0) {
    envelope.insert(envelope.begin(), static_cast<size_t>(n), 0.0);
  } else if (n < 0) {
    // Never drops more than there is: with 10 frames and n = -15 all 10 go and the envelope ends
    // up empty, where an unbounded erase would run past the end.
    const auto drop = std::min<unsigned long long>(static_cast<unsigned long long>(-n), envelope.size());
    envelope.erase(envelope.begin(), envelope.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  return envelope;
}

QCoro::Task<std::optional<DawApiService::MatchSummary>> DawApiService::runAnyToAnyForensicAlign(AudioChannel a,
                                                                                                AudioChannel b) {
  // The flow has several awaits: contours for both takes, the upload, the poll and the reload of
  // take B. Each is followed by a guard test, and the result stays empty on every path but the
  // last successful one.
  QPointer<TonvikDAWState> guard(&state_);
  const QString keyA = a.stemKey;
  const QString keyB = b.stemKey;
  state_.update([&] {
    state_.isProcessing = true;
    state_.processingProgress = 0.0;
    state_.statusMessage = QStringLiteral("Preparing audio and validating X-Ray data...");
  });
  auto finish = [&] {
    state_.update([&] {
      state_.isProcessing = false;
      state_.processingProgress = 0.0;
      state_.statusMessage.clear();
    });
  };

  // The two takes are handled one after the other, and take B is tried even when take A failed;
  // the joint check comes after both.
  const bool xrayA = co_await ensureXrayGenerated(keyA);
  if (!guard) co_return std::nullopt;
  const bool xrayB = co_await ensureXrayGenerated(keyB);
  if (!guard) co_return std::nullopt;
  if (!xrayA || !xrayB) {
    state_.showSaveConfirmation(QStringLiteral("Error: Could not generate required high-res X-Ray data."));
    finish();
    co_return std::nullopt;
  }
  state_.update(
      [&] { state_.statusMessage = QStringLiteral("Uploading %1 and %2 for alignment...").arg(b.label, a.label); });

  // A separated stem is streamed from its cache file rather than kept in
  // memory; its file serves as well as a buffer would.
  auto audioOf = [this](const QString& key) -> std::optional<QByteArray> {
    // Gives a copy of the bytes, so the upload does not depend on the buffer map staying as it is.
    // A file that cannot be opened counts as missing audio, just like an unknown key.
    if (const QByteArray* bytes = state_.stemAudioBuffers.get(key)) return *bytes;
    if (const QString* path = state_.stemFilePaths.get(key)) {
      QFile file(*path);
      if (file.open(QIODevice::ReadOnly)) return file.readAll();
    }
    return std::nullopt;
  };
  const std::optional<QByteArray> audioA = audioOf(keyA);
  const std::optional<QByteArray> audioB = audioOf(keyB);
  if (!audioA || !audioB) {
    state_.showSaveConfirmation(QStringLiteral("Error: Audio data missing from RAM cache."));
    finish();
    co_return std::nullopt;
  }

  // Always yields an array, so the service gets an empty list rather than null for a stem without
  // notes.
  auto notesOf = [this](const QString& key) {
    const Json* notes = state_.allStemsNotes.get(key);
    return notes && notes->is_array() ? *notes : Json::array();
  };
  MultipartForm form;
  form.text(QStringLiteral("session_id"), state_.currentTaskId.value_or(QStringLiteral("temp_session")))
      .json(QStringLiteral("notes_a_json"), notesOf(keyA))
      .json(QStringLiteral("notes_b_json"), notesOf(keyB));
  if (auto token = signedInToken()) form.text(QStringLiteral("access_token"), *token);
  // The order matters: take A is file_1 and take B is file_2, and the first and second contour and
  // label stored below follow the same order. Take B is the one that gets moved.
  form.fileBytes(QStringLiteral("file_1"), a.label, *audioA).fileBytes(QStringLiteral("file_2"), b.label, *audioB);

  std::optional<MatchSummary> summary;
  QString error;
  auto answer = co_await http_->postMultipart(endpoint(QStringLiteral("/api/dual-take/compare")), std::move(form));
  if (!guard) co_return std::nullopt;
  // Filled only when the job was accepted, with status "processing" and a call id. The whole
  // polling part below hangs on it, so a refused upload goes straight to the common end.
  std::optional<Json> started;
  if (!answer.ok()) {
    error = answer.error();
  } else if (!answer->isOk()) {
    state_.showSaveConfirmation(QStringLiteral("Upload error: %1").arg(answer->status));
  } else if (auto doc = answer->json(); !doc.ok()) {
    error = doc.error();
  } else if (json::text(doc.value(), "status") != QLatin1String("processing") ||
             json::text(doc.value(), "call_id").isEmpty()) {
    state_.showSaveConfirmation(QStringLiteral("Server failed to start job."));
  } else {
    started = std::move(doc.value());
  }

  if (started) {
    state_.update([&] {
      state_.processingProgress = 0.05;
      state_.statusMessage = QStringLiteral("[5%] Initializing task on Modal GPU...");
    });
    const QString statusPath = QStringLiteral("/api/dual-take/status/%1?task_id=%2")
                                   .arg(json::text(*started, "call_id"), json::text(*started, "task_id"));
    // The failures the status loop words itself; anything else it answers is
    // a transport or decoding failure.
    auto worded = std::make_shared<QString>();
    // Called once per round, so each status request is a new one; the path is captured by value
    // and stays the same for the whole loop.
    auto query = [this, statusPath]() { return http_->get(endpoint(statusPath)); };
    // Judges one status answer: "success" ends the loop with the document, "processing" asks for
    // another round, and any other status is a failure. It shares the worded string with this
    // function, which reads it after the loop to tell its own failures from transport errors.
    auto decide = [this, worded](const HttpAnswer& status) -> LoopStep {
      if (!status.isOk()) {
        *worded = QStringLiteral("Error checking status: %1").arg(status.status);
        return {LoopStep::Kind::failure, {}, *worded};
      }
      auto doc = status.json();
      if (!doc.ok()) return {LoopStep::Kind::failure, {}, doc.error()};
      const QString s = json::text(doc.value(), "status");
      if (s == QLatin1String("success")) return {LoopStep::Kind::success, doc.value(), {}};
      if (s != QLatin1String("processing")) {
        *worded = QStringLiteral("Alignment failed on server.");
        return {LoopStep::Kind::failure, {}, *worded};
      }
      // The service reports percent while the bar wants 0 to 1: 45 gives 0.45 and the text "[45%]
      // ...". The clamp limits only the bar; the text shows the number as received.
      const long long progress = json::integer(doc.value(), "progress", 0);
      const QString stage = json::text(doc.value(), "stage", QStringLiteral("Processing..."));
      state_.update([&] {
        state_.processingProgress = std::clamp(static_cast<double>(progress) / 100.0, 0.0, 1.0);
        state_.statusMessage = QStringLiteral("[%1%] %2").arg(progress).arg(stage);
      });
      // An empty step has the default kind, next, which keeps the loop going.
      return {};
    };
    const Millis period = timings().dualTakePollPeriod;
    // The time limit becomes a number of rounds: a limit of 600 s with a period of 2 s would give
    // 300. The period counts as at least 1 ms to avoid dividing by zero, and at least one round is
    // always made. Time spent inside the requests is not part of this sum.
    const int rounds =
        static_cast<int>(std::max<long long>(1, timings().dualTakeAlignLimit / std::max(period, Millis(1))));
    // Kept in a variable because it serves twice: the loop returns it when the rounds run out, and
    // the comparison below recognises it by its text. Changing one use without the other would
    // send a timeout down the general error path.
    const QString exhausted =
        QStringLiteral("Alignment timed out: the service was still working after %1 s.")
            .arg(std::chrono::duration_cast<std::chrono::seconds>(timings().dualTakeAlignLimit).count());
    // Started before it is awaited, so no function object is built inside the
    // await expression (g++ 12 destroys such temporaries twice).
    QCoro::Task<Result<Json>> polling = runSequentialPoll(period, query, decide, rounds, exhausted);
    auto result = co_await std::move(polling);
    if (!guard) co_return std::nullopt;
    if (!result.ok()) {
      // Failures already worded for the user are shown as they are; the rest get the "Comparison
      // Error" prefix and a log line at the end.
      if (!worded->isEmpty() || result.error() == exhausted)
        state_.showSaveConfirmation(result.error());
      else
        error = result.error();
    } else {
      const Json& r = result.value();
      const double offsetSec = json::number(r, "offset_sec", 0.0);
      // Gives an empty array for a missing or wrongly typed field. The type test also keeps
      // identicalRegions an array, whose size is the segment count of the summary.
      auto listOf = [&r](const char* key) { return r.contains(key) && r[key].is_array() ? r[key] : Json::array(); };
      QByteArray aligned;
      const bool hasAligned = r.contains("aligned_audio_b64");
      if (hasAligned) aligned = decodeBase64(r, "aligned_audio_b64");
      // Notes, contours, labels and audio of take B change in one update, so nothing is drawn with
      // moved notes over an unmoved contour.
      state_.update([&] {
        if (r.contains("shifted_notes") && r["shifted_notes"].is_array())
          state_.allStemsNotes.insertOrAssign(keyB, r["shifted_notes"]);
        if (const Json* contour = state_.allStemsContinuousXray.get(keyB)) {
          // Built as a separate list because contour points into the map entry that is replaced
          // below. Only the time, the first element of a point, moves: with an offset of 0.25 s,
          // [1.0, p] becomes [1.25, p]. Entries with fewer than two elements are dropped.
          Json shifted = Json::array();
          for (const Json& point : *contour) {
            if (point.is_array() && point.size() >= 2)
              shifted.push_back(Json::array({json::asNumber(point[0], 0.0) + offsetSec, point[1]}));
          }
          state_.allStemsContinuousXray.insertOrAssign(keyB, shifted);
          // Moved only after the map has taken its copy; the other order would store an emptied
          // list for the stem.
          state_.dualContourB = std::move(shifted);
        } else {
          state_.dualContourB = Json::array();
        }
        const Json* contourA = state_.allStemsContinuousXray.get(keyA);
        state_.dualContourA = contourA ? *contourA : Json::array();
        state_.dualContour1 = listOf("contour_1");
        state_.dualContour2 = listOf("contour_2");
        state_.identicalRegions = listOf("identical_regions");
        state_.dualLabel1 = a.label;
        state_.dualLabel2 = b.label;
        state_.isDualContourActive = true;

        // The old audio of take B is removed and its voice stopped before the reload. The handle
        // is tested first because the engine may already have ended that voice, and it is stopped
        // before it is forgotten, since afterwards nothing here could reach it.
        state_.stemAudioBuffers.remove(keyB);
        if (const VoiceHandle* h = state_.stemHandles.get(keyB)) {
          if (audioEngine().isValidVoiceHandle(*h)) audioEngine().stop(*h);
          state_.stemHandles.remove(keyB);
        }
        // Comes after the removal above, so the aligned bytes are what stays in memory. An answer
        // without them leaves take B with no buffer at this point.
        if (hasAligned) state_.stemAudioBuffers.insertOrAssign(keyB, aligned);
        if (ChannelState* channel = state_.channelStates.get(keyB))
          channel->rmsEnvelope = shiftEnvelope(std::move(channel->rmsEnvelope), offsetSec, state_.songDuration);
      });
      // Runs outside the update because it is awaited, and after it, so the loader meets the new
      // buffer and no old handle.
      co_await state_.audio().loadStemPlayerSource(keyB, state_.serviceBaseUrl,
                                                   state_.currentTaskId.value_or(QStringLiteral("temp_session")));
      if (!guard) co_return std::nullopt;
      // Marking the stem and taking the undo snapshot come last, once the shifted notes, contour
      // and envelope are in place.
      state_.update([&] { state_.dirtyStems.insert(keyB); });
      state_.registerUndoSnapshot();
      state_.showPreviewNotice(
          QStringLiteral("Auto-Aligned! Offset applied: %1 ms.").arg(std::llround(offsetSec * 1000.0)));
      // Built from the lists and labels just stored, with take A as the master. The offset stays
      // in seconds here, while the notice above shows it in milliseconds: 0.125 s reads as 125 ms.
      summary = MatchSummary{static_cast<int>(state_.identicalRegions.size()), state_.dualLabel1, state_.dualLabel2,
                             json::number(r, "confidence_score", 0.0), offsetSec};
    }
  }
  if (!error.isEmpty()) {
    qDebug().noquote() << QStringLiteral("Dual Comparison Error: %1").arg(error);
    state_.showSaveConfirmation(QStringLiteral("Comparison Error: %1").arg(error));
  }
  // Reached by success and by every failure after the upload; the earlier exits call it
  // themselves.
  finish();
  co_return summary;
}

// ---- Reports

QString DawApiService::reportTaskId() const { return state_.currentTaskId.value_or(QStringLiteral("offline_session")); }

// Describes the song and the stem to the report service. Both dossier flows use it, so the PDF and
// the Markdown version of a stem carry the same details.
Json DawApiService::dossierSessionMeta(const QString& stem) const {
  Json meta = Json::object();
  meta["filename"] = state_.originalFileName.toStdString();
  meta["duration"] = state_.songDuration;
  meta["stem_target"] = stem.toStdString();
  meta["xray_enabled"] = true;
  meta["version"] = TONVIK_APP_VERSION;
  return meta;
}

QCoro::Task<> DawApiService::downloadDossier() {
  QPointer<TonvikDAWState> guard(&state_);
  // A local copy of the stem list, so the loop is not disturbed if stems gain or lose contours
  // during the requests and save dialogs.
  const std::vector<QString> stems = state_.getStemsWithXray();
  if (stems.empty()) {
    state_.showSaveConfirmation(QStringLiteral("No X-Ray data to analyze. Please process a stem first."));
    co_return;
  }
  state_.update([&] { state_.isExporting = true; });
  QString error;
  for (const QString& stem : stems) {
    state_.update(
        [&] { state_.exportStatusMessage = QStringLiteral("Generating dossier PDF for %1...").arg(stem.toUpper()); });
    // Looked up anew for each stem and used only before the await; a pointer into the map must not
    // be kept while other code may change it.
    const Json* notes = state_.allStemsNotes.get(stem);
    MultipartForm form;
    form.text(QStringLiteral("task_id"), reportTaskId())
        .json(QStringLiteral("notes_manifest"), enrichManifestWithPolyphonicContext(notes ? *notes : Json::array()))
        .json(QStringLiteral("session_meta"), dossierSessionMeta(stem));
    auto answer = co_await http_->postMultipart(endpoint(QStringLiteral("/generate-dossier")), std::move(form));
    if (!guard) co_return;
    // The first transport, server or decoding error ends the whole run. Dossiers saved before it
    // stay saved, and the stems after it are not requested.
    if (!answer.ok()) {
      error = answer.error();
      break;
    }
    if (!answer->isOk()) {
      error = QStringLiteral("Server error %1 on %2").arg(answer->status).arg(stem);
      break;
    }
    auto doc = answer->json();
    if (!doc.ok()) {
      error = doc.error();
      break;
    }
    if (json::text(doc.value(), "status") != QLatin1String("success")) continue;
    // The task is created first and awaited in the next statement, so the temporary names are not
    // built inside the await expression. Base name and stem make up the offered name, such as
    // "song_vocals_dossier".
    auto saving = saveWithPlatform(decodeBase64(doc.value(), "pdf_b64"),
                                   QStringLiteral("%1_%2_dossier").arg(exportBaseName(state_.originalFileName), stem),
                                   QStringLiteral("pdf"), QStringLiteral("application/pdf"));
    co_await std::move(saving);
    if (!guard) co_return;
  }
  if (error.isEmpty()) {
    state_.showSaveConfirmation(stems.size() == 1 ? QStringLiteral("Dossier saved successfully.")
                                                  : QStringLiteral("All Dossiers saved successfully."));
  } else {
    state_.showSaveConfirmation(QStringLiteral("Dossier generation failed: %1").arg(error));
  }
  state_.update([&] {
    state_.isExporting = false;
    state_.exportStatusMessage.clear();
  });
}

QCoro::Task<std::optional<QString>> DawApiService::fetchDossierMarkdown(QString stem) {
  QPointer<TonvikDAWState> guard(&state_);
  state_.update([&] {
    state_.isProcessing = true;
    state_.statusMessage = QStringLiteral("Compiling Forensic Dossier for %1...").arg(stem.toUpper());
  });
  const Json* notes = state_.allStemsNotes.get(stem);
  MultipartForm form;
  // Uses the same endpoint as the PDF flow but sends the notes as they are, without the overlap
  // details, and reads "report_md" from the answer.
  form.text(QStringLiteral("task_id"), reportTaskId())
      .json(QStringLiteral("session_meta"), dossierSessionMeta(stem))
      .json(QStringLiteral("notes_manifest"), notes ? *notes : Json::array());
  auto answer = co_await http_->postMultipart(endpoint(QStringLiteral("/generate-dossier")), std::move(form));
  if (!guard) co_return std::nullopt;
  std::optional<QString> markdown;
  if (!answer.ok()) {
    state_.showSaveConfirmation(QStringLiteral("Network error generating dossier: %1").arg(answer.error()));
  } else if (!answer->isOk()) {
    state_.showSaveConfirmation(QStringLiteral("Server error: %1").arg(answer->status));
  } else if (auto doc = answer->json(); !doc.ok()) {
    state_.showSaveConfirmation(QStringLiteral("Network error generating dossier: %1").arg(doc.error()));
  } else if (json::text(doc.value(), "status") != QLatin1String("success")) {
    state_.showSaveConfirmation(QStringLiteral("Failed to generate dossier."));
  } else {
    const Json& d = doc.value();
    // A successful answer without report text still returns something, so the sheet opens and
    // shows the error heading; only the failures above return nothing.
    markdown = d.contains("report_md") && d["report_md"].is_string()
                   ? json::text(d, "report_md")
                   : QStringLiteral("# Error\nMarkdown payload missing from server.");
  }
  state_.update([&] { state_.isProcessing = false; });
  co_return markdown;
}

QCoro::Task<> DawApiService::downloadCantrix(bool fullSong, QString stem, double visibleEndSec,
                                             double visibleStartSec) {
  QPointer<TonvikDAWState> guard(&state_);
  const Json* notes = state_.allStemsNotes.get(stem);
  // A stem without notes has no graph; the flow ends silently before the export flag is raised.
  if (!notes || !notes->is_array() || notes->empty()) co_return;
  state_.update([&] {
    state_.isExporting = true;
    state_.exportStatusMessage = QStringLiteral("Generating Cantrix™...");
  });
  MultipartForm form;
  // The visible range is sent with a full-song request too; the flag tells the service which of
  // the two is meant. The notes pointer is last used here, before the await.
  form.text(QStringLiteral("task_id"), reportTaskId())
      .json(QStringLiteral("notes_manifest"), enrichManifestWithPolyphonicContext(*notes))
      .flag(QStringLiteral("full_song"), fullSong)
      .number(QStringLiteral("visible_start"), visibleStartSec)
      .number(QStringLiteral("visible_end"), visibleEndSec)
      .number(QStringLiteral("song_duration"), state_.songDuration);
  auto answer = co_await http_->postMultipart(endpoint(QStringLiteral("/generate-cantrix")), std::move(form));
  if (!guard) co_return;
  QString error;
  if (!answer.ok()) {
    error = answer.error();
  } else if (!answer->isOk()) {
    error = QStringLiteral("Server error %1").arg(answer->status);
  } else if (auto doc = answer->json(); !doc.ok()) {
    error = doc.error();
  } else if (json::text(doc.value(), "status") == QLatin1String("success")) {
    auto saving = saveWithPlatform(decodeBase64(doc.value(), "svg_b64"),
                                   exportBaseName(state_.originalFileName) + QStringLiteral("_cantrix"),
                                   QStringLiteral("svg"), QStringLiteral("image/svg+xml"));
    // No path means that the user closed the dialog, which is reported as a cancelled save and not
    // as a failure.
    const std::optional<QString> chosen = co_await std::move(saving);
    if (!guard) co_return;
    state_.showSaveConfirmation(chosen ? QStringLiteral("Cantrix™ saved successfully.")
                                       : QStringLiteral("Save cancelled."));
  }
  if (!error.isEmpty()) state_.showSaveConfirmation(QStringLiteral("Cantrix™ generation failed: %1").arg(error));
  // Runs after the save dialog too, so the export flag stays up while the user is choosing a
  // place.
  state_.update([&] {
    state_.isExporting = false;
    state_.exportStatusMessage.clear();
  });
}

}  // namespace tonvik
