#pragma once
// A microphone that plays a WAV file: the file's samples, mixed to one
// channel, arrive as the same 16-bit little-endian chunks a capture device
// would deliver, paced at the file's own speed or as fast as a test wants.
// Header-only so the runner (`--mic-file`) and the tests share it without
// linking the App.
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/interfaces.h"

namespace tonvik::platform {

class WavFileRecorder : public MicrophoneRecorder {
 public:
  struct Options {
    int chunkFrames = 1024;
    // Pause between chunks; none paces them at the file's sample rate.
    std::optional<std::chrono::milliseconds> chunkInterval;
    bool loop = false;
  };

  explicit WavFileRecorder(QString path) : WavFileRecorder(std::move(path), Options{}) {}
  WavFileRecorder(QString path, Options options) : path_(std::move(path)), options_(options) {}
  ~WavFileRecorder() override { stop(); }

  // A file that cannot be read as PCM WAV is a device that cannot be opened.
  std::optional<RecordFailure> start(RecordConfig config, std::function<void(const QByteArray&)> onChunk) override {
    stop();
    if (auto error = load()) return RecordFailure{RecordFailure::Kind::cannotOpen, *error};
    if (sampleRateHz_ != config.sampleRate)
      return RecordFailure{
          RecordFailure::Kind::cannotOpen,
          QStringLiteral("%1 runs at %2 Hz, capture wants %3 Hz").arg(path_).arg(sampleRateHz_).arg(config.sampleRate)};
    onChunk_ = std::move(onChunk);
    position_ = 0;
    timer_ = std::make_unique<QTimer>();
    const auto interval = options_.chunkInterval.value_or(
        std::chrono::milliseconds(std::max(1L, std::lround(1000.0 * options_.chunkFrames / sampleRateHz_))));
    timer_->setInterval(interval);
    QObject::connect(timer_.get(), &QTimer::timeout, [this] { deliverNext(); });
    timer_->start();
    return std::nullopt;
  }

  void stop() override {
    // Stopping may happen inside the timer's own tick (the end of the file, or
    // a receiver that stops capture from its chunk), so the timer goes later.
    if (timer_) {
      timer_->stop();
      timer_.release()->deleteLater();
    }
    onChunk_ = nullptr;
  }

  QString deviceName() const override { return QFileInfo(path_).fileName(); }

  bool isRunning() const { return timer_ != nullptr; }
  // Samples delivered since start().
  std::size_t deliveredSamples() const { return delivered_; }

 private:
  // Reads the file once; answers what is wrong with it, if anything.
  std::optional<QString> load() {
    if (loaded_) return loadError_;
    loaded_ = true;
    loadError_ = parse();
    return loadError_;
  }

  std::optional<QString> parse() {
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("cannot open %1").arg(path_);
    const QByteArray bytes = file.readAll();
    auto u16 = [&](qsizetype at) {
      return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                        (static_cast<unsigned char>(bytes[at + 1]) << 8));
    };
    auto u32 = [&](qsizetype at) { return static_cast<std::uint32_t>(u16(at) | (std::uint32_t{u16(at + 2)} << 16)); };
    if (bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE")
      return QStringLiteral("%1 is not a WAV file").arg(path_);
    int format = 0, channels = 0, bits = 0;
    qsizetype dataAt = -1, dataSize = 0;
    for (qsizetype at = 12; at + 8 <= bytes.size();) {
      const QByteArray id = bytes.mid(at, 4);
      const qsizetype size = u32(at + 4);
      const qsizetype body = at + 8;
      if (id == "fmt " && size >= 16 && body + 16 <= bytes.size()) {
        format = u16(body);
        channels = u16(body + 2);
        sampleRateHz_ = static_cast<int>(u32(body + 4));
        bits = u16(body + 14);
        if (format == 0xFFFE && size >= 40) format = u16(body + 24);  // extensible: the sub-format's tag
      } else if (id == "data") {
        dataAt = body;
        dataSize = std::min(size, bytes.size() - body);
      }
      at = body + size + (size % 2);
    }
    const bool pcm16 = format == 1 && bits == 16;
    const bool float32 = format == 3 && bits == 32;
    if (dataAt < 0 || channels < 1 || !(pcm16 || float32))
      return QStringLiteral("%1: only 16-bit PCM and 32-bit float WAV files play").arg(path_);
    const qsizetype frameBytes = static_cast<qsizetype>(channels) * (bits / 8);
    const qsizetype frames = dataSize / frameBytes;
    samples_.resize(static_cast<std::size_t>(frames));
    for (qsizetype f = 0; f < frames; ++f) {
      double sum = 0.0;
      for (int c = 0; c < channels; ++c) {
        const qsizetype at = dataAt + f * frameBytes + c * (bits / 8);
        if (pcm16) {
          sum += static_cast<std::int16_t>(u16(at));
        } else {
          const std::uint32_t raw = u32(at);
          float value;
          std::memcpy(&value, &raw, sizeof value);
          sum += static_cast<double>(value) * 32768.0;
        }
      }
      samples_[static_cast<std::size_t>(f)] =
          static_cast<std::int16_t>(std::clamp(std::lround(sum / channels), -32768L, 32767L));
    }
    return std::nullopt;
  }

  void deliverNext() {
    if (position_ >= samples_.size()) {
      if (!options_.loop || samples_.empty()) {
        stop();
        return;
      }
      position_ = 0;
    }
    const std::size_t count =
        std::min<std::size_t>(static_cast<std::size_t>(options_.chunkFrames), samples_.size() - position_);
    QByteArray chunk(static_cast<qsizetype>(count * 2), Qt::Uninitialized);
    for (std::size_t i = 0; i < count; ++i) {
      const auto value = static_cast<std::uint16_t>(samples_[position_ + i]);
      chunk[static_cast<qsizetype>(2 * i)] = static_cast<char>(value & 0xFF);
      chunk[static_cast<qsizetype>(2 * i + 1)] = static_cast<char>(value >> 8);
    }
    position_ += count;
    delivered_ += count;
    // The receiver may stop this recorder from inside the chunk.
    auto onChunk = onChunk_;
    if (onChunk) onChunk(chunk);
  }

  QString path_;
  Options options_;
  bool loaded_ = false;
  std::optional<QString> loadError_;
  int sampleRateHz_ = 0;
  std::vector<std::int16_t> samples_;
  std::size_t position_ = 0;
  std::size_t delivered_ = 0;
  std::function<void(const QByteArray&)> onChunk_;
  std::unique_ptr<QTimer> timer_;
};

}  // namespace tonvik::platform
