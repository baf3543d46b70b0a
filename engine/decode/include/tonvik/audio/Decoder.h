#pragma once
// Decodes a file or a byte buffer with libsndfile (FLAC with libFLAC) into
// interleaved float frames, resampling with soxr when the file's rate differs
// from the one asked for. Shared by the engine (playback) and the processing service
// (uploads), so every reader of audio in the project decodes the same way.
// One decoder is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tonvik/engine/Result.h"

namespace tonvik::audio {

using engine::Error;
using engine::Result;
using engine::success;

struct DecodeOptions {
    int outputRate = 0;      // 0 keeps the file's rate
    int outputChannels = 2;  // 1 or 2; 0 keeps the file's count up to 2 (more are folded into two)
    // Files outside these rates are refused when opened.
    int minRateHz = 1000;
    int maxRateHz = 768000;
    // Longer audio is refused: from the header when it states a plausible
    // length, otherwise when reading passes the limit. 0 = no limit.
    double maxDurationSec = 0;
};

class Decoder {
public:
    // The file stays open until the decoder is destroyed.
    static Result<std::unique_ptr<Decoder>> openFile(const std::string& path, const DecodeOptions& options);
    // bytes must outlive the decoder.
    static Result<std::unique_ptr<Decoder>> openMemory(std::span<const std::byte> bytes, const DecodeOptions& options);
    // Stereo at outputRate.
    static Result<std::unique_ptr<Decoder>> openFile(const std::string& path, int outputRate);
    static Result<std::unique_ptr<Decoder>> openMemory(std::span<const std::byte> bytes, int outputRate);

    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Reads up to frames interleaved frames of outputChannels(); 0 means the end.
    Result<int> read(float* interleaved, int frames);
    // Positions the next read at an output frame.
    Result<void> seek(std::int64_t outputFrame);

    // 0 when the file states no plausible length.
    std::int64_t estimatedFrames() const { return estimatedFrames_; }
    int fileRate() const { return fileRate_; }
    int fileChannels() const { return fileChannels_; }
    int outputRate() const { return outputRate_; }
    int outputChannels() const { return outputChannels_; }

private:
    struct Impl;
    explicit Decoder(std::unique_ptr<Impl> impl);
    static Result<std::unique_ptr<Decoder>> finishOpen(std::unique_ptr<Impl> impl, const DecodeOptions& options,
                                                       const std::string& what);
    std::unique_ptr<Impl> impl_;
    std::int64_t estimatedFrames_ = 0;
    int fileRate_ = 0;
    int fileChannels_ = 0;
    int outputRate_ = 0;
    int outputChannels_ = 0;
};

// Planar output of a whole decoder: one vector per output channel.
struct PlanarAudio {
    std::vector<std::vector<float>> channels;
    std::int64_t frames() const { return channels.empty() ? 0 : static_cast<std::int64_t>(channels[0].size()); }
};

// Reads the whole decoder into planar buffers. Running out of memory is
// reported as an error, not thrown.
Result<PlanarAudio> decodeAll(Decoder& decoder);

}  // namespace tonvik::audio
