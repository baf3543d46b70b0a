// Upload, separation and stems: the upload with its questions, the result
// of an analysis job, on-demand stems and imported stems.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QCoroFuture>
#include <QPointer>
#include <QSet>

#include "audio/audio_engine.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/timings.h"
#include "daw/daw_api_service.h"
#include "core/app_context.h"
#include "main/tonvik_daw_state.h"
#include "services/backend_service.h"

namespace tonvik {

namespace {

// Events of on-demand generation go straight to the event log, under the
// shorter platform tag for the two that classify the request itself.
void recordEvent(const QString& message, const QString& platform, const QString& severity) {
  // The coroutine is launched without being awaited, so the caller goes on at once and learns
  // nothing of the outcome.
  launchDetached(BackendService::logEvent(message, platform, severity));
}

// Only the upload dialog is offered the forensic stems; importIndividualStem joins the first two
// groups itself and leaves them out.
QStringList allCatalogue() {
  return TonvikDAWStateBase::popRockStems + TonvikDAWStateBase::orchestralStems + TonvikDAWStateBase::forensicStems;
}

}  // namespace

// "classical" returns early, so both flags are ignored there; any other profile starts from the
// four basic stems. "standard" with vocals but no guitar gives bass, drums, piano, other, vocals,
// instrumental.
QStringList DawApiService::instrumentList(const QString& profile, bool vocals, bool guitar) {
  if (profile == QLatin1String("classical")) return {"piano", "orchestral", "other"};
  QStringList list{"bass", "drums", "piano", "other"};
  // Vocals bring two entries, the voice and its accompaniment. applyStemManifest passes over
  // "instrumental" when it picks the stem to open, unless nothing else is left.
  if (vocals)
    list << "vocals"
         << "instrumental";
  if (guitar) list << "guitar";
  return list;
}

// Asks its questions first, then reads the file, replaces the session and uploads. Until the
// cached copy is on disk no session state changes, so a cancelled dialog or an unreadable file
// leaves the open song as it was.
QCoro::Task<> DawApiService::loadFileAndAnalyze(QWidget* context) {
  // The workstation can be closed during any co_await below, and state_ is only a reference. The
  // guard is therefore tested after each suspension, before state_ is used again.
  QPointer<TonvikDAWState> guard(&state_);
  auto* picker = appContext().platform<platform::FilePicker>();
  if (!picker || !dialogs_) co_return;
  auto picked = co_await picker->pickFile({});
  if (!guard || !picked) co_return;

  auto choice = co_await dialogs_->showUploadTypeDialog(context, allCatalogue());
  if (!guard || !choice) co_return;

  QStringList instruments;
  QString profile = QStringLiteral("standard");
  // A mix needs its profile, and under "standard" also whether vocals and guitar are present. For
  // another profile both flags stay false and no third dialog appears.
  if (choice->type == QLatin1String("mix")) {
    auto chosenProfile = co_await dialogs_->showAcousticProfileDialog(context);
    if (!guard || !chosenProfile) co_return;
    profile = *chosenProfile;
    bool vocals = false, guitar = false;
    if (profile == QLatin1String("standard")) {
      auto present = co_await dialogs_->showOptimizeMixDialog(context);
      if (!guard || !present) co_return;
      vocals = present->vocals;
      guitar = present->guitar;
    }
    instruments = instrumentList(profile, vocals, guitar);
  } else {
    // A single stem is its own instrument list, and the profile keeps its initial "standard".
    instruments = {choice->stem};
  }

  // The whole file is held in memory because the same bytes serve four times: as the cached copy,
  // as the session's original mix, for the local preview and as the request body.
  QFile source(picked->path);
  if (picked->path.isEmpty() || !source.open(QIODevice::ReadOnly)) co_return;
  const QByteArray bytes = source.readAll();
  source.close();

  // Renders and the autosave read this copy later: a half-written one must
  // never stand under its name.
  const QString cachePath = QDir(documentsDirectory()).filePath(QStringLiteral("cached_original_mix.dat"));
  // This write comes before the reset below: if it fails, the user sees the error and the state of
  // the previous session has not been touched.
  if (auto written = writeFileAtomically(cachePath, bytes); !written.ok()) {
    state_.logToSupabase(QStringLiteral("Initialization Failed: %1").arg(written.error()), QStringLiteral("ERROR"));
    state_.showSaveConfirmation(QStringLiteral("Initialization Failed: %1").arg(written.error()));
    co_return;
  }
  state_.update([&] { state_.originalMixLocalPath = cachePath; });

  const bool isMix = choice->type == QLatin1String("mix");
  state_.resetAiDetectorState();
  state_.update([&] {
    state_.isProcessing = true;
    state_.processingProgress = 0.0;
    state_.originalMixBytes = bytes;
    state_.originalFileName = picked->name;
    state_.originalFilePath = picked->path;
    state_.hasSession = true;
    state_.isXrayMode = false;
    state_.dirtyStems.clear();
    // These maps are keyed by stem name alone, not by song. An entry left from the previous song
    // would be picked up by loadStemPlayerSource, which looks here before it downloads, and the
    // old bass would play in the new song.
    state_.stemFilePaths.clear();
    state_.stemAudioBuffers.clear();
    // The previous song's decoded audio goes with it.
    state_.audio().releaseAllSounds();
    state_.activeLayers.clear();
    state_.allStemsNotes.clear();
    state_.generatedStems.clear();
    state_.targetStemsSelection.clear();
    state_.allStemsContinuousXray.clear();
    // While there is no task id, generateStemOnDemand returns at once, so no stem can be asked for
    // until the service has accepted this upload.
    state_.currentTaskId.reset();
    state_.currentJobId.reset();
    if (isMix) {
      state_.isOriginalMixAvailable = true;
      state_.activeLayers.insert(QStringLiteral("original"));
      state_.statusMessage = QStringLiteral("Analyzing and extracting all stems... Please keep app open.");
    } else {
      state_.isOriginalMixAvailable = false;
      state_.addImportedStem(choice->stem);
      state_.selectedStem = choice->stem;
      state_.activeLayers.insert(choice->stem);
      // With the bytes stored under the stem's own key, loadStemPlayerSource plays them from
      // memory and does not ask the service for the stem, unless a rendered version exists and
      // takes precedence.
      state_.stemAudioBuffers.insertOrAssign(choice->stem, bytes);
      state_.statusMessage = QStringLiteral("Uploading %1 stem... Please keep app open.").arg(choice->stem.toUpper());
    }
  });

  // A new song under the name of the previous one must not play the old sound.
  const QString sourceName = QStringLiteral("master.") + DawAudioController::originalExtension(picked->name);
  auto loaded = co_await loadSourceFromBytes(sourceName, bytes, engine::LoadMode::Replace);
  if (!guard) co_return;
  // A failed preview does not stop the upload. Source and voice stay empty, and since
  // originalMixBytes is set, refreshAllVolumes can build the voice again later.
  if (loaded.ok()) {
    state_.update([&] {
      state_.originalMixSource = *loaded;
      state_.originalMixHandle = state_.audio().openPausedVoice(*loaded, QStringLiteral("original"));
    });
  } else {
    state_.logToSupabase(QStringLiteral("Audio preview setup failed (non-fatal): %1").arg(loaded.error()));
  }

  // Passed on to registration and polling as the scope of the job. applyStemManifest compares its
  // target with "mix" to choose between handling the whole song and a single stem.
  const QString target = isMix ? QStringLiteral("mix") : choice->stem;
  MultipartForm form;
  form.json(QStringLiteral("instruments_json"), [&] {
    Json list = Json::array();
    for (const QString& i : instruments) list.push_back(toStd(i));
    return list;
  }());
  // For a mix the request says "none" where the local target says "mix". The two are not
  // interchangeable: "none" given to applyStemManifest would be taken for a stem key.
  form.text(QStringLiteral("upload_type"), choice->type)
      .text(QStringLiteral("stem_target"), isMix ? QStringLiteral("none") : choice->stem)
      .text(QStringLiteral("acoustic_profile"), profile)
      .flag(QStringLiteral("is_test_mode"), state_.isTestMode);
  // The token is optional here: without a signed-in user the field is left out and the upload goes
  // ahead. generateStemOnDemand, in contrast, ends without one.
  if (auto token = DawApiService::signedInToken()) form.text(QStringLiteral("access_token"), *token);
  form.fileBytes(QStringLiteral("file"), picked->name, bytes);

  state_.update([&] { state_.isImporting = true; });
  const RequestLimit limit{timings().uploadTimeout, true,
                           QStringLiteral("File upload timed out (4 min max). The server took too long to respond.")};
  auto answer = co_await http_->postMultipart(endpoint(QStringLiteral("/analyze-advanced")), std::move(form), limit);
  if (!guard) co_return;
  state_.update([&] { state_.isImporting = false; });

  // Three failures are folded into one string: no answer, an answer with a bad status, and a body
  // that is not JSON. An empty string afterwards means that doc holds the parsed answer.
  QString error;
  if (!answer.ok())
    error = answer.error();
  else if (!answer->isOk())
    error = QStringLiteral("Server rejected file upload");
  Json doc;
  if (error.isEmpty()) {
    auto decoded = answer->json();
    if (!decoded.ok())
      error = decoded.error();
    else
      doc = decoded.value();
  }
  if (!error.isEmpty()) {
    state_.logToSupabase(QStringLiteral("Initialization Failed: %1").arg(error));
    // Only a failed start clears isProcessing here. On success it is still set when the method
    // hands over to pollForStemData.
    state_.update([&] {
      state_.isImporting = false;
      state_.isProcessing = false;
      state_.statusMessage = QStringLiteral("Failed to start.");
    });
    state_.showSaveConfirmation(QStringLiteral("Initialization Failed: %1").arg(error));
    co_return;
  }
  // The two ids serve different ends: the task id names the song in stem downloads and on-demand
  // requests, the job id names this one run and is what gets polled.
  const QString taskId = json::text(doc, "task_id");
  const QString jobId = json::text(doc, "job_id");
  state_.update([&] {
    state_.currentTaskId = taskId;
    state_.currentJobId = jobId;
  });
  // Registration is awaited so that the job is on record before polling starts, and because it
  // suspends, the guard is needed once more.
  co_await registerActiveJob(jobId, taskId, QString::fromLatin1(job_types::kInitialStemAnalysis), target);
  if (!guard) co_return;
  pollForStemData(jobId, target);
}

// Works in three stages: channels, selection and notes in one update, then envelopes and duration,
// then the audio, stem by stem. The parameters are taken by value because the coroutine still
// needs them after its first suspension, when a caller's arguments may be gone.
QCoro::Task<> DawApiService::applyStemManifest(Json result, QString target) {
  QPointer<TonvikDAWState> guard(&state_);
  const bool isMix = target == QLatin1String("mix");
  state_.update([&] {
    // Stems the service found holding nothing of their own (silence, or leakage of the others) are produced all
    // the same, but start hidden and muted: restorable from "Restore Hidden Stems", never drawn as instruments.
    QSet<QString> empty;
    // The field is optional: if it is missing or not an array, no stem counts as empty. Entries
    // that are not strings are skipped.
    if (auto it = result.find("empty_stems"); it != result.end() && it->is_array())
      for (const auto& k : *it)
        if (k.is_string()) empty.insert(toQ(k.get<std::string>()));
    if (auto it = result.find("valid_stems"); it != result.end() && it->is_array()) {
      QStringList valid;
      for (const auto& k : *it)
        if (k.is_string()) valid << toQ(k.get<std::string>());
      for (const QString& k : valid) {
        // A stem counts as generated even when it is empty. Its audio is still loaded below, and
        // generateStemOnDemand will not ask for it again.
        state_.generatedStems.insert(k);
        const bool exists = std::any_of(state_.channels.begin(), state_.channels.end(),
                                        [&](const AudioChannel& c) { return c.stemKey == k; });
        const bool hidden = std::any_of(state_.hiddenChannels.begin(), state_.hiddenChannels.end(),
                                        [&](const AudioChannel& c) { return c.stemKey == k; });
        // With bass and guitar valid and guitar empty, bass gets a visible channel while guitar
        // goes muted to hiddenChannels and stays out of the selection. The hidden test keeps a
        // repeated manifest from adding it twice, and an empty stem whose channel is already
        // visible is treated like any other.
        if (empty.contains(k) && !exists) {
          if (!hidden) state_.hiddenChannels.push_back(AudioChannel::forSeparatedStem(k, clock().nowEpochMs()));
          state_.getChannelState(k).isMuted = true;
          continue;
        }
        state_.targetStemsSelection.insert(k);
        if (!exists) state_.channels.push_back(AudioChannel::forSeparatedStem(k, clock().nowEpochMs()));
      }
      if (isMix && !valid.isEmpty()) {
        // A song opens on its voice, whatever order the stems were asked for in; else on the first stem that is
        // there and not the whole accompaniment.
        const auto shown = [&](const QString& k) { return !empty.contains(k); };
        // For [instrumental, bass, vocals] with vocals empty, the search skips instrumental and
        // stops at bass. If nothing qualifies, the first valid stem is selected, even if it is the
        // accompaniment or empty.
        auto first = valid.contains(QStringLiteral("vocals")) && shown(QStringLiteral("vocals"))
                         ? valid.begin() + valid.indexOf(QStringLiteral("vocals"))
                         : std::find_if(valid.begin(), valid.end(),
                                        [&](const QString& k) { return k != "instrumental" && shown(k); });
        state_.selectedStem = first != valid.end() ? *first : valid.first();
      }
    }
    // The contains test has to come first, because operator[] on a non-const JSON object inserts a
    // missing key. The pointer refers into result, which lives as long as the coroutine.
    const Json* allNotes = result.contains("all_stems_notes") && result["all_stems_notes"].is_object()
                               ? &result["all_stems_notes"]
                               : nullptr;
    if (isMix) {
      // The notes of a mix are replaced as a whole, and only if the answer brings some. A text
      // dump of each stem's notes, taken as they arrive, becomes its baseline.
      if (allNotes) {
        state_.allStemsNotes.clear();
        for (auto it = allNotes->begin(); it != allNotes->end(); ++it) {
          const QString stem = toQ(it.key());
          state_.allStemsNotes.insertOrAssign(stem, it.value());
          state_.notesBaselines.insertOrAssign(stem, toQ(it.value().dump()));
        }
      }
      for (const QString& k : state_.generatedStems)
        if (k != QLatin1String("instrumental") && k != QLatin1String("drums") && !empty.contains(k))
          state_.activeLayers.insert(k);
      state_.statusMessage = QStringLiteral("Downloading audio stems...");
    } else {
      // The target's entry in all_stems_notes wins, then a top-level "notes" array, then an empty
      // array, so the stem ends up with an entry in any case. Notes of other stems are left alone.
      Json notes = Json::array();
      if (allNotes && allNotes->contains(toStd(target)))
        notes = (*allNotes)[toStd(target)];
      else if (result.contains("notes") && result["notes"].is_array())
        notes = result["notes"];
      state_.allStemsNotes.insertOrAssign(target, notes);
      state_.notesBaselines.insertOrAssign(target, toQ(notes.dump()));
      state_.generatedStems.insert(target);
      if (target != QLatin1String("instrumental") && target != QLatin1String("drums"))
        state_.activeLayers.insert(target);
      state_.statusMessage = QStringLiteral("Downloading audio for %1...").arg(target.toUpper());
    }
    // The accompaniment repeats what the separate stems play and the synth repeats their notes, so
    // both start muted; otherwise the same music would sound twice.
    state_.getChannelState(QStringLiteral("instrumental")).isMuted = true;
    state_.getChannelState(QStringLiteral("synth")).isMuted = true;
  });

  if (auto it = result.find("stem_rms_data"); it == result.end() || !it->is_object()) {
    state_.logToSupabase(QStringLiteral("No stem_rms_data in the service's answer."), QStringLiteral("WARNING"));
  } else {
    state_.logToSupabase(QStringLiteral("Envelopes received for %1 stems.").arg(it->size()), QStringLiteral("DEBUG"));
    for (auto e = it->begin(); e != it->end(); ++e) {
      std::vector<double> envelope;
      // A value that is not an array gives an empty envelope. A frame that cannot be read as a
      // number falls back to 0.0 instead of being dropped, which keeps the later frames at their
      // positions.
      if (e.value().is_array())
        for (const auto& v : e.value()) envelope.push_back(json::asNumber(v, 0.0));
      const QString stem = toQ(e.key());
      state_.getChannelState(stem).rmsEnvelope = envelope;
      state_.logToSupabase(QStringLiteral("Assigned %1 RMS frames to track: %2").arg(envelope.size()).arg(stem),
                           QStringLiteral("DEBUG"));
    }
  }

  // Without a "duration" field the current length is used again. A field that is there but holds
  // no number gives an empty optional, and length, loop and end marker stay unchanged.
  const std::optional<double> duration =
      result.contains("duration") ? json::optionalNumber(result, "duration") : std::optional(state_.songDuration);
  if (duration && *duration > 0) {
    state_.update([&] {
      state_.songDuration = *duration;
      // The loop ends 0.05 s before the song does: 180 s gives 179.95. The lower bound of 0.1
      // keeps a very short or tiny length from putting the end at or below zero.
      state_.loopEnd = std::max(state_.songDuration - 0.05, 0.1);
      for (auto& m : state_.markers)
        if (m.id == QLatin1String("mk_end")) m.timeSec = state_.loopEnd;
    });
  }

  // Drums are left out because their voice is silent anyway: the pieces play on their own
  // channels.
  QStringList toLoad;
  if (isMix) {
    for (const QString& k : state_.generatedStems)
      if (k != QLatin1String("drums")) toLoad << k;
  } else if (target != QLatin1String("drums")) {
    toLoad << target;
  }
  for (const QString& stem : toLoad) {
    // Loads run one after another, since each may pause and resume the transport. A stem that
    // fails is reported inside the call, so the remaining ones are still tried.
    co_await state_.audio().loadStemPlayerSource(stem, state_.serviceBaseUrl, state_.currentTaskId.value_or(QString()));
    if (!guard) co_return;
  }
}

// Does nothing without a task id, since the service could not tell which song is meant, or when
// the stem has already been generated.
QCoro::Task<> DawApiService::generateStemOnDemand(QString stem) {
  if (!state_.currentTaskId || state_.generatedStems.contains(stem)) co_return;
  QPointer<TonvikDAWState> guard(&state_);
  recordEvent(QStringLiteral("User initiated stem generation for %1").arg(stem), BackendService::shortPlatformTag(),
              QStringLiteral("INFO"));
  const auto token = DawApiService::signedInToken();
  if (!token) co_return;  // "You must be logged in.": the operation ends without a notice

  state_.update([&] {
    state_.isProcessing = true;
    state_.processingProgress = 0.0;
    state_.statusMessage = QStringLiteral("Isolating %1 & extracting notes...").arg(stem);
  });
  MultipartForm form;
  // Dereferencing the task id relies on the test at the top; nothing suspends between the two.
  form.text(QStringLiteral("task_id"), *state_.currentTaskId)
      .text(QStringLiteral("target_stem"), stem)
      .text(QStringLiteral("access_token"), *token);
  auto answer = co_await http_->postMultipart(endpoint(QStringLiteral("/generate-stem-on-demand")), std::move(form));
  if (!guard) co_return;

  QString error;
  QString jobId;
  if (!answer.ok())
    error = answer.error();
  else if (!answer->isOk())
    error = QStringLiteral("API Error: %1").arg(answer->status);
  else if (auto doc = answer->json(); !doc.ok())
    error = doc.error();
  else
    jobId = json::text(doc.value(), "job_id");

  if (error.isEmpty()) {
    state_.update([&] { state_.currentJobId = jobId; });
    co_await registerActiveJob(jobId, *state_.currentTaskId, QString::fromLatin1(job_types::kStemGeneration), stem);
    if (!guard) co_return;
    pollForStemData(jobId, stem);
    // Where the platform offers preferences, job id and stem are stored as a pair, as the id alone
    // would not tell which stem the result belongs to.
    if (auto* prefs = appContext().platform<platform::Preferences>()) {
      prefs->setString(QLatin1String(pref_keys::kActiveJobId), jobId);
      prefs->setString(QLatin1String(pref_keys::kActiveTargetStem), stem);
    }
    recordEvent(QStringLiteral("Successfully generated stem %1").arg(stem), BackendService::shortPlatformTag(),
                QStringLiteral("INFO"));
    co_return;
  }
  state_.update([&] {
    state_.isProcessing = false;
    state_.statusMessage.clear();
    // Takes back what a request may have left on screen: the layer goes, and a selection pointing
    // at a stem that was not generated moves to the first one that was. With no generated stems
    // the selection stays, since first() needs an element.
    state_.activeLayers.remove(stem);
    if (!state_.generatedStems.empty() && !state_.generatedStems.contains(state_.selectedStem))
      state_.selectedStem = state_.generatedStems.first();
  });
  recordEvent(QStringLiteral("Stem generation failed: %1").arg(error), BackendService::desktopPlatformTag(),
              QStringLiteral("ERROR"));
  state_.showSaveConfirmation(QStringLiteral("Failed to generate %1 stem: %2").arg(stem.toUpper(), error));
}

// Adds a track to the session instead of starting a new one: existing channels, stems and notes
// are not cleared. File and identity are both settled before any state changes, so cancelling has
// no effect.
QCoro::Task<> DawApiService::importIndividualStem(QWidget* context) {
  QPointer<TonvikDAWState> guard(&state_);
  auto* picker = appContext().platform<platform::FilePicker>();
  if (!picker || !dialogs_) co_return;
  auto picked = co_await picker->pickFile({});
  if (!guard || !picked) co_return;
  QFile source(picked->path);
  if (!source.open(QIODevice::ReadOnly)) co_return;
  const QByteArray bytes = source.readAll();

  auto identity = co_await dialogs_->showIdentifyImportedTrackDialog(
      context, TonvikDAWStateBase::popRockStems + TonvikDAWStateBase::orchestralStems);
  if (!guard || !identity) co_return;
  const QString base = identity->trimmed().toLower();
  // The key is worked out from the channel list as it stands before addImportedStem adds the new
  // track. It may differ from the base name, which is why the buffer, the request and the polling
  // use the key.
  const QString key = AudioChannel::forImportedStem(base, state_.channels, 0).stemKey;

  state_.update([&] {
    state_.originalMixBytes = bytes;
    state_.originalFileName = picked->name;
    state_.isProcessing = true;
    state_.statusMessage = QStringLiteral("Importing %1 and generating tracking matrices...").arg(key);
    state_.hasSession = true;
    state_.stemAudioBuffers.insertOrAssign(key, bytes);
    state_.addImportedStem(base);
  });

  MultipartForm form;
  form.text(QStringLiteral("upload_type"), QStringLiteral("stem"))
      .text(QStringLiteral("stem_target"), key)
      .json(QStringLiteral("instruments_json"), Json::array({toStd(key)}))
      .fileBytes(QStringLiteral("file"), picked->name, bytes);
  state_.update([&] { state_.isImporting = true; });
  auto answer = co_await http_->postMultipart(endpoint(QStringLiteral("/analyze-advanced")), std::move(form));
  if (!guard) co_return;
  state_.update([&] { state_.isImporting = false; });

  QString error;
  if (!answer.ok()) {
    error = answer.error();
  } else if (auto doc = answer->json(); !doc.ok()) {
    error = doc.error();
  } else {
    state_.update([&] {
      // An answer without a task id leaves the current one in place.
      if (doc->contains("task_id")) state_.currentTaskId = json::text(doc.value(), "task_id");
    });
    // Without a job id there is nothing to poll, so this joins the common error exit below, which
    // also ends the busy state.
    if (!doc->contains("job_id") || !(*doc)["job_id"].is_string()) {
      error = QStringLiteral("the service answered without a job id");
    } else {
      state_.update([&] { state_.currentJobId = json::text(doc.value(), "job_id"); });
      pollForStemData(*state_.currentJobId, key);
    }
  }
  if (!error.isEmpty()) {
    state_.update([&] {
      state_.isImporting = false;
      state_.isProcessing = false;
    });
    state_.showSaveConfirmation(QStringLiteral("Import matrix generation crashed: %1").arg(error));
  }
}

}  // namespace tonvik
