// Plug-ins backed by Qt Multimedia (audio player, video) and the audio engine (microphone).
#include <QAudioOutput>
#include <QMediaPlayer>
#include <QVideoWidget>
#include <QPointer>

#include "platform_plugins.h"
#include "tonvik/engine/MicrophoneCapture.h"

namespace runner {

using namespace tonvik::platform;

struct AudioPlayerPlugin::Impl {
  // A private struct keeps the Qt Multimedia types out of platform_plugins.h, which only
  // forward-declares Impl.
  QMediaPlayer player;
  QAudioOutput output;
};

AudioPlayerPlugin::AudioPlayerPlugin() = default;
// Defined here and not in the header because unique_ptr needs the complete Impl to delete it.
AudioPlayerPlugin::~AudioPlayerPlugin() = default;

void AudioPlayerPlugin::play(const QUrl& source) {
  // Created on first use: nothing of the App plays through it, and Qt
  // Multimedia's back end is slow to start.
  if (!impl_) {
    impl_ = std::make_unique<Impl>();
    impl_->player.setAudioOutput(&impl_->output);
  }
  // The one player is reused, so a second play() replaces whatever was playing instead of mixing
  // with it.
  impl_->player.setSource(source);
  impl_->player.play();
}

void AudioPlayerPlugin::stop() {
  // Before the first play() there is no Impl, so stopping then does nothing and does not start the
  // back end.
  if (impl_) impl_->player.stop();
}

namespace {

class QtVideoView : public VideoView {
 public:
  QtVideoView(const QUrl& source, QWidget* parent) : widget_(new QVideoWidget(parent)) {
    player_.setVideoOutput(widget_);
    player_.setSource(source);
    widget_->setAspectRatioMode(Qt::KeepAspectRatio);
  }
  QWidget* widget() override { return widget_; }
  // setLoops counts total passes, so 1 plays the clip once and ends, while Infinite repeats until
  // paused or replaced.
  void setLooping(bool looping) override { player_.setLoops(looping ? QMediaPlayer::Infinite : 1); }
  void play() override { player_.play(); }
  void pause() override { player_.pause(); }

 private:
  QMediaPlayer player_;
  // A raw pointer: when a parent is given, Qt's parent-child tree deletes the widget.
  QVideoWidget* widget_;
};

}  // namespace

std::unique_ptr<VideoView> VideoPlaybackPlugin::createView(const QUrl& source, QWidget* parent, QString* error) {
  // A throwaway player asks Qt whether a back end exists before any widget is made, so a failure
  // leaves nothing behind in `parent`. `error` may be null and is written only on failure.
  QMediaPlayer probe;
  if (!probe.isAvailable()) {
    if (error) *error = QStringLiteral("video playback is not available on this system");
    return nullptr;
  }
  return std::make_unique<QtVideoView>(source, parent);
}

MicrophonePlugin::MicrophonePlugin() : capture_(std::make_unique<tonvik::engine::MicrophoneCapture>()) {}

// Ends the capture and clears the callback while the members are still alive.
MicrophonePlugin::~MicrophonePlugin() { stop(); }

std::optional<RecordFailure> MicrophonePlugin::start(RecordConfig config,
                                                     std::function<void(const QByteArray&)> onChunk) {
  // Ending any earlier recording first makes a restart legal and clears the old callback before
  // the new one is stored.
  stop();
  onChunk_ = std::move(onChunk);
  // Chunks arrive on the capture thread; the UI thread gets copies. The guard
  // drops those still queued when capture stops or the plug-in goes.
  QPointer<MicrophonePlugin> self(this);
  // Each recording has its own number. On a fresh object stop() moves generation_ from 0 to 1 and
  // this line to 2, so chunks carry 2; the next stop() makes it 3, and a chunk still queued with 2
  // is dropped.
  const auto generation = ++generation_;
  tonvik::engine::CaptureConfig capture;
  capture.sampleRate = config.sampleRate;
  auto result = capture_->start(
      [self, generation](std::span<const std::uint8_t> pcm) {
        // This QByteArray constructor makes a deep copy, so the chunk no longer depends on the
        // capture buffer when the queued call runs later.
        QByteArray chunk(reinterpret_cast<const char*>(pcm.data()), static_cast<qsizetype>(pcm.size()));
        QMetaObject::invokeMethod(
            self.data(),
            [self, generation, chunk] {
              if (self && self->generation_ == generation && self->onChunk_) self->onChunk_(chunk);
            },
            Qt::QueuedConnection);
      },
      capture);
  if (!result.ok()) {
    // No chunk will come, so the callback and whatever it captured are released at once.
    onChunk_ = nullptr;
    const bool none = result.error() == tonvik::engine::kNoCaptureDevice;
    return RecordFailure{none ? RecordFailure::Kind::noDevice : RecordFailure::Kind::cannotOpen,
                         QString::fromStdString(result.error())};
  }
  return std::nullopt;
}

void MicrophonePlugin::stop() {
  capture_->stop();
  // Raising the number is what invalidates chunks already queued; clearing onChunk_ alone would
  // let them reach the callback of a recording started right after.
  ++generation_;
  onChunk_ = nullptr;
}

QString MicrophonePlugin::deviceName() const { return QString::fromStdString(capture_->deviceName()); }

}  // namespace runner
