// Plug-ins backed by Qt Multimedia (audio player, video) and SDL2 (microphone).
#include <QAudioOutput>
#include <QMediaPlayer>
#include <QVideoWidget>
#include <SDL.h>

#include "platform_plugins.h"

namespace runner {

using namespace tonvik::platform;

struct AudioPlayerPlugin::Impl {
  QMediaPlayer player;
  QAudioOutput output;
};

AudioPlayerPlugin::AudioPlayerPlugin() = default;
AudioPlayerPlugin::~AudioPlayerPlugin() = default;

void AudioPlayerPlugin::play(const QUrl& source) {
  // Created on first use: nothing of the App plays through it, and Qt
  // Multimedia's back end is slow to start.
  if (!impl_) {
    impl_ = std::make_unique<Impl>();
    impl_->player.setAudioOutput(&impl_->output);
  }
  impl_->player.setSource(source);
  impl_->player.play();
}

void AudioPlayerPlugin::stop() {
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
  void setLooping(bool looping) override { player_.setLoops(looping ? QMediaPlayer::Infinite : 1); }
  void play() override { player_.play(); }
  void pause() override { player_.pause(); }

 private:
  QMediaPlayer player_;
  QVideoWidget* widget_;
};

}  // namespace

std::unique_ptr<VideoView> VideoPlaybackPlugin::createView(const QUrl& source, QWidget* parent, QString* error) {
  QMediaPlayer probe;
  if (!probe.isAvailable()) {
    if (error) *error = QStringLiteral("video playback is not available on this system");
    return nullptr;
  }
  return std::make_unique<QtVideoView>(source, parent);
}

MicrophonePlugin::~MicrophonePlugin() { stop(); }

bool MicrophonePlugin::hasPermission() {
  // Linux grants capture per device, so a machine without a capture device is
  // the refusal. A driver that cannot list its devices (-1) may still open one.
  if (!SDL_WasInit(SDL_INIT_AUDIO) && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
  return SDL_GetNumAudioDevices(1) != 0;
}

void MicrophonePlugin::captureCallback(void* self, unsigned char* stream, int len) {
  auto* plugin = static_cast<MicrophonePlugin*>(self);
  QByteArray chunk(reinterpret_cast<const char*>(stream), len);
  QMetaObject::invokeMethod(
      plugin,
      [plugin, chunk] {
        if (plugin->onChunk_) plugin->onChunk_(chunk);
      },
      Qt::QueuedConnection);
}

std::optional<QString> MicrophonePlugin::start(RecordConfig config, std::function<void(const QByteArray&)> onChunk) {
  stop();
  if (!SDL_WasInit(SDL_INIT_AUDIO) && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
    return QStringLiteral("audio system unavailable: %1").arg(QString::fromUtf8(SDL_GetError()));
  SDL_AudioSpec want{};
  want.freq = config.sampleRate;
  want.format = AUDIO_S16LSB;
  want.channels = static_cast<Uint8>(config.channels);
  want.samples = 1024;
  want.callback = &MicrophonePlugin::captureCallback;
  want.userdata = this;
  SDL_AudioSpec have{};
  device_ = SDL_OpenAudioDevice(nullptr, 1, &want, &have, 0);
  if (device_ == 0) return QStringLiteral("no microphone: %1").arg(QString::fromUtf8(SDL_GetError()));
  onChunk_ = std::move(onChunk);
  SDL_PauseAudioDevice(device_, 0);
  return std::nullopt;
}

void MicrophonePlugin::stop() {
  if (device_ != 0) {
    SDL_CloseAudioDevice(device_);
    device_ = 0;
  }
  onChunk_ = nullptr;
}

}  // namespace runner
