/*
 * Audio moves between files and planar float buffers here. Decoding runs through one block
 * decoder, set up from the caller's limits, and either reads a single block as a probe, collects
 * the whole file, or feeds a transcode loop. Encoding goes through a writer that must be opened,
 * given blocks and then closed: blocks land in a temporary file, and only a successful close()
 * renames it to the requested path. Failures come back as values, so an early return simply drops
 * the writer, whose destructor deletes the partial file.
 */
#include "dsp/audio_io.h"

#include <sndfile.h>

#include "tonvik/audio/Decoder.h"
#include <soxr.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <cmath>

namespace tonvik::dsp {

// Each sample is scaled before it is added, so two channels at 0.8 and 0.4 give 0.4 + 0.2 = 0.6,
// and full-scale input cannot sum past full scale. The length comes from channel 0, so every other
// channel must be at least that long. No channels gives an empty result.
std::vector<float> toMono(const AudioBuffer& audio) {
  std::vector<float> mono(audio.frameCount(), 0.0f);
  if (audio.channels.empty()) return mono;
  const float scale = 1.0f / static_cast<float>(audio.channels.size());
  for (const auto& ch : audio.channels)
    for (std::size_t i = 0; i < mono.size(); ++i) mono[i] += ch[i] * scale;
  return mono;
}

namespace {

// FLAC is stored as 16-bit integers, so float samples lose precision there, while Wav keeps 32-bit
// floats. A value outside the enum gives 0, which libsndfile does not accept as a format to write.
int formatCode(AudioFileFormat format) {
  switch (format) {
    case AudioFileFormat::Flac: return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    case AudioFileFormat::OggVorbis: return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    case AudioFileFormat::Wav: return SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    case AudioFileFormat::Mp3: return SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    case AudioFileFormat::Opus: return SF_FORMAT_OGG | SF_FORMAT_OPUS;
  }
  return 0;
}

// Counted in frames, not samples: a stereo block holds 2 x 16384 = 32768 floats.
constexpr sf_count_t kBlockFrames = 16384;

}  // namespace

namespace {

audio::DecodeOptions decodeOptions(const DecodeLimits& limits, int outputRateHz) {
  audio::DecodeOptions options;
  options.outputRate = outputRateHz;
  options.outputChannels = 0;  // mono stays mono: a single-channel take is one stem, not two
  options.minRateHz = limits.minRateHz;
  options.maxRateHz = limits.maxRateHz;
  options.maxDurationSec = limits.maxDurationSec;
  return options;
}

}  // namespace

// Opens at the file's own rate (0), so the check involves no rate conversion. A read error and a
// clean end of file before the first frame are reported as separate errors.
server::Status probeAudioFile(const std::string& path, const DecodeLimits& limits) {
  auto decoder = audio::Decoder::openFile(path, decodeOptions(limits, 0));
  if (!decoder) return server::Error{decoder.error()};
  // Header parsers accept some garbage, and a header may announce no samples at all:
  // make sure the first block really decodes into audio.
  std::vector<float> block(static_cast<std::size_t>(1024 * (*decoder)->outputChannels()));
  auto got = (*decoder)->read(block.data(), 1024);
  if (!got) return server::Error{got.error()};
  if (*got == 0) return server::Error{"the audio file contains no samples"};
  return server::Done{};
}

server::Result<AudioBuffer> decodeAudioFile(const std::string& path, const DecodeLimits& limits, int outputRateHz) {
  auto decoder = audio::Decoder::openFile(path, decodeOptions(limits, outputRateHz));
  if (!decoder) return server::Error{decoder.error()};
  auto planar = audio::decodeAll(**decoder);
  if (!planar) return server::Error{planar.error()};
  if (planar->frames() == 0) return server::Error{"the audio file contains no samples"};
  AudioBuffer out;
  // Taken from the decoder rather than from outputRateHz, which may be 0 and then says nothing
  // about the real rate.
  out.sampleRateHz = (*decoder)->outputRate();
  out.channels = std::move(planar->channels);
  return out;
}

// Equal rates return a plain copy before anything else is checked. Otherwise the whole signal is
// converted in one call, so there is no resampler state to carry between blocks.
server::Result<std::vector<float>> resampleMono(const std::vector<float>& samples, int fromRateHz, int toRateHz) {
  if (fromRateHz == toRateHz) return samples;
  if (fromRateHz <= 0 || toRateHz <= 0) return server::Error{"invalid sample rate"};
  const double ratio = static_cast<double>(toRateHz) / fromRateHz;
  // Room for the expected length plus a margin for rounding: 1000 samples from 44100 to 48000 Hz
  // need about 1088.4, so 1089 + 16 = 1105 slots. The count soxr reports in `done` then trims the
  // unused tail.
  std::vector<float> out(static_cast<std::size_t>(std::ceil(samples.size() * ratio)) + 16);
  std::size_t done = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_error_t err = soxr_oneshot(fromRateHz, toRateHz, 1, samples.data(), samples.size(), nullptr, out.data(),
                                        out.size(), &done, &io, &quality, nullptr);
  if (err) return server::Error{std::string("resampling failed: ") + err};
  out.resize(done);
  return out;
}

// Channels are converted one by one, and the first failure abandons the whole buffer.
server::Result<AudioBuffer> resample(const AudioBuffer& audio, int targetRateHz) {
  if (audio.sampleRateHz == targetRateHz) return audio;
  AudioBuffer out;
  out.sampleRateHz = targetRateHz;
  for (const auto& ch : audio.channels) {
    auto converted = resampleMono(ch, audio.sampleRateHz, targetRateHz);
    if (!converted) return converted.error();
    out.channels.push_back(std::move(converted.value()));
  }
  // Restores the equal-length rule of AudioBuffer: every channel is cut or zero-padded to the
  // length of channel 0.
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
  // Unique per writer, so two jobs writing the same stem never share a temporary file.
  static std::atomic<unsigned long> counter{0};
  const std::string partialPath =
      path + ".partial-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  SNDFILE* file = sf_open(partialPath.c_str(), SFM_WRITE, &info);
  // No handle exists after a failed open, so the error text is asked for with a null one.
  if (!file) return server::Error{std::string("cannot create audio file: ") + sf_strerror(nullptr)};
  // Encoder settings have to be in place before the first samples are written, which is why they
  // are applied here and not in write().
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
  writer->path_ = path;
  writer->partialPath_ = partialPath;
  writer->channelCount_ = channelCount;
  return writer;
}

// Reached with an open file only when close() was never called, for example after a failed
// write(). The handle is released first, then the partial file is removed; the error code overload
// keeps the destructor from throwing.
AudioFileWriter::~AudioFileWriter() {
  if (!file_) return;
  sf_close(static_cast<SNDFILE*>(file_));
  std::error_code ec;
  std::filesystem::remove(partialPath_, ec);
}

// May be called repeatedly, each call appending frameCount frames. The scratch buffer is a member
// so that blocks of similar size reuse its memory.
server::Status AudioFileWriter::write(const float* const* planar, std::size_t frameCount) {
  if (!file_) return server::Error{"audio file already closed"};
  interleaved_.resize(frameCount * static_cast<std::size_t>(channelCount_));
  // Frames are laid out channel by channel: in stereo, frame 3 of channel 1 goes to index 3 x 2 +
  // 1 = 7. Values beyond -1..1 are limited for every format, and those inside pass unchanged.
  for (std::size_t i = 0; i < frameCount; ++i)
    for (int c = 0; c < channelCount_; ++c) interleaved_[i * channelCount_ + c] = std::clamp(planar[c][i], -1.0f, 1.0f);
  const sf_count_t written =
      sf_writef_float(static_cast<SNDFILE*>(file_), interleaved_.data(), static_cast<sf_count_t>(frameCount));
  if (written != static_cast<sf_count_t>(frameCount))
    return server::Error{std::string("audio write failed: ") + sf_strerror(static_cast<SNDFILE*>(file_))};
  return server::Done{};
}

server::Status AudioFileWriter::close() {
  if (!file_) return server::Done{};
  // sf_close flushes pending data and completes the header, so it has to precede the rename. The
  // handle is invalid afterwards even on error; clearing file_ keeps the destructor from closing
  // it twice and turns a later close() into a no-op.
  const int rc = sf_close(static_cast<SNDFILE*>(file_));
  file_ = nullptr;
  std::error_code ec;
  if (rc != 0) {
    std::filesystem::remove(partialPath_, ec);
    return server::Error{"audio file could not be finalised"};
  }
  std::filesystem::rename(partialPath_, path_, ec);
  if (ec) {
    std::filesystem::remove(partialPath_, ec);
    return server::Error{"audio file could not be put in place: " + ec.message()};
  }
  return server::Done{};
}

server::Status writeAudioFile(const std::string& path, AudioFileFormat format, const AudioBuffer& audio) {
  auto writer = AudioFileWriter::open(path, format, audio.sampleRateHz, audio.channelCount());
  if (!writer) return writer.error();
  std::vector<const float*> planar(audio.channels.size());
  // Only pointers are gathered, so `audio` must stay unchanged until write() returns. The writer
  // still interleaves the whole buffer, as it arrives as one block.
  for (std::size_t c = 0; c < planar.size(); ++c) planar[c] = audio.channels[c].data();
  auto st = (*writer)->write(planar.data(), audio.frameCount());
  if (!st) return st;
  return (*writer)->close();
}

server::Status transcodeAudioFile(const std::string& fromPath, const std::string& toPath, AudioFileFormat format) {
  // No duration limit and a rate range of 1 to 2^30 Hz, so the limits for uploads do not apply
  // here. The rate is kept, and the target format must therefore support the source's rate.
  auto decoder = audio::Decoder::openFile(fromPath, decodeOptions(DecodeLimits{0, 1, 1 << 30}, 0));
  if (!decoder) return server::Error{"cannot open source audio: " + decoder.error()};
  const int channels = (*decoder)->outputChannels();
  auto writer = AudioFileWriter::open(toPath, format, (*decoder)->outputRate(), channels);
  if (!writer) return writer.error();
  std::vector<float> block(static_cast<std::size_t>(kBlockFrames * channels));
  std::vector<std::vector<float>> planar(static_cast<std::size_t>(channels),
                                         std::vector<float>(static_cast<std::size_t>(kBlockFrames)));
  std::vector<const float*> ptrs(planar.size());
  // The pointers stay valid for the whole loop because the planar blocks are never resized.
  for (std::size_t c = 0; c < planar.size(); ++c) ptrs[c] = planar[c].data();
  for (;;) {
    auto got = (*decoder)->read(block.data(), static_cast<int>(kBlockFrames));
    if (!got) return server::Error{got.error()};
    if (*got == 0) break;
    // The last block is usually shorter, so only the first *got frames are copied and written;
    // what follows them is left over from the block before.
    for (int i = 0; i < *got; ++i)
      for (int c = 0; c < channels; ++c) planar[c][i] = block[static_cast<std::size_t>(i * channels + c)];
    auto st = (*writer)->write(ptrs.data(), static_cast<std::size_t>(*got));
    if (!st) return st;
  }
  return (*writer)->close();
}

}  // namespace tonvik::dsp
