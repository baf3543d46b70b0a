#pragma once
// Decoding, resampling and encoding of audio files (libsndfile + soxr).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dsp/audio_buffer.h"
#include "tonvik/server/result.h"

namespace tonvik::dsp {

// What an upload may be: its rate, and how long it may play. The duration is
// checked from the header when it states a length and again while decoding,
// so memory follows the limit, never the file's claims.
struct DecodeLimits {
  double maxDurationSec = 0;  // 0 = no limit
  int minRateHz = 8000;
  int maxRateHz = 384000;
};

// Cheap check that the file opens within the limits and its first block decodes to samples.
server::Status probeAudioFile(const std::string& path, const DecodeLimits& limits = {});

// Decodes any format libsndfile reads through the project's one decoder, at
// outputRateHz (0 = the file's rate). Keeps at most two channels (more are
// folded down to stereo).
server::Result<AudioBuffer> decodeAudioFile(const std::string& path, const DecodeLimits& limits = {},
                                            int outputRateHz = 0);

// Band-limited sample-rate conversion of every channel.
server::Result<AudioBuffer> resample(const AudioBuffer& audio, int targetRateHz);
server::Result<std::vector<float>> resampleMono(const std::vector<float>& samples, int fromRateHz, int toRateHz);

// Wav is 32-bit float (a render's untouched samples stay bit-exact); Opus
// needs one of its own rates (48 kHz for music).
enum class AudioFileFormat { Flac, OggVorbis, Wav, Mp3, Opus };

// Writes a file block by block so long stems never need a second full copy.
// The blocks go to a temporary file beside `path`; only close() puts the
// finished file in place (one rename), so readers of `path` see the previous
// complete file or the new complete one, never a part. Destroying the writer
// without close() discards the temporary file.
class AudioFileWriter {
 public:
  static server::Result<std::unique_ptr<AudioFileWriter>> open(const std::string& path, AudioFileFormat format,
                                                               int sampleRateHz, int channelCount);
  ~AudioFileWriter();
  AudioFileWriter(const AudioFileWriter&) = delete;
  AudioFileWriter& operator=(const AudioFileWriter&) = delete;

  // planar[c] points at frameCount samples of channel c.
  server::Status write(const float* const* planar, std::size_t frameCount);
  server::Status close();

 private:
  AudioFileWriter() = default;
  void* file_ = nullptr;  // SNDFILE*
  std::string path_;
  std::string partialPath_;
  int channelCount_ = 0;
  std::vector<float> interleaved_;
};

server::Status writeAudioFile(const std::string& path, AudioFileFormat format, const AudioBuffer& audio);

// Re-encodes a file (any readable format) into another format, block by block.
server::Status transcodeAudioFile(const std::string& fromPath, const std::string& toPath, AudioFileFormat format);

}  // namespace tonvik::dsp
