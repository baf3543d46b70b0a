#pragma once
// The workstation's operations on the audio engine: loading stems and the
// original mix, the transport, seeking and the volumes every voice gets from
// the mixer. UI thread only; loads run on a worker while the flow awaits.
#include <QByteArray>
#include <QCoroTask>
#include <QFuture>
#include <QString>
#include <QStringList>
#include <optional>

#include "audio/engine_types.h"
#include "core/result.h"

namespace tonvik {

class TonvikDAWState;
struct ChannelState;

// The EQ slider's position 0..1 as a cut-off: 20 + 19980 x^3 Hz.
double sliderToFrequency(double slider);
// What the filters are given: the cut-off and the compressor ratio limited to
// what the engine's filters take, so that a fully open EQ is open (rather than
// keeping whatever frequency the filter had) and a ratio above 10 compresses
// at 10. The channel keeps the values as the user set them.
double eqFrequencyForFilterHz(const ChannelState& channel);
double compressorRatioForFilter(const ChannelState& channel);
// The names a slot can hold, in the selector's order.
const QStringList& pluginNames();

class DawAudioController {
 public:
  explicit DawAudioController(TonvikDAWState& state) : state_(state) {}
  DawAudioController(const DawAudioController&) = delete;
  DawAudioController& operator=(const DawAudioController&) = delete;

  // GET {base}/api/stem/{task}/{stem}?format=ogg → the audio bytes.
  QCoro::Task<Result<QByteArray>> fetchStemBytes(QString stem, QString baseUrl, QString taskId);

  // Loads a stem from its rendered or plain buffer, its cache file, or the
  // service, and opens its paused voice. A second call while one runs for the
  // same stem is ignored. Failures end in a notice, never in the caller.
  QCoro::Task<> loadStemPlayerSource(QString stem, QString baseUrl, QString taskId);

  // Plays the source with the voice created paused, with the channel's
  // voice options.
  std::optional<VoiceHandle> openPausedVoice(EngineSource source, const QString& channel);
  // What a channel's new voice starts with: its effective volume (mute, solo,
  // the drum bus, make-up gain; the drums voice itself silent) and its pan.
  engine::PlayOptions voiceOptions(const QString& channel, bool paused);
  // Stops every voice and disposes every source the project holds (stems,
  // original mix, synthesizer layer). The engine itself keeps running.
  void releaseAllSounds();
  // Stores a freshly loaded stem source with its filter chain, its paused
  // voice and its plug-ins applied.
  QCoro::Task<Result<void>> adoptStemSource(QString stem, QFuture<Result<engine::SourceId>> load);
  // Freeverb, compressor, biquad and wave shaper on the source, all inaudible.
  Result<void> prepareStemFilters(EngineSource source);

  QCoro::Task<> playAllPlayers();
  void pauseAllPlayers();
  void seekAllPlayers(double positionSec);
  void updateStemVolume(const QString& stem);
  void refreshAllVolumes();

  // The channel's plug-in slots onto the stem's source chain and, when the
  // stem has a voice, onto the voice, then its volume (the compressor's
  // make-up gain). A stem without a source is left alone; a failure is logged
  // and ends the update where it happened.
  void applyStemPlugins(const QString& stem);
  // The master channel's slots onto the engine's global filters (activated on
  // first use, afterwards only set dry) and the global volume.
  void applyMasterPlugins();

  void toggleMasterTransport();          // the play/pause button
  QCoro::Task<> togglePlaybackSource();  // the synth layer on

  // ---- The synthesizer layer
  // Renders the selected stem's notes with the session's synth settings over
  // the song and (re)builds the paused "synth" voice; the transport comes
  // back as it was. Nothing happens without notes.
  QCoro::Task<> loadSynthSource();
  QCoro::Task<> refreshSynthLayerIfActive();
  // A half-second note at `frequencyHz`, heard at once at volume 0.7: the
  // pitch feedback while notes are dragged.
  QCoro::Task<> playPreviewTone(double frequencyHz);

  // The original mix's extension for source names: after the last ".", or "wav".
  static QString originalExtension(const QString& fileName);
  // Task ids and stem keys from the service never become paths when they
  // could leave the documents folder.
  static bool isSafePathComponent(const QString& value);

 private:
  QCoro::Task<> reviveOriginalMix();
  bool isValid(const std::optional<VoiceHandle>& h) const;
  void releaseStem(const QString& stem);
  QCoro::Task<Result<void>> loadStemFromBuffer(QString stem, QString key, QString taskId);
  QCoro::Task<Result<void>> loadStemFromDisk(QString stem, QString path);
  std::optional<VoiceHandle> revive(std::optional<VoiceHandle> handle, std::optional<EngineSource> source,
                                    const QString& layer, engine::CommandBatch& batch);

  TonvikDAWState& state_;
};

}  // namespace tonvik
