/*
 * Keeps the engine's sources and voices in step with the workstation state: loads stems from
 * memory, disk or the service, moves them together through play, pause and seek, and applies
 * volumes and effects. A source is loaded audio and a voice one playback of it; both are kept in
 * state_, and a voice may end while its source stays, so the transport re-creates voices from
 * sources. Loading a stem has a fixed order: release the old one, load, prepare filters, open a
 * paused voice, apply the effects, then seek to the playhead. Loads suspend, so a QPointer shows
 * afterwards whether the state still exists.
 */
#include "daw/daw_audio_controller.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <algorithm>
#include <cmath>
#include <functional>

#include "audio/audio_engine.h"
#include <QtConcurrent>

#include "audio/vox_synth.h"
#include "core/async.h"
#include "core/files.h"
#include "core/units.h"
#include "core/app_context.h"
#include "main/tonvik_daw_state.h"

namespace tonvik {

using engine::FilterKind;

namespace {
constexpr const char* kDrums = "drums";
}

// Takes what follows the last dot, without the dot: "song.final.mp3" gives "mp3". A name with no
// dot is treated as wav.
QString DawAudioController::originalExtension(const QString& fileName) {
  const int dot = fileName.lastIndexOf('.');
  return dot < 0 ? QStringLiteral("wav") : fileName.mid(dot + 1);
}

// Task id and stem key become parts of a file name and of a URL path, where a separator would lead
// into another directory. Dots are refused only when the whole value is "..", so "a..b" passes.
bool DawAudioController::isSafePathComponent(const QString& value) {
  return !value.contains('/') && !value.contains('\\') && value != QLatin1String("..");
}

// A stored handle can outlive its voice, so having one is not enough: the engine must still know
// it.
bool DawAudioController::isValid(const std::optional<VoiceHandle>& h) const {
  return h && audioEngine().isValidVoiceHandle(*h);
}

// Gives a new voice the channel's current volume and pan, so changes made while no voice existed
// are heard as soon as one starts.
engine::PlayOptions DawAudioController::voiceOptions(const QString& channel, bool paused) {
  engine::PlayOptions options;
  options.paused = paused;
  // The drums voice stays silent: its pieces play on their own channels.
  options.volume = channel == QLatin1String(kDrums) ? 0.0f : static_cast<float>(state_.getEffectiveVolume(channel));
  options.pan = static_cast<float>(state_.getChannelState(channel).pan);
  return options;
}

// An empty result is not fatal to callers: they keep the source, and the next playAllPlayers tries
// again through revive.
std::optional<VoiceHandle> DawAudioController::openPausedVoice(EngineSource source, const QString& channel) {
  auto handle = audioEngine().play(source, voiceOptions(channel, true));
  if (!handle.ok()) return std::nullopt;
  audioEngine().setPause(*handle, true);
  return *handle;
}

// Activates all four filters before the stem has a voice and then turns them down to nothing, so
// it sounds dry until applyStemPlugins raises what its channel uses. That method sets reverb and
// compressor without activating them, so it depends on this step.
Result<void> DawAudioController::prepareStemFilters(EngineSource source) {
  engine::Engine& e = audioEngine();
  for (FilterKind kind :
       {FilterKind::Freeverb, FilterKind::Compressor, FilterKind::BiquadResonant, FilterKind::WaveShaper}) {
    auto r = e.activateFilter(source, kind);
    if (!r.ok()) return Error{QString::fromStdString(r.error())};
  }
  e.setFilterParameter(source, FilterKind::Freeverb, engine::freeverb::Wet, 0.0f);
  e.setFilterParameter(source, FilterKind::Compressor, engine::compressor::Wet, 0.0f);
  e.setFilterParameter(source, FilterKind::BiquadResonant, engine::biquad::Wet, 0.0f);
  e.setFilterParameter(source, FilterKind::WaveShaper, engine::waveshaper::Amount, 0.0f);
  return {};
}

// For task 42 and stem bass the path is /api/stem/42/bass?format=ogg. The caller checks both parts
// beforehand. A bad status becomes an error, so that the body of an error answer is never stored
// as audio.
QCoro::Task<Result<QByteArray>> DawAudioController::fetchStemBytes(QString stem, QString baseUrl, QString taskId) {
  const QUrl url(baseUrl + QStringLiteral("/api/stem/") + taskId + QLatin1Char('/') + stem +
                 QStringLiteral("?format=ogg"));
  auto answer = co_await state_.api().http().get(url);
  if (!answer.ok()) co_return Error{answer.error()};
  if (!answer->isOk()) co_return Error{QStringLiteral("Stem fetch error %1").arg(answer->status)};
  co_return answer->body;
}

// The voice is stopped before its source is disposed of. Both pointers refer to entries in the
// maps, so each is used before its entry is removed. A stem that was never loaded passes through
// without effect.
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

// The stem names the slot for source and voice, the key names the buffer to read. They differ for
// rendered audio: stem "vocals", key "vocals_rendered".
QCoro::Task<Result<void>> DawAudioController::loadStemFromBuffer(QString stem, QString key, QString taskId) {
  state_.logToSupabase(QStringLiteral("Loading aligned/cached RAM buffer for track [%1]...").arg(key));
  releaseStem(stem);
  // The buffer must exist, as get is dereferenced untested; loadStemPlayerSource checks for it
  // just before the call.
  const QByteArray bytes = *state_.stemAudioBuffers.get(key);
  QFuture<Result<engine::SourceId>> load =
      loadSourceFromBytes(taskId + QLatin1Char('_') + stem + QStringLiteral("_aligned"), bytes);
  co_return co_await adoptStemSource(stem, std::move(load));
}

QCoro::Task<Result<void>> DawAudioController::loadStemFromDisk(QString stem, QString path) {
  // The old audio goes before the new is loaded, so after a failed load the stem is silent instead
  // of playing outdated sound.
  releaseStem(stem);
  QFuture<Result<engine::SourceId>> load = loadSourceStream(path);
  co_return co_await adoptStemSource(stem, std::move(load));
}

// The common end of both load paths. Filters are prepared before the voice is opened, and
// applyStemPlugins runs last because it looks up source and voice in state_. A filter that cannot
// be prepared is only logged; the stem is still adopted.
QCoro::Task<Result<void>> DawAudioController::adoptStemSource(QString stem, QFuture<Result<engine::SourceId>> load) {
  QPointer<TonvikDAWState> guard(&state_);
  Result<engine::SourceId> loaded = co_await load;
  if (!guard) co_return Error{QStringLiteral("The workstation was closed.")};
  if (!loaded.ok()) co_return Error{loaded.error()};
  if (auto f = prepareStemFilters(*loaded); !f.ok())
    state_.logToSupabase(QStringLiteral("Warning: Could not pre-load filters: %1").arg(f.error()));
  state_.update([&] {
    state_.stemSources.insertOrAssign(stem, *loaded);
    if (auto h = openPausedVoice(*loaded, stem)) state_.stemHandles.insertOrAssign(stem, *h);
  });
  applyStemPlugins(stem);
  co_return Result<void>{};
}

// Looks for audio in a fixed order: buffer in memory, file on disk, download, with a rendered
// version taking the place of the plain stem. A second call for a stem that is still loading
// returns at once and does not wait for the first.
QCoro::Task<> DawAudioController::loadStemPlayerSource(QString stem, QString baseUrl, QString taskId) {
  if (state_.loadingStems.contains(stem)) co_return;
  QPointer<TonvikDAWState> guard(&state_);
  state_.update([&] { state_.loadingStems.insert(stem); });
  // Remembered here because pauseAllPlayers clears isPlaying, and the end of the method must know
  // whether to resume.
  const bool wasPlaying = state_.isPlaying;
  if (wasPlaying) pauseAllPlayers();

  Result<void> outcome;
  const QString rendered = stem + QStringLiteral("_rendered");
  // One rendered entry, in memory or as a path, is enough to switch the key: with "bass_rendered"
  // present, plain "bass" is not looked up.
  const bool useRendered = state_.stemAudioBuffers.contains(rendered) || state_.stemFilePaths.contains(rendered);
  const QString key = useRendered ? rendered : stem;
  if (useRendered)
    state_.logToSupabase(QStringLiteral("Loading non-destructive rendered audio for track [%1]...").arg(stem));

  if (state_.stemAudioBuffers.contains(key)) {
    outcome = co_await loadStemFromBuffer(stem, key, taskId);
  } else {
    const QString* cached = state_.stemFilePaths.get(key);
    // The path doubles as the verdict: if it is non-empty after the branches, it gets streamed. A
    // cached path may name a file that has vanished, so each failing branch clears it; otherwise
    // the load would try that file and overwrite the recorded error.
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
      // The plain stem is fetched even if a rendered file was wanted and has vanished, and its
      // path is stored under the stem's own key.
      auto bytes = co_await fetchStemBytes(stem, baseUrl, taskId);
      if (!guard) co_return;
      if (!bytes.ok()) {
        outcome = Error{bytes.error()};
        path.clear();
      } else {
        // Task 42 and bass give 42_bass.ogg in the documents directory. With the path recorded,
        // the next load of this stem finds the file and needs no download.
        path = QDir(documentsDirectory()).filePath(QStringLiteral("%1_%2.ogg").arg(taskId, stem));
        if (auto written = writeFileAtomically(path, bytes.value()); !written.ok()) {
          outcome = Error{written.error()};
          path.clear();
        } else {
          state_.update([&] { state_.stemFilePaths.insertOrAssign(stem, path); });
        }
      }
    }
    if (!path.isEmpty()) outcome = co_await loadStemFromDisk(stem, path);
  }
  if (!guard) co_return;

  // A failure does not return early: the stem must still leave loadingStems, or every later
  // attempt to load it would end at the first line, and a paused transport must be resumed.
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
  // The new voice was opened at its beginning, so all voices are moved to the playhead before
  // playback resumes; otherwise this stem would run behind the others.
  seekAllPlayers(state_.playheadPosition);
  if (wasPlaying)
    co_await playAllPlayers();
  else
    pauseAllPlayers();
}

// Gives a layer a voice fit for playing and queues its start. A valid voice only has its pause
// set, as seekAllPlayers has already placed it; a missing or ended one is created again from the
// source. Without a source, or if the engine refuses, the handle comes back unchanged.
std::optional<VoiceHandle> DawAudioController::revive(std::optional<VoiceHandle> handle,
                                                      std::optional<EngineSource> source, const QString& layer,
                                                      engine::CommandBatch& batch) {
  if (!source) return handle;
  const double* offset = state_.stemOffsets.get(layer);
  // Position within the layer. With the playhead at 10 s, an offset of 4 gives 6, so a new voice
  // is sought to 6000 ms and released; an offset of 12 gives -2, so the layer has not begun and
  // its voice stays paused.
  const double d = state_.playheadPosition - (offset ? *offset : 0.0);
  if (isValid(handle)) {
    batch.setPause(*handle, d < 0);
    return handle;
  }
  // Created paused, so that nothing is heard from the start of the audio before the queued seek
  // takes effect.
  auto created = audioEngine().play(*source, voiceOptions(layer, true));
  if (!created.ok()) return handle;
  if (d >= 0) {
    batch.seek(*created, static_cast<double>(secondsToMsRounded(d)));
    batch.setPause(*created, false);
  } else {
    batch.seek(*created, 0.0);
  }
  return *created;
}

// Each source gets a usable voice through revive, including those whose voice ended since the last
// play. Their seeks and starts are only collected at first and take effect with the single submit.
QCoro::Task<> DawAudioController::playAllPlayers() {
  const QString valid = !state_.originalMixHandle           ? QStringLiteral("NULL")
                        : isValid(state_.originalMixHandle) ? QStringLiteral("true")
                                                            : QStringLiteral("false");
  state_.logToSupabase(QStringLiteral("Master handle valid? %1").arg(valid), QStringLiteral("DEBUG"));
  state_.update([&] { state_.isPlaying = true; });

  // Every voice starts in the same audio block.
  engine::CommandBatch batch;
  state_.originalMixHandle =
      revive(state_.originalMixHandle, state_.originalMixSource, QStringLiteral("original"), batch);
  state_.synthHandle = revive(state_.synthHandle, state_.synthSource, QStringLiteral("synth"), batch);
  // The loop runs over the sources and writes only to stemHandles, so the map being iterated does
  // not change.
  for (const auto& [stem, source] : state_.stemSources) {
    const VoiceHandle* h = state_.stemHandles.get(stem);
    auto revived = revive(h ? std::optional<VoiceHandle>(*h) : std::nullopt, source, stem, batch);
    if (revived) state_.stemHandles.insertOrAssign(stem, *revived);
  }
  audioEngine().submit(std::move(batch));
  // Re-created voices have new handles that have not received the channels' effect settings, so
  // each chain is sent again. The master chain is global and needs one call.
  for (const QString& stem : state_.stemSources.keys()) applyStemPlugins(stem);
  applyMasterPlugins();
  co_return;
}

// Pauses voices instead of stopping them, so they keep their position and the next play only has
// to lift the pause. Calling it when nothing plays is harmless; the loaders do so to settle a
// freshly opened voice.
void DawAudioController::pauseAllPlayers() {
  // The meters follow playback only while it runs; stopped, nothing is heard.
  state_.update([&] {
    state_.isPlaying = false;
    state_.silenceMeters();
  });
  engine::CommandBatch batch;
  for (const auto& h : {state_.originalMixHandle, state_.synthHandle})
    if (isValid(h)) batch.setPause(*h, true);
  // Voices that have ended are skipped. Their handles stay in the map and are replaced by revive
  // on the next play.
  for (const auto& [stem, h] : state_.stemHandles)
    if (audioEngine().isValidVoiceHandle(h)) batch.setPause(h, true);
  if (!batch.empty()) audioEngine().submit(std::move(batch));
}

// The original mix and the synth take the position as given, while stems are shifted by their own
// offsets. Handles without a live voice are skipped; revive computes their position when they are
// created again.
void DawAudioController::seekAllPlayers(double positionSec) {
  engine::CommandBatch batch;
  for (const auto& h : {state_.originalMixHandle, state_.synthHandle})
    if (isValid(h)) batch.seek(*h, static_cast<double>(secondsToMsRounded(positionSec)));
  for (const auto& [stem, h] : state_.stemHandles) {
    if (!audioEngine().isValidVoiceHandle(h)) continue;
    const double* offset = state_.stemOffsets.get(stem);
    const double d = positionSec - (offset ? *offset : 0.0);
    // For a stem with an offset of 12 s, seeking to 15 s means 3000 ms into its audio, while 10 s
    // lies before its start and is held at 0.
    batch.seek(h, d < 0 ? 0.0 : static_cast<double>(secondsToMsRounded(d)));
  }
  if (!batch.empty()) audioEngine().submit(std::move(batch));
}

// Repeats the drums rule of voiceOptions, without which moving the fader would make the silent
// drums voice audible. With no live voice there is nothing to do, since voiceOptions reads the
// volume when one starts.
void DawAudioController::updateStemVolume(const QString& stem) {
  const VoiceHandle* h = state_.stemHandles.get(stem);
  if (!h || !audioEngine().isValidVoiceHandle(*h)) return;
  const double v = stem == QLatin1String(kDrums) ? 0.0 : state_.getEffectiveVolume(stem);
  audioEngine().setVolume(*h, static_cast<float>(v));
}

void DawAudioController::refreshAllVolumes() {
  engine::Engine& e = audioEngine();
  const QString original = QStringLiteral("original");
  // An unmuted original is put back among the active layers and gets its voice re-created from the
  // kept bytes if it has none. A muted one only has its volume updated, and no load is started for
  // it.
  if (state_.originalMixBytes && !state_.getChannelState(original).isMuted) {
    state_.activeLayers.insert(original);
    if (isValid(state_.originalMixHandle)) {
      e.setVolume(*state_.originalMixHandle, static_cast<float>(state_.getEffectiveVolume(original)));
    } else if (!state_.loadingStems.contains(original)) {
      launchDetached(reviveOriginalMix());
    }
  } else if (isValid(state_.originalMixHandle)) {
    e.setVolume(*state_.originalMixHandle, static_cast<float>(state_.getEffectiveVolume(original)));
  }
  if (isValid(state_.synthHandle))
    e.setVolume(*state_.synthHandle, static_cast<float>(state_.getEffectiveVolume(QStringLiteral("synth"))));
  for (const QString& stem : state_.stemHandles.keys()) updateStemVolume(stem);
  // activeLayers was changed above without update, so listeners are told here, once for the whole
  // refresh.
  state_.notifyChanged();
}

QCoro::Task<> DawAudioController::reviveOriginalMix() {
  // Not awaited by the fader that asked for it; the voice takes the transport
  // as it is when the load completes. One at a time, like the stem loads: a
  // second voice started meanwhile could never be paused again.
  const QString original = QStringLiteral("original");
  QPointer<TonvikDAWState> guard(&state_);
  state_.update([&] { state_.loadingStems.insert(original); });
  // The bytes under this name may belong to the previous song.
  const QString name = QStringLiteral("master_revived.") + originalExtension(state_.originalFileName);
  // originalMixBytes is dereferenced untested: refreshAllVolumes, which starts this coroutine, has
  // checked it.
  const Result<engine::SourceId> loaded =
      co_await loadSourceFromBytes(name, *state_.originalMixBytes, engine::LoadMode::Replace);
  if (!guard) co_return;
  // Cleared before the result is examined, so that after a failed load the next volume refresh may
  // try again.
  state_.update([&] { state_.loadingStems.remove(original); });
  if (!loaded.ok()) {
    state_.logToSupabase(QStringLiteral("Original mix could not be re-created: %1").arg(loaded.error()));
    co_return;
  }
  auto h = audioEngine().play(*loaded, voiceOptions(original, !state_.isPlaying));
  // The source is kept even when no voice could be opened, because revive needs it to try again on
  // the next play.
  state_.update([&] {
    state_.originalMixSource = *loaded;
    if (h.ok()) state_.originalMixHandle = *h;
  });
  if (h.ok()) audioEngine().seek(*h, secondsToMsTruncated(state_.playheadPosition));
}

// Voices are stopped first, then sources disposed of, then the stored handles dropped so that
// nothing refers to freed audio. Buffers and file paths are not touched here; a caller that
// changes songs clears them itself, as loadFileAndAnalyze does.
void DawAudioController::releaseAllSounds() {
  engine::Engine& e = audioEngine();
  for (const auto& [stem, h] : state_.stemHandles)
    if (e.isValidVoiceHandle(h)) e.stop(h);
  for (const auto& [stem, source] : state_.stemSources) e.dispose(source);
  // Pointers to the optionals let both members share one loop: *h asks whether a handle is stored,
  // **h is the handle itself.
  for (auto* h : {&state_.originalMixHandle, &state_.synthHandle})
    if (*h && e.isValidVoiceHandle(**h)) e.stop(**h);
  for (auto* source : {&state_.originalMixSource, &state_.synthSource})
    if (*source) e.dispose(**source);
  state_.stemHandles.clear();
  state_.stemSources.clear();
  state_.originalMixHandle.reset();
  state_.originalMixSource.reset();
  state_.synthHandle.reset();
  state_.synthSource.reset();
}

// The cube gives the low frequencies most of the slider's travel: 0 gives 20 Hz, 0.5 gives 20 +
// 19980 * 0.125 = 2517.5 Hz, and 1 gives 20000 Hz.
double sliderToFrequency(double slider) { return 20.0 + 19980.0 * slider * slider * slider; }

namespace {
template <typename Param>
double limitedTo(FilterKind kind, Param param, double value) {
  // The limits come from the engine, not from constants here. Where it names no range for a
  // parameter, the value passes unchanged.
  const auto range = engine::filterParamRange(kind, param);
  return range ? std::clamp(value, static_cast<double>(range->min), static_cast<double>(range->max)) : value;
}
}  // namespace

// At full slider the curve asks for 20000 Hz; if the engine's upper limit is lower, the filter
// gets that limit. This is the value actually sent to it, which may differ from sliderToFrequency.
double eqFrequencyForFilterHz(const ChannelState& channel) {
  return limitedTo(FilterKind::BiquadResonant, engine::biquad::Frequency, sliderToFrequency(channel.eqCutoff));
}

double compressorRatioForFilter(const ChannelState& channel) {
  return limitedTo(FilterKind::Compressor, engine::compressor::Ratio, channel.compressorRatio);
}

// The list is built once and lives until the program ends, so the reference stays valid. Its names
// after "None" are the ones the apply steps pass to hasPlugin: a changed spelling must be changed
// there too.
const QStringList& pluginNames() {
  static const QStringList names = {QStringLiteral("None"), QStringLiteral("Compressor"), QStringLiteral("EQ"),
                                    QStringLiteral("Reverb"), QStringLiteral("Overdrive")};
  return names;
}

namespace {
// One chain's filters as the apply steps see them: a source's (with its
// voice) or the engine's global one.
using SetParam = std::function<Result<void>(FilterKind, int, double)>;
using Activate = std::function<Result<void>(FilterKind)>;

// Sends the values in the order given and stops at the first failure; those already sent stay in
// force.
Result<void> setAll(const SetParam& set, FilterKind kind, std::initializer_list<std::pair<int, double>> values) {
  for (const auto& [param, value] : values)
    if (auto r = set(kind, param, value); !r) return r;
  return {};
}

// A resonant low-pass at the slider's frequency, or the filter dry.
Result<void> applyEq(const ChannelState& c, const SetParam& set, const Activate& activate) {
  // Without the plugin only the wet share goes to zero. Cutoff and resonance are not sent, as they
  // have no audible part in a dry signal.
  if (!c.hasPlugin(QStringLiteral("EQ"))) return set(FilterKind::BiquadResonant, engine::biquad::Wet, 0.0);
  if (auto r = activate(FilterKind::BiquadResonant); !r) return r;
  return setAll(set, FilterKind::BiquadResonant,
                {{engine::biquad::Wet, 1.0},
                 {engine::biquad::Type, engine::biquad::LowPass},
                 {engine::biquad::Resonance, 3.0},
                 {engine::biquad::Frequency, eqFrequencyForFilterHz(c)}});
}

// Expects the compressor to be active already: for stems prepareStemFilters sees to it, for the
// master the caller activates it just before.
Result<void> setCompressor(const ChannelState& c, const SetParam& set) {
  return setAll(set, FilterKind::Compressor,
                {{engine::compressor::Wet, 1.0},
                 {engine::compressor::ThresholdDb, c.compressorThreshold},
                 {engine::compressor::Ratio, compressorRatioForFilter(c)}});
}
}  // namespace

// Brings one stem's whole chain in line with its channel: reverb, EQ, overdrive, compressor. It
// sends the full state, not a difference, so it can be repeated at will, as each play does. The
// first failing step ends the run with a log entry and without the volume update; a stem with no
// source is passed over.
void DawAudioController::applyStemPlugins(const QString& stem) {
  const EngineSource* found = state_.stemSources.get(stem);
  if (!found) return;
  // Source, voice and channel state are copied, so the steps below work on one fixed set of values
  // and hold no pointers into the maps of state_.
  const EngineSource src = *found;
  const VoiceHandle* foundVoice = state_.stemHandles.get(stem);
  const std::optional<VoiceHandle> h = foundVoice ? std::optional<VoiceHandle>(*foundVoice) : std::nullopt;
  engine::Engine& e = audioEngine();
  const ChannelState c = state_.getChannelState(stem);

  // The source's value reaches voices started later; the voice's, the one
  // that plays now. A voice that ended meanwhile takes nothing and that is
  // no failure; a source that is gone is.
  const SetParam set = [&](FilterKind kind, int param, double value) -> Result<void> {
    if (e.setFilterParameter(src, kind, param, static_cast<float>(value)) == engine::ParamStatus::NoSuchTarget)
      return Error{QStringLiteral("the stem's source is no longer in the engine")};
    if (h) e.setVoiceFilterParameter(*h, kind, param, static_cast<float>(value));
    return {};
  };
  // An active filter is left alone, which allows a call on each play without activating it a
  // second time.
  const Activate activate = [&](FilterKind kind) -> Result<void> {
    if (e.isFilterActive(src, kind)) return {};
    auto r = e.activateFilter(src, kind);
    if (!r.ok()) return Error{QString::fromStdString(r.error())};
    return {};
  };
  auto steps = [&]() -> Result<void> {
    if (c.hasPlugin(QStringLiteral("Reverb"))) {
      // A reverb whose mix was never moved is heard half wet.
      if (auto r = set(FilterKind::Freeverb, engine::freeverb::Wet, c.reverbMix > 0 ? c.reverbMix : 0.5); !r) return r;
      if (auto r = set(FilterKind::Freeverb, engine::freeverb::RoomSize, c.reverbRoomSize); !r) return r;
    } else if (auto r = set(FilterKind::Freeverb, engine::freeverb::Wet, 0.0); !r) {
      return r;
    }

    if (auto r = applyEq(c, set, activate); !r) return r;

    if (c.hasPlugin(QStringLiteral("Overdrive"))) {
      if (auto r = activate(FilterKind::WaveShaper); !r) return r;
      if (auto r = set(FilterKind::WaveShaper, engine::waveshaper::Amount, c.overdriveAmount); !r) return r;
    } else if (e.isFilterActive(src, FilterKind::WaveShaper)) {
      // It leaves the chain; choosing it again brings it back.
      if (auto r = e.deactivateFilter(src, FilterKind::WaveShaper); !r.ok())
        return Error{QString::fromStdString(r.error())};
    }

    if (c.hasPlugin(QStringLiteral("Compressor"))) {
      // Threshold and ratio go to the source as well, so that a voice the
      // transport re-creates compresses the same way.
      if (auto r = setCompressor(c, set); !r) return r;
    } else if (auto r = set(FilterKind::Compressor, engine::compressor::Wet, 0.0); !r) {
      return r;
    }
    return {};
  };
  if (auto r = steps(); !r) {
    state_.logToSupabase(QStringLiteral("Stem DSP update failed for %1: %2").arg(stem, r.error()),
                         QStringLiteral("ERROR"));
    return;
  }
  if (h) updateStemVolume(stem);
}

// The same scheme on the engine's global filters, but without overdrive. Nothing prepares these
// filters in advance, so reverb and compressor are activated here when chosen. The master has no
// voice of its own; its fader and mute act through the global volume.
void DawAudioController::applyMasterPlugins() {
  engine::Engine& e = audioEngine();
  const ChannelState c = state_.getChannelState(QStringLiteral("master"));
  const Activate activate = [&](FilterKind kind) -> Result<void> {
    if (e.isGlobalFilterActive(kind)) return {};
    auto r = e.activateGlobalFilter(kind);
    if (!r.ok()) return Error{QString::fromStdString(r.error())};
    return {};
  };
  const SetParam set = [&](FilterKind kind, int param, double value) -> Result<void> {
    if (e.setGlobalFilterParameter(kind, param, static_cast<float>(value)) == engine::ParamStatus::NoSuchTarget)
      return Error{QStringLiteral("the audio engine is not running")};
    return {};
  };
  auto steps = [&]() -> Result<void> {
    if (c.hasPlugin(QStringLiteral("Reverb"))) {
      if (auto r = activate(FilterKind::Freeverb); !r) return r;
      // The master's mix is used as set: no reverb until its slider moves.
      if (auto r = set(FilterKind::Freeverb, engine::freeverb::Wet, c.reverbMix); !r) return r;
      if (auto r = set(FilterKind::Freeverb, engine::freeverb::RoomSize, c.reverbRoomSize); !r) return r;
    } else if (auto r = set(FilterKind::Freeverb, engine::freeverb::Wet, 0.0); !r) {
      return r;
    }

    if (auto r = applyEq(c, set, activate); !r) return r;

    if (c.hasPlugin(QStringLiteral("Compressor"))) {
      if (auto r = activate(FilterKind::Compressor); !r) return r;
      if (auto r = setCompressor(c, set); !r) return r;
      // Make-up gain counts only while the compressor is on, and the product is held between 0 and
      // 4: volume 0.8 with gain 1.5 gives 1.2, volume 1 with gain 6 gives 4. Mute overrides both.
      e.setGlobalVolume(c.isMuted ? 0.0f : static_cast<float>(std::clamp(c.volume * c.makeUpGain(), 0.0, 4.0)));
    } else {
      if (auto r = set(FilterKind::Compressor, engine::compressor::Wet, 0.0); !r) return r;
      e.setGlobalVolume(c.isMuted ? 0.0f : static_cast<float>(c.volume));
    }
    return {};
  };
  if (auto r = steps(); !r)
    state_.logToSupabase(QStringLiteral("Master DSP update failed: %1").arg(r.error()), QStringLiteral("ERROR"));
}

void DawAudioController::toggleMasterTransport() {
  if (state_.isPlaying) {
    pauseAllPlayers();
    return;
  }
  // In a song of 180 s trimmed to 10-170 s, a playhead at 5 or 172 jumps to 10 before playing.
  // With trimEnd at the full 180 s the end test is off, and the playhead stays where it is.
  if (state_.playheadPosition < state_.trimStart ||
      (state_.trimEnd < state_.songDuration && state_.playheadPosition >= state_.trimEnd))
    state_.jumpToTimelinePosition(state_.trimStart);
  launchDetached(playAllPlayers());
}

// The layer is switched on before the synth is loaded; if the load fails, loadSynthSource switches
// it off again.
QCoro::Task<> DawAudioController::togglePlaybackSource() {
  state_.update([&] { state_.activeLayers.insert(QStringLiteral("synth")); });
  co_await loadSynthSource();
}

namespace {

// Rendering a whole song takes a noticeable fraction of a second; it runs on
// a worker so the interface keeps drawing the busy state.
QFuture<QByteArray> renderOffThread(Json notes, SynthSettings settings, double durationSec) {
  // The notes are moved and the settings copied into the task, so the worker never reads state_,
  // which may change or disappear while it renders.
  return QtConcurrent::run([notes = std::move(notes), settings, durationSec] {
    return renderNotesToWavBytes(notes, settings, durationSec);
  });
}

}  // namespace

// Renders the notes to audio and swaps it in as the synth's source, pausing the transport
// meanwhile and then restoring it at the playhead. Without notes it returns before changing
// anything, so an earlier rendering stays loaded.
QCoro::Task<> DawAudioController::loadSynthSource() {
  if (state_.rawNotes().empty()) co_return;
  QPointer<TonvikDAWState> guard(&state_);
  const QString synth = QStringLiteral("synth");
  state_.update([&] {
    state_.isRenderingSynth = true;
    state_.synthStatusMessage = QStringLiteral("Synthesizing note data...");
  });
  const bool wasPlaying = state_.isPlaying;
  if (wasPlaying) pauseAllPlayers();

  const QByteArray wav = co_await renderOffThread(state_.rawNotes(), state_.synthSettings, state_.songDuration);
  if (!guard) co_return;
  // The old voice is stopped and its handle dropped before the load, because the replacement takes
  // away the source it was playing from.
  if (isValid(state_.synthHandle)) audioEngine().stop(*state_.synthHandle);
  state_.synthHandle.reset();
  // The same name every time: the new rendering replaces the old one.
  const Result<engine::SourceId> loaded =
      co_await loadSourceFromBytes(QStringLiteral("synth_layer"), wav, engine::LoadMode::Replace);
  if (!guard) co_return;
  if (loaded.ok()) {
    state_.update([&] {
      state_.synthSource = *loaded;
      state_.synthHandle = openPausedVoice(*loaded, synth);
    });
  } else {
    // With the source gone, revive passes the synth over on the next play instead of trying to
    // start audio that could not be loaded.
    state_.synthSource.reset();
    state_.logToSupabase(QStringLiteral("Synth layer load failed: %1").arg(loaded.error()));
    state_.update([&] { state_.activeLayers.remove(synth); });
  }
  state_.update([&] {
    state_.isRenderingSynth = false;
    state_.synthStatusMessage.clear();
  });
  seekAllPlayers(state_.playheadPosition);
  if (wasPlaying)
    co_await playAllPlayers();
  else
    pauseAllPlayers();
}

// With the layer off nothing is rendered; togglePlaybackSource renders from the current notes when
// it is switched on.
QCoro::Task<> DawAudioController::refreshSynthLayerIfActive() {
  if (state_.activeLayers.contains(QStringLiteral("synth"))) co_await loadSynthSource();
}

QCoro::Task<> DawAudioController::playPreviewTone(double frequencyHz) {
  QPointer<TonvikDAWState> guard(&state_);
  // Written as a negation so that NaN is caught too: every comparison with NaN is false, and
  // "frequencyHz <= 0" would let it through.
  if (!(frequencyHz > 0)) {
    state_.logToSupabase(QStringLiteral("Preview error: no pitch at %1 Hz").arg(frequencyHz));
    co_return;
  }
  // One neutral note, with no shift and all scales at 1, so the tone has exactly the asked pitch:
  // 440 Hz becomes MIDI note 69.
  const Json note = {{"start_time", 0.0},  {"end_time", 0.5},   {"actual_midi", hzToMidi(frequencyHz)},
                     {"cents_shift", 0},   {"volume", 1.0},     {"isMuted", false},
                     {"isDeleted", false}, {"time_ratio", 1.0}, {"vibrato_scale", 1.0},
                     {"drift_scale", 1.0}, {"amplitude", 1.0}};
  // Over half a second only: the release tail is cut with it.
  const QByteArray wav = renderNotesToWavBytes(Json::array({note}), state_.synthSettings, 0.5);
  // The fixed name with Replace means that each preview takes the place of the last, so clicking
  // through many notes does not pile up sources.
  const Result<engine::SourceId> loaded =
      co_await loadSourceFromBytes(QStringLiteral("preview"), wav, engine::LoadMode::Replace);
  if (!guard) co_return;
  if (!loaded.ok()) {
    state_.logToSupabase(QStringLiteral("Preview error: %1").arg(loaded.error()));
    co_return;
  }
  engine::PlayOptions options;
  // A fixed level, independent of any channel's fader. The handle is not stored in state_, so
  // pause and seek do not reach the tone and it simply plays out.
  options.volume = 0.7f;
  if (auto played = audioEngine().play(*loaded, options); !played.ok())
    state_.logToSupabase(QStringLiteral("Preview error: %1").arg(QString::fromStdString(played.error())));
}

}  // namespace tonvik
