#include "dsp/audio_io.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>

namespace tonvik::dsp {

std::vector<float> toMono(const AudioBuffer& audio) {
  std::vector<float> mono(audio.frameCount(), 0.0f);
  if (audio.channels.empty()) return mono;
  const float scale = 1.0f / static_cast<float>(audio.channels.size());
  for (const auto& ch : audio.channels)
    for (std::size_t i = 0; i < mono.size(); ++i) mono[i] += ch[i] * scale;
  return mono;
}

namespace {

struct SndCloser {
  void operator()(SNDFILE* f) const {
    if (f) sf_close(f);
  }
};
using SndHandle = std::unique_ptr<SNDFILE, SndCloser>;

int formatCode(AudioFileFormat format) {
  switch (format) {
    case AudioFileFormat::Flac: return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    case AudioFileFormat::OggVorbis: return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    case AudioFileFormat::Wav: return SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  }
  return 0;
}

constexpr sf_count_t kBlockFrames = 16384;

}  // namespace

server::Status probeAudioFile(const std::string& path) {
  SF_INFO info{};
  SndHandle file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) return server::Error{std::string("unreadable audio: ") + sf_strerror(nullptr)};
  if (info.channels < 1 || info.samplerate < 1) return server::Error{"audio has no channels"};
  // Header parsers accept some garbage; make sure the first block really decodes.
  std::vector<float> block(static_cast<std::size_t>(1024 * info.channels));
  const sf_count_t got = sf_readf_float(file.get(), block.data(), 1024);
  if (got <= 0 && info.frames != 0) return server::Error{"audio data could not be decoded"};
  return server::Done{};
}

server::Result<AudioBuffer> decodeAudioFile(const std::string& path) {
  SF_INFO info{};
  SndHandle file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) return server::Error{std::string("unreadable audio: ") + sf_strerror(nullptr)};
  if (info.channels < 1 || info.samplerate < 1) return server::Error{"audio has no channels"};
  const int outChannels = std::min(info.channels, 2);
  AudioBuffer audio;
  audio.sampleRateHz = info.samplerate;
  audio.channels.assign(static_cast<std::size_t>(outChannels), {});
  if (info.frames > 0)
    for (auto& ch : audio.channels) ch.reserve(static_cast<std::size_t>(info.frames));
  std::vector<float> block(static_cast<std::size_t>(kBlockFrames * info.channels));
  for (;;) {
    const sf_count_t got = sf_readf_float(file.get(), block.data(), kBlockFrames);
    if (got <= 0) break;
    for (sf_count_t i = 0; i < got; ++i) {
      const float* frame = &block[static_cast<std::size_t>(i * info.channels)];
      if (info.channels <= 2) {
        for (int c = 0; c < outChannels; ++c) audio.channels[c].push_back(frame[c]);
      } else {
        // Fold extra channels into both sides equally.
        float extra = 0.0f;
        for (int c = 2; c < info.channels; ++c) extra += frame[c];
        extra /= static_cast<float>(info.channels - 2) * 2.0f;
        audio.channels[0].push_back(frame[0] * 0.5f + extra * 0.5f);
        audio.channels[1].push_back(frame[1] * 0.5f + extra * 0.5f);
      }
    }
  }
  if (sf_error(file.get()) != SF_ERR_NO_ERROR)
    return server::Error{std::string("audio decoding failed: ") + sf_strerror(file.get())};
  if (audio.frameCount() == 0) return server::Error{"audio file contains no samples"};
  return audio;
}

server::Result<std::vector<float>> resampleMono(const std::vector<float>& samples, int fromRateHz, int toRateHz) {
  if (fromRateHz == toRateHz) return samples;
  if (fromRateHz <= 0 || toRateHz <= 0) return server::Error{"invalid sample rate"};
  const double ratio = static_cast<double>(toRateHz) / fromRateHz;
  std::vector<float> out(static_cast<std::size_t>(std::ceil(samples.size() * ratio)) + 16);
  std::size_t done = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_error_t err = soxr_oneshot(fromRateHz, toRateHz, 1, samples.data(), samples.size(), nullptr,
                                        out.data(), out.size(), &done, &io, &quality, nullptr);
  if (err) return server::Error{std::string("resampling failed: ") + err};
  out.resize(done);
  return out;
}

server::Result<AudioBuffer> resample(const AudioBuffer& audio, int targetRateHz) {
  if (audio.sampleRateHz == targetRateHz) return audio;
  AudioBuffer out;
  out.sampleRateHz = targetRateHz;
  for (const auto& ch : audio.channels) {
    auto converted = resampleMono(ch, audio.sampleRateHz, targetRateHz);
    if (!converted) return converted.error();
    out.channels.push_back(std::move(converted.value()));
  }
  const std::size_t frames = out.frameCount();
  for (auto& ch : out.channels) ch.resize(frames, 0.0f);
  return out;
}

server::Result<std::unique_ptr<AudioFileWriter>> AudioFileWriter::open(const std::string& path, AudioFileFormat format,
                                                               int sampleRateHz, int channelCount) {
  SF_INFO info{};
  info.samplerate = sampleRateHz;
  info.channels = channelCount;
  info.format = formatCode(format);
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) return server::Error{std::string("cannot create audio file: ") + sf_strerror(nullptr)};
  if (format == AudioFileFormat::OggVorbis) {
    double quality = 0.4;  // transparent enough for a monitoring stem, and fast to encode
    sf_command(file, SFC_SET_VBR_ENCODING_QUALITY, &quality, sizeof(quality));
  }
  if (format == AudioFileFormat::Flac) {
    double level = 0.0;  // fastest: stems are written once and mostly read for transcoding
    sf_command(file, SFC_SET_COMPRESSION_LEVEL, &level, sizeof(level));
  }
  std::unique_ptr<AudioFileWriter> writer(new AudioFileWriter());
  writer->file_ = file;
  writer->channelCount_ = channelCount;
  return writer;
}

AudioFileWriter::~AudioFileWriter() { close(); }

server::Status AudioFileWriter::write(const float* const* planar, std::size_t frameCount) {
  if (!file_) return server::Error{"audio file already closed"};
  interleaved_.resize(frameCount * static_cast<std::size_t>(channelCount_));
  for (std::size_t i = 0; i < frameCount; ++i)
    for (int c = 0; c < channelCount_; ++c)
      interleaved_[i * channelCount_ + c] = std::clamp(planar[c][i], -1.0f, 1.0f);
  const sf_count_t written =
      sf_writef_float(static_cast<SNDFILE*>(file_), interleaved_.data(), static_cast<sf_count_t>(frameCount));
  if (written != static_cast<sf_count_t>(frameCount))
    return server::Error{std::string("audio write failed: ") + sf_strerror(static_cast<SNDFILE*>(file_))};
  return server::Done{};
}

server::Status AudioFileWriter::close() {
  if (!file_) return server::Done{};
  const int rc = sf_close(static_cast<SNDFILE*>(file_));
  file_ = nullptr;
  if (rc != 0) return server::Error{"audio file could not be finalised"};
  return server::Done{};
}

server::Status writeAudioFile(const std::string& path, AudioFileFormat format, const AudioBuffer& audio) {
  auto writer = AudioFileWriter::open(path, format, audio.sampleRateHz, audio.channelCount());
  if (!writer) return writer.error();
  std::vector<const float*> planar(audio.channels.size());
  for (std::size_t c = 0; c < planar.size(); ++c) planar[c] = audio.channels[c].data();
  auto st = (*writer)->write(planar.data(), audio.frameCount());
  if (!st) return st;
  return (*writer)->close();
}

server::Status transcodeAudioFile(const std::string& fromPath, const std::string& toPath, AudioFileFormat format) {
  SF_INFO info{};
  SndHandle in(sf_open(fromPath.c_str(), SFM_READ, &info));
  if (!in) return server::Error{std::string("cannot open source audio: ") + sf_strerror(nullptr)};
  auto writer = AudioFileWriter::open(toPath, format, info.samplerate, info.channels);
  if (!writer) return writer.error();
  std::vector<float> block(static_cast<std::size_t>(kBlockFrames * info.channels));
  std::vector<std::vector<float>> planar(static_cast<std::size_t>(info.channels),
                                         std::vector<float>(static_cast<std::size_t>(kBlockFrames)));
  std::vector<const float*> ptrs(planar.size());
  for (std::size_t c = 0; c < planar.size(); ++c) ptrs[c] = planar[c].data();
  for (;;) {
    const sf_count_t got = sf_readf_float(in.get(), block.data(), kBlockFrames);
    if (got <= 0) break;
    for (sf_count_t i = 0; i < got; ++i)
      for (int c = 0; c < info.channels; ++c) planar[c][i] = block[static_cast<std::size_t>(i * info.channels + c)];
    auto st = (*writer)->write(ptrs.data(), static_cast<std::size_t>(got));
    if (!st) return st;
  }
  return (*writer)->close();
}

}  // namespace tonvik::dsp
