#include "daw/daw_audio_controller.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <cmath>

#include "audio/audio_engine.h"
#include "core/async.h"
#include "main/app_context.h"
#include "main/tonvik_daw_state.h"

namespace tonvik {

using engine::FilterKind;

namespace {
constexpr const char* kDrums = "drums";
}

long long DawAudioController::toEngineMs(double seconds) { return std::llround(seconds * 1000.0); }

QString DawAudioController::originalExtension(const QString& fileName) {
  const int dot = fileName.lastIndexOf('.');
  return dot < 0 ? QStringLiteral("wav") : fileName.mid(dot + 1);
}

bool DawAudioController::isSafePathComponent(const QString& value) {
  return !value.contains('/') && !value.contains('\\') && value != QLatin1String("..");
}

bool DawAudioController::isValid(const std::optional<VoiceHandle>& h) const {
  return h && audioEngine().isValidVoiceHandle(*h);
}

std::optional<VoiceHandle> DawAudioController::openPausedVoice(EngineSource source, const QString& channel) {
  const ChannelState& cs = state_.getChannelState(channel);
  engine::PlayOptions options;
  options.paused = true;
  options.volume = cs.isMuted ? 0.0f : static_cast<float>(std::clamp(cs.volume, 0.0, 4.0));
  options.pan = static_cast<float>(cs.pan);
  auto handle = audioEngine().play(source, options);
  if (!handle.ok()) return std::nullopt;
  audioEngine().setPause(*handle, true);
  return *handle;
}

Result<void> DawAudioController::prepareStemFilters(EngineSource source) {
  engine::Engine& e = audioEngine();
  for (FilterKind kind : {FilterKind::Freeverb, FilterKind::Compressor, FilterKind::BiquadResonant,
                          FilterKind::WaveShaper}) {
    auto r = e.activateFilter(source, kind);
    if (!r.ok()) return Error{QString::fromStdString(r.error())};
  }
  e.setFilterParameter(source, FilterKind::Freeverb, engine::freeverb::Wet, 0.0f);
  e.setFilterParameter(source, FilterKind::Compressor, engine::compressor::Wet, 0.0f);
  e.setFilterParameter(source, FilterKind::BiquadResonant, engine::biquad::Wet, 0.0f);
  e.setFilterParameter(source, FilterKind::WaveShaper, engine::waveshaper::Amount, 0.0f);
  return {};
}

QCoro::Task<Result<QByteArray>> DawAudioController::fetchStemBytes(QString stem, QString baseUrl, QString taskId) {
  const QUrl url(baseUrl + QStringLiteral("/api/stem/") + taskId + QLatin1Char('/') + stem +
                 QStringLiteral("?format=ogg"));
  auto answer = co_await state_.api().http().get(url);
  if (!answer.ok()) co_return Error{answer.error()};
  if (!answer->isOk()) co_return Error{QStringLiteral("Stem fetch error %1").arg(answer->status)};
  co_return answer->body;
}

void DawAudioController::releaseStem(const QString& stem) {
  if (const VoiceHandle* h = state_.stemHandles.get(stem)) {
    if (audioEngine().isValidVoiceHandle(*h)) audioEngine().stop(*h);
    state_.stemHandles.remove(stem);
  }
  if (const EngineSource* src = state_.stemSources.get(stem)) {
    audioEngine().dispose(*src);
    state_.stemSources.remove(stem);
  }
}

QCoro::Task<Result<void>> DawAudioController::loadStemFromBuffer(QString stem, QString key, QString taskId) {
  state_.logToSupabase(QStringLiteral("Loading aligned/cached RAM buffer for track [%1]...").arg(key));
  releaseStem(stem);
  const QByteArray bytes = *state_.stemAudioBuffers.get(key);
  QFuture<Result<engine::SourceId>> load =
      loadSourceFromBytes(taskId + QLatin1Char('_') + stem + QStringLiteral("_aligned"), bytes);
  co_return co_await adoptStemSource(stem, std::move(load));
}

QCoro::Task<Result<void>> DawAudioController::loadStemFromDisk(QString stem, QString path) {
  releaseStem(stem);
  QFuture<Result<engine::SourceId>> load = loadSourceStream(path);
  co_return co_await adoptStemSource(stem, std::move(load));
}

QCoro::Task<Result<void>> DawAudioController::adoptStemSource(QString stem, QFuture<Result<engine::SourceId>> load) {
  QPointer<TonvikDAWState> guard(&state_);
  Result<engine::SourceId> loaded = co_await load;
  if (!guard) co_return Error{QStringLiteral("The workstation was closed.")};
  if (!loaded.ok()) co_return Error{loaded.error()};
  if (auto f = prepareStemFilters(*loaded); !f.ok())
    state_.logToSupabase(QStringLiteral("Warning: Could not pre-load filters: %1").arg(f.error()));
  state_.stemSources.insertOrAssign(stem, *loaded);
  if (auto h = openPausedVoice(*loaded, stem)) state_.stemHandles.insertOrAssign(stem, *h);
  applyStemPlugins(stem);
  co_return Result<void>{};
}

QCoro::Task<> DawAudioController::loadStemPlayerSource(QString stem, QString baseUrl, QString taskId) {
  if (state_.loadingStems.contains(stem)) co_return;
  QPointer<TonvikDAWState> guard(&state_);
  state_.update([&] { state_.loadingStems.insert(stem); });
  const bool wasPlaying = state_.isPlaying;
  if (wasPlaying) pauseAllPlayers();

  Result<void> outcome;
  const QString rendered = stem + QStringLiteral("_rendered");
  const bool useRendered = state_.stemAudioBuffers.contains(rendered) || state_.stemFilePaths.contains(rendered);
  const QString key = useRendered ? rendered : stem;
  if (useRendered)
    state_.logToSupabase(QStringLiteral("Loading non-destructive rendered audio for track [%1]...").arg(stem));

  if (state_.stemAudioBuffers.contains(key)) {
    outcome = co_await loadStemFromBuffer(stem, key, taskId);
  } else {
    const QString* cached = state_.stemFilePaths.get(key);
    QString path = cached ? *cached : QString();
    if (!path.isEmpty() && QFileInfo::exists(path)) {
      state_.logToSupabase(
          QStringLiteral("Cache verified. Streaming [%1] directly from storage path: %2").arg(stem, path));
    } else if (taskId.isEmpty()) {
      outcome = Error{QStringLiteral("Cannot fetch stem: no valid server Task ID or offline cache path available.")};
      path.clear();
    } else if (!isSafePathComponent(taskId) || !isSafePathComponent(stem)) {
      outcome = Error{QStringLiteral("Refusing a task id or stem key that is not a plain name.")};
      path.clear();
    } else {
      state_.logToSupabase(
          QStringLiteral("Local cache missing for track [%1]. Streaming from remote node deployment...").arg(stem));
      auto bytes = co_await fetchStemBytes(stem, baseUrl, taskId);
      if (!guard) co_return;
      if (!bytes.ok()) {
        outcome = Error{bytes.error()};
        path.clear();
      } else {
        path = QDir(documentsDirectory()).filePath(QStringLiteral("%1_%2.ogg").arg(taskId, stem));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes.value()) != bytes->size()) {
          outcome = Error{QStringLiteral("Could not write %1: %2").arg(path, file.errorString())};
          path.clear();
        } else {
          state_.stemFilePaths.insertOrAssign(stem, path);
        }
      }
    }
    if (!path.isEmpty()) outcome = co_await loadStemFromDisk(stem, path);
  }
  if (!guard) co_return;

  if (!outcome.ok()) {
    state_.logToSupabase(QStringLiteral("Audio Layer Processing Failure [Track: %1]: %2").arg(stem, outcome.error()),
                         QStringLiteral("ERROR"));
    state_.update([&] { state_.activeLayers.remove(stem); });
    state_.showSaveConfirmation(
        QStringLiteral("Warning: Audio for %1 could not be located on disk or downloaded. You may need to "
                       "re-generate this stem.")
            .arg(stem));
  }
  state_.update([&] { state_.loadingStems.remove(stem); });
  seekAllPlayers(state_.playheadPosition);
  if (wasPlaying) co_await playAllPlayers();
  else pauseAllPlayers();
}

std::optional<VoiceHandle> DawAudioController::revive(std::optional<VoiceHandle> handle,
                                                      std::optional<EngineSource> source, const QString& layer,
                                                      engine::CommandBatch& batch) {
  if (!source) return handle;
  const double* offset = state_.stemOffsets.get(layer);
  const double d = state_.playheadPosition - (offset ? *offset : 0.0);
  if (isValid(handle)) {
    batch.setPause(*handle, d < 0);
    return handle;
  }
  const ChannelState& cs = state_.getChannelState(layer);
  engine::PlayOptions options;
  options.paused = true;
  options.volume = cs.isMuted ? 0.0f : static_cast<float>(std::clamp(cs.volume, 0.0, 4.0));
  options.pan = static_cast<float>(cs.pan);
  auto created = audioEngine().play(*source, options);
  if (!created.ok()) return handle;
  if (d >= 0) {
    batch.seek(*created, static_cast<double>(toEngineMs(d)));
    batch.setPause(*created, false);
  } else {
    batch.seek(*created, 0.0);
  }
  return *created;
}

QCoro::Task<> DawAudioController::playAllPlayers() {
  const QString valid = !state_.originalMixHandle ? QStringLiteral("NULL")
                        : isValid(state_.originalMixHandle) ? QStringLiteral("true")
                                                            : QStringLiteral("false");
  state_.logToSupabase(QStringLiteral("DEBUG: MasterHandle valid? %1").arg(valid));
  state_.update([&] { state_.isPlaying = true; });

  // Every voice starts in the same audio block.
  engine::CommandBatch batch;
  state_.originalMixHandle =
      revive(state_.originalMixHandle, state_.originalMixSource, QStringLiteral("original"), batch);
  state_.synthHandle = revive(state_.synthHandle, state_.synthSource, QStringLiteral("synth"), batch);
  for (const auto& [stem, source] : state_.stemSources) {
    const VoiceHandle* h = state_.stemHandles.get(stem);
    auto revived = revive(h ? std::optional<VoiceHandle>(*h) : std::nullopt, source, stem, batch);
    if (revived) state_.stemHandles.insertOrAssign(stem, *revived);
  }
  audioEngine().submit(std::move(batch));
  for (const QString& stem : state_.stemSources.keys()) applyStemPlugins(stem);
  applyMasterPlugins();
  co_return;
}

void DawAudioController::pauseAllPlayers() {
  state_.update([&] { state_.isPlaying = false; });
  engine::CommandBatch batch;
  for (const auto& h : {state_.originalMixHandle, state_.synthHandle})
    if (isValid(h)) batch.setPause(*h, true);
  for (const auto& [stem, h] : state_.stemHandles)
    if (audioEngine().isValidVoiceHandle(h)) batch.setPause(h, true);
  if (!batch.empty()) audioEngine().submit(std::move(batch));
}

void DawAudioController::seekAllPlayers(double x) {
  engine::CommandBatch batch;
  for (const auto& h : {state_.originalMixHandle, state_.synthHandle})
    if (isValid(h)) batch.seek(*h, static_cast<double>(toEngineMs(x)));
  for (const auto& [stem, h] : state_.stemHandles) {
    if (!audioEngine().isValidVoiceHandle(h)) continue;
    const double* offset = state_.stemOffsets.get(stem);
    const double d = x - (offset ? *offset : 0.0);
    batch.seek(h, d < 0 ? 0.0 : static_cast<double>(toEngineMs(d)));
  }
  if (!batch.empty()) audioEngine().submit(std::move(batch));
}

void DawAudioController::updateStemVolume(const QString& stem) {
  const VoiceHandle* h = state_.stemHandles.get(stem);
  if (!h || !audioEngine().isValidVoiceHandle(*h)) return;
  const double v = stem == QLatin1String(kDrums) ? 0.0 : state_.getEffectiveVolume(stem);
  audioEngine().setVolume(*h, static_cast<float>(v));
}

void DawAudioController::refreshAllVolumes() {
  engine::Engine& e = audioEngine();
  const QString original = QStringLiteral("original");
  if (state_.originalMixBytes && !state_.getChannelState(original).isMuted) {
    state_.activeLayers.insert(original);
    if (isValid(state_.originalMixHandle)) {
      e.setVolume(*state_.originalMixHandle, static_cast<float>(state_.getEffectiveVolume(original)));
    } else {
      // Re-created without waiting; the voice takes the transport as it is
      // when the load completes.
      QPointer<TonvikDAWState> guard(&state_);
      const QString name = QStringLiteral("master_revived.") + originalExtension(state_.originalFileName);
      auto future = loadSourceFromBytes(name, *state_.originalMixBytes);
      auto revive = [](QPointer<TonvikDAWState> guard, QFuture<Result<engine::SourceId>> future) -> QCoro::Task<> {
        auto loaded = co_await future;
        if (!guard || !loaded.ok()) co_return;
        TonvikDAWState& s = *guard;
        const QString original = QStringLiteral("original");
        s.originalMixSource = *loaded;
        engine::PlayOptions options;
        options.paused = !s.isPlaying;
        options.volume = static_cast<float>(s.getEffectiveVolume(original));
        options.pan = static_cast<float>(s.getChannelState(original).pan);
        auto h = audioEngine().play(*loaded, options);
        if (!h.ok()) co_return;
        s.originalMixHandle = *h;
        audioEngine().seek(*h, std::trunc(s.playheadPosition * 1000.0));
      };
      launchDetached(revive(guard, future));
    }
  } else if (isValid(state_.originalMixHandle)) {
    e.setVolume(*state_.originalMixHandle, static_cast<float>(state_.getEffectiveVolume(original)));
  }
  if (isValid(state_.synthHandle))
    e.setVolume(*state_.synthHandle, static_cast<float>(state_.getEffectiveVolume(QStringLiteral("synth"))));
  for (const QString& stem : state_.stemHandles.keys()) updateStemVolume(stem);
  state_.notifyChanged();
}

void DawAudioController::applyStemPlugins(const QString& stem) { updateStemVolume(stem); }

void DawAudioController::applyMasterPlugins() {}

void DawAudioController::toggleMasterTransport() {
  if (state_.isPlaying) {
    pauseAllPlayers();
    return;
  }
  if (state_.playheadPosition < state_.trimStart ||
      (state_.trimEnd < state_.songDuration && state_.playheadPosition >= state_.trimEnd))
    state_.jumpToTimelinePosition(state_.trimStart);
  launchDetached(playAllPlayers());
}

QCoro::Task<> DawAudioController::togglePlaybackSource() {
  state_.update([&] { state_.activeLayers.insert(QStringLiteral("synth")); });
  if (state_.loadSynthSource) co_await state_.loadSynthSource();
}

}  // namespace tonvik
