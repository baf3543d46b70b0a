#pragma once
// Decodes a file or a byte buffer with libsndfile into stereo float frames at
// the engine rate, resampling with soxr when the file's rate differs.
// One decoder is used by one thread at a time (a loader or the prefetcher).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tonvik/engine/Result.h"

namespace tonvik::engine::detail {

class Decoder {
public:
    // The file stays open until the decoder is destroyed.
    static Result<std::unique_ptr<Decoder>> openFile(const std::string& path, int outputRate);
    // bytes must outlive the decoder.
    static Result<std::unique_ptr<Decoder>> openMemory(std::span<const std::byte> bytes, int outputRate);

    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Reads up to frames interleaved stereo frames; 0 means the end.
    Result<int> read(float* interleavedStereo, int frames);
    // Positions the next read at an output frame.
    Result<void> seek(std::int64_t outputFrame);

    std::int64_t estimatedFrames() const { return estimatedFrames_; }
    int fileRate() const { return fileRate_; }
    int fileChannels() const { return fileChannels_; }

private:
    struct Impl;
    explicit Decoder(std::unique_ptr<Impl> impl);
    static Result<std::unique_ptr<Decoder>> finishOpen(std::unique_ptr<Impl> impl, int outputRate,
                                                       const std::string& what);
    std::unique_ptr<Impl> impl_;
    std::int64_t estimatedFrames_ = 0;
    int fileRate_ = 0;
    int fileChannels_ = 0;
};

struct PlanarAudio {
    std::vector<float> left;
    std::vector<float> right;
    std::int64_t frames() const { return static_cast<std::int64_t>(left.size()); }
};

// Reads the whole decoder into planar buffers.
Result<PlanarAudio> decodeAll(Decoder& decoder);

}  // namespace tonvik::engine::detail
