#include "tonvik/audio/Decoder.h"

#include <FLAC/stream_decoder.h>
#include <fcntl.h>
#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <sstream>

namespace tonvik::audio {
namespace {

constexpr int kReadChunkFrames = 4096;

struct MemoryFile {
    const std::byte* data = nullptr;
    sf_count_t size = 0;
    sf_count_t position = 0;
};

// libsndfile's virtual I/O over a file state with a size and a position (a
// byte buffer or a buffered file); a seek stays within the file.
template <class File>
sf_count_t virtualLength(void* user) {
    return static_cast<File*>(user)->size;
}

template <class File>
sf_count_t virtualTell(void* user) {
    return static_cast<File*>(user)->position;
}

template <class File>
sf_count_t virtualSeek(sf_count_t offset, int whence, void* user) {
    auto* file = static_cast<File*>(user);
    sf_count_t base = 0;
    if (whence == SEEK_CUR) base = file->position;
    if (whence == SEEK_END) base = file->size;
    const sf_count_t target = base + offset;
    if (target < 0 || target > file->size) return -1;
    file->position = target;
    return file->position;
}

sf_count_t memRead(void* out, sf_count_t count, void* user) {
    auto* file = static_cast<MemoryFile*>(user);
    const sf_count_t n = std::clamp<sf_count_t>(file->size - file->position, 0, count);
    if (n > 0) std::memcpy(out, file->data + file->position, static_cast<std::size_t>(n));
    file->position += n;
    return n;
}

sf_count_t refuseWrite(const void*, sf_count_t, void*) { return 0; }

// A regular file read through libsndfile's virtual I/O with a large buffer.
// The codecs ask for a few kilobytes at a time, and through libsndfile's own
// file I/O every such read, and every position query around it, is a system
// call; streamed voices decode all the time, so those add up.
struct BufferedFile {
    static constexpr sf_count_t kBufferBytes = sf_count_t{128} * 1024;

    int fd = -1;
    sf_count_t size = 0;
    sf_count_t position = 0;
    std::vector<std::byte> buffer;  // the file's bytes from bufferStart on
    sf_count_t bufferStart = 0;
    sf_count_t bufferBytes = 0;

    BufferedFile() = default;
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;
    ~BufferedFile() {
        if (fd >= 0) ::close(fd);
    }

    // Empty when the path is not a regular file that opens for reading.
    static std::unique_ptr<BufferedFile> open(const std::string& path) {
        auto file = std::make_unique<BufferedFile>();
        file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat status {};
        if (file->fd < 0 || ::fstat(file->fd, &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
        file->size = static_cast<sf_count_t>(status.st_size);
        file->buffer.resize(static_cast<std::size_t>(kBufferBytes));
        return file;
    }

    // pread into out; the count read, 0 at the end, negative on an error.
    sf_count_t readAt(void* out, sf_count_t count, sf_count_t offset) const {
        for (;;) {
            const ssize_t got = ::pread(fd, out, static_cast<std::size_t>(count), static_cast<off_t>(offset));
            if (got >= 0 || errno != EINTR) return static_cast<sf_count_t>(got);
        }
    }

    sf_count_t read(void* out, sf_count_t count) {
        auto* to = static_cast<std::byte*>(out);
        sf_count_t done = 0;
        while (done < count) {
            if (position >= bufferStart && position < bufferStart + bufferBytes) {
                const sf_count_t n = std::min(count - done, bufferStart + bufferBytes - position);
                std::memcpy(to + done, buffer.data() + (position - bufferStart), static_cast<std::size_t>(n));
                position += n;
                done += n;
                continue;
            }
            if (count - done >= kBufferBytes) {  // large enough to skip the buffer
                const sf_count_t got = readAt(to + done, count - done, position);
                if (got <= 0) break;
                position += got;
                done += got;
                continue;
            }
            const sf_count_t got = readAt(buffer.data(), kBufferBytes, position);
            if (got <= 0) break;
            bufferStart = position;
            bufferBytes = got;
        }
        return done;
    }
};

sf_count_t fileRead(void* out, sf_count_t count, void* user) {
    return static_cast<BufferedFile*>(user)->read(out, count);
}

// Some formats report no length or a placeholder; those lengths are treated as unknown.
constexpr sf_count_t kPlausibleFrames = sf_count_t{1} << 40;

bool plausibleLength(sf_count_t frames) { return frames > 0 && frames < kPlausibleFrames; }

std::string minutesText(double seconds) {
    const double minutes = seconds / 60.0;
    if (minutes >= 1.0 && minutes == std::floor(minutes)) {
        return std::to_string(static_cast<long long>(minutes)) + (minutes == 1.0 ? " minute" : " minutes");
    }
    std::ostringstream text;
    text << seconds << " seconds";
    return text.str();
}

// FLAC through libFLAC itself, over the same virtual I/O as libsndfile.
// libsndfile's own FLAC reader hands the samples over one at a time through
// a general conversion loop, a tenth of the time spent decoding FLAC (streamed
// stems decode all the time); here a decoded block is converted in one pass,
// straight into the caller's buffer. Other formats go through libsndfile.
class FlacFile {
public:
    // Whether the file starts as a FLAC stream does; the position is left at
    // the start. (A stream behind an ID3 tag, which few taggers write, is
    // left to libsndfile, which skips the tag.)
    static bool detect(SF_VIRTUAL_IO& io, void* user) {
        char magic[4] = {};
        const bool flac = io.read(magic, sizeof magic, user) == static_cast<sf_count_t>(sizeof magic) &&
                          std::memcmp(magic, "fLaC", sizeof magic) == 0;
        io.seek(0, SEEK_SET, user);
        return flac;
    }

    // Empty, with the reason in error, when the stream's header cannot be read.
    static std::unique_ptr<FlacFile> open(const SF_VIRTUAL_IO& io, void* user, std::string& error) {
        std::unique_ptr<FlacFile> file(new FlacFile(io, user));
        if (!file->decoder_) {
            error = "out of memory";
            return nullptr;
        }
        if (FLAC__stream_decoder_init_stream(file->decoder_, readBytes, seekBytes, tellBytes, lengthBytes, endOfBytes,
                                             takeBlock, takeMetadata, noteError,
                                             file.get()) != FLAC__STREAM_DECODER_INIT_STATUS_OK ||
            !FLAC__stream_decoder_process_until_end_of_metadata(file->decoder_) || file->rate <= 0 ||
            file->channels <= 0) {
            error = "the FLAC stream's header is unreadable";
            return nullptr;
        }
        return file;
    }

    ~FlacFile() {
        if (decoder_) FLAC__stream_decoder_delete(decoder_);
    }
    FlacFile(const FlacFile&) = delete;
    FlacFile& operator=(const FlacFile&) = delete;

    int rate = 0;
    int channels = 0;
    sf_count_t frames = 0;  // 0 when the header does not say

    // Up to `count` interleaved frames; 0 at the end.
    Result<int> read(float* out, int count) {
        int produced = takePending(out, count);
        while (produced < count && !ended_) {
            target_ = out + static_cast<std::size_t>(produced) * static_cast<std::size_t>(channels);
            targetFrames_ = count - produced;
            delivered_ = 0;
            const bool processed = FLAC__stream_decoder_process_single(decoder_);
            produced += delivered_;
            target_ = nullptr;
            targetFrames_ = delivered_ = 0;
            const auto state = FLAC__stream_decoder_get_state(decoder_);
            if (state == FLAC__STREAM_DECODER_END_OF_STREAM) ended_ = true;
            if (!processed || state > FLAC__STREAM_DECODER_END_OF_STREAM)
                return Error{std::string("Audio decoding failed: ") + FLAC__StreamDecoderStateString[state]};
        }
        return produced;
    }

    bool seek(sf_count_t frame) {
        pendingFrames_ = pendingAt_ = 0;
        ended_ = false;
        // The decoder hands over the frame sought to while seeking; it waits
        // in pending for the next read.
        if (FLAC__stream_decoder_seek_absolute(decoder_, static_cast<FLAC__uint64>(frame))) return true;
        FLAC__stream_decoder_flush(decoder_);
        return false;
    }

    // Reads report the end until the next seek.
    void seekToEnd() {
        pendingFrames_ = pendingAt_ = 0;
        ended_ = true;
    }

private:
    FlacFile(const SF_VIRTUAL_IO& io, void* user) : io_(io), user_(user), decoder_(FLAC__stream_decoder_new()) {}

    int takePending(float* out, int count) {
        const int n = std::min(count, pendingFrames_ - pendingAt_);
        const auto width = static_cast<std::size_t>(channels);
        std::copy_n(pending_.data() + static_cast<std::size_t>(pendingAt_) * width, static_cast<std::size_t>(n) * width,
                    out);
        pendingAt_ += n;
        return n;
    }

    // Frames [from, to) of a decoded block, interleaved, to out.
    void convert(const FLAC__int32* const block[], int from, int to, float* out) const {
        const float scale = scale_;
        if (channels == 2) {
            // Four frames at a time (the x86-64 baseline's vectors): convert
            // both channels, then interleave them.
            using Floats = float __attribute__((vector_size(16)));
            using Ints = std::int32_t __attribute__((vector_size(16)));
            const FLAC__int32* left = block[0];
            const FLAC__int32* right = block[1];
            int i = from;
            for (; i + 4 <= to; i += 4, out += 8) {
                Ints l, r;
                std::memcpy(&l, left + i, sizeof l);
                std::memcpy(&r, right + i, sizeof r);
                const Floats fl = __builtin_convertvector(l, Floats) * scale;
                const Floats fr = __builtin_convertvector(r, Floats) * scale;
                const Floats first = __builtin_shufflevector(fl, fr, 0, 4, 1, 5);
                const Floats second = __builtin_shufflevector(fl, fr, 2, 6, 3, 7);
                std::memcpy(out, &first, sizeof first);
                std::memcpy(out + 4, &second, sizeof second);
            }
            for (; i < to; ++i, out += 2) {
                out[0] = static_cast<float>(left[i]) * scale;
                out[1] = static_cast<float>(right[i]) * scale;
            }
            return;
        }
        for (int i = from; i < to; ++i) {
            for (int c = 0; c < channels; ++c) *out++ = static_cast<float>(block[c][i]) * scale;
        }
    }

    static FLAC__StreamDecoderWriteStatus takeBlock(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                    const FLAC__int32* const block[], void* self) {
        auto& file = *static_cast<FlacFile*>(self);
        const int frames = static_cast<int>(frame->header.blocksize);
        if (static_cast<int>(frame->header.channels) != file.channels) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        // As much as the caller asked for goes straight to it, the rest waits.
        const int direct = std::clamp(file.targetFrames_ - file.delivered_, 0, frames);
        if (direct > 0) {
            file.convert(
                block, 0, direct,
                file.target_ + static_cast<std::size_t>(file.delivered_) * static_cast<std::size_t>(file.channels));
            file.delivered_ += direct;
        }
        file.pending_.resize(static_cast<std::size_t>(frames - direct) * static_cast<std::size_t>(file.channels));
        file.convert(block, direct, frames, file.pending_.data());
        file.pendingAt_ = 0;
        file.pendingFrames_ = frames - direct;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    static void takeMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* self) {
        if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO) return;
        auto& file = *static_cast<FlacFile*>(self);
        const auto& info = metadata->data.stream_info;
        file.rate = static_cast<int>(info.sample_rate);
        file.channels = static_cast<int>(info.channels);
        file.frames = static_cast<sf_count_t>(info.total_samples);
        // Full scale is 1.0, as libsndfile scales integer samples.
        file.scale_ = std::ldexp(1.0f, 1 - static_cast<int>(info.bits_per_sample));
    }

    // Damaged frames are skipped (libFLAC finds the next one); only a stream
    // that cannot go on fails a read.
    static void noteError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

    static FLAC__StreamDecoderReadStatus readBytes(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                                   void* self) {
        auto& file = *static_cast<FlacFile*>(self);
        if (*bytes == 0) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        const sf_count_t got = file.io_.read(buffer, static_cast<sf_count_t>(*bytes), file.user_);
        if (got < 0) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        *bytes = static_cast<size_t>(got);
        return got == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }
    static FLAC__StreamDecoderSeekStatus seekBytes(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* self) {
        auto& file = *static_cast<FlacFile*>(self);
        const auto to = static_cast<sf_count_t>(offset);
        return file.io_.seek(to, SEEK_SET, file.user_) == to ? FLAC__STREAM_DECODER_SEEK_STATUS_OK
                                                             : FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    }
    static FLAC__StreamDecoderTellStatus tellBytes(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* self) {
        auto& file = *static_cast<FlacFile*>(self);
        *offset = static_cast<FLAC__uint64>(file.io_.tell(file.user_));
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }
    static FLAC__StreamDecoderLengthStatus lengthBytes(const FLAC__StreamDecoder*, FLAC__uint64* length, void* self) {
        auto& file = *static_cast<FlacFile*>(self);
        *length = static_cast<FLAC__uint64>(file.io_.get_filelen(file.user_));
        return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
    }
    static FLAC__bool endOfBytes(const FLAC__StreamDecoder*, void* self) {
        auto& file = *static_cast<FlacFile*>(self);
        return file.io_.tell(file.user_) >= file.io_.get_filelen(file.user_);
    }

    SF_VIRTUAL_IO io_;
    void* user_;
    FLAC__StreamDecoder* decoder_;
    float scale_ = 1.0f;
    bool ended_ = false;
    // The caller's buffer while a block is decoded, and how much of it is filled.
    float* target_ = nullptr;
    int targetFrames_ = 0;
    int delivered_ = 0;
    // The part of the last block the caller had no room for, interleaved.
    std::vector<float> pending_;
    int pendingAt_ = 0;
    int pendingFrames_ = 0;
};

}  // namespace

struct Decoder::Impl {
    SNDFILE* file = nullptr;
    SF_INFO info{};
    std::unique_ptr<MemoryFile> memory;      // virtual file state for byte buffers
    std::unique_ptr<BufferedFile> buffered;  // virtual file state for files on disk
    std::unique_ptr<FlacFile> flac;          // instead of file, for FLAC (declared after what it reads)
    std::string openError;                   // why flac did not open
    int outputRate = 0;
    int outputChannels = 2;
    std::int64_t maxOutputFrames = 0;  // 0 = unlimited
    double maxDurationSec = 0;
    std::int64_t producedFrames = 0;  // output frames handed out since the last seek
    soxr_t resampler = nullptr;

    std::vector<float> fileBuffer;    // interleaved, file channels
    std::vector<float> pendingInput;  // interleaved output channels awaiting resampling
    std::size_t inputOffset = 0;      // frames of pendingInput already consumed
    std::size_t inputFrames = 0;
    bool inputEnded = false;
    bool resamplerDrained = false;

    ~Impl() {
        if (resampler) soxr_delete(resampler);
        if (file) sf_close(file);
    }

    // Opens FLAC with libFLAC and anything else with libsndfile.
    void openVirtual(SF_VIRTUAL_IO& io, void* user) {
        if (FlacFile::detect(io, user)) {
            flac = FlacFile::open(io, user, openError);
            if (!flac) return;
            info.samplerate = flac->rate;
            info.channels = flac->channels;
            info.frames = flac->frames;
            return;
        }
        file = sf_open_virtual(&io, SFM_READ, &info, user);
    }

    // Frames in the file's own channel layout; 0 at the end.
    Result<int> readFileFrames(float* out, int frames) {
        if (flac) return flac->read(out, frames);
        const sf_count_t got = sf_readf_float(file, out, frames);
        if (got < 0) return Error{std::string("Audio decoding failed: ") + sf_strerror(file)};
        return static_cast<int>(got);
    }

    // Reads file frames and maps them to the output channels; returns frames produced.
    Result<int> readFromFile(float* out, int frames) {
        const auto channels = static_cast<std::size_t>(info.channels);
        // The file's layout is the output's: no staging copy.
        if (channels == static_cast<std::size_t>(outputChannels)) return readFileFrames(out, frames);
        fileBuffer.resize(static_cast<std::size_t>(frames) * channels);
        const auto read = readFileFrames(fileBuffer.data(), frames);
        if (!read) return read;
        const sf_count_t got = *read;
        const auto outChannels = static_cast<std::size_t>(outputChannels);
        for (sf_count_t i = 0; i < got; ++i) {
            const float* frame = fileBuffer.data() + static_cast<std::size_t>(i) * channels;
            float* target = out + static_cast<std::size_t>(i) * outChannels;
            float left = frame[0];
            float right = channels > 1 ? frame[1] : frame[0];
            if (channels > 2) {
                // Extra channels (centre, surround) go into both sides equally.
                float extra = 0.0f;
                for (std::size_t c = 2; c < channels; ++c) extra += frame[c];
                extra /= static_cast<float>(channels - 2) * 2.0f;
                left = 0.5f * left + 0.5f * extra;
                right = 0.5f * right + 0.5f * extra;
            }
            if (outChannels == 1) {
                target[0] = channels > 1 ? 0.5f * (left + right) : left;
            } else {
                target[0] = left;
                target[1] = right;
            }
        }
        return static_cast<int>(got);
    }

    // Counts output frames against the duration limit.
    Result<int> account(int frames) {
        producedFrames += frames;
        if (maxOutputFrames > 0 && producedFrames > maxOutputFrames)
            return Error{"The audio is longer than the limit of " + minutesText(maxDurationSec)};
        return frames;
    }

    Result<int> readResampled(float* out, int frames) {
        int produced = 0;
        while (produced < frames && !resamplerDrained) {
            if (inputOffset == inputFrames && !inputEnded) {
                pendingInput.resize(static_cast<std::size_t>(kReadChunkFrames) *
                                    static_cast<std::size_t>(outputChannels));
                auto got = readFromFile(pendingInput.data(), kReadChunkFrames);
                if (!got) return got;
                inputOffset = 0;
                inputFrames = static_cast<std::size_t>(*got);
                if (inputFrames == 0) inputEnded = true;
            }
            const bool flushing = inputEnded && inputOffset == inputFrames;
            std::size_t consumed = 0;
            std::size_t written = 0;
            const auto outChannels = static_cast<std::size_t>(outputChannels);
            const soxr_error_t error =
                soxr_process(resampler, flushing ? nullptr : pendingInput.data() + inputOffset * outChannels,
                             flushing ? 0 : inputFrames - inputOffset, &consumed,
                             out + static_cast<std::size_t>(produced) * outChannels,
                             static_cast<std::size_t>(frames - produced), &written);
            if (error) return Error{std::string("Resampling failed: ") + error};
            inputOffset += consumed;
            produced += static_cast<int>(written);
            if (flushing && written == 0) resamplerDrained = true;
        }
        return produced;
    }

    Result<void> resetResampler() {
        producedFrames = 0;
        inputOffset = inputFrames = 0;
        inputEnded = false;
        resamplerDrained = false;
        if (!resampler) return success();
        if (const soxr_error_t error = soxr_clear(resampler)) return Error{std::string("Resampling failed: ") + error};
        return success();
    }
};

Decoder::Decoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    fileRate_ = impl_->info.samplerate;
    fileChannels_ = impl_->info.channels;
    outputRate_ = impl_->outputRate;
    outputChannels_ = impl_->outputChannels;
    const double ratio = static_cast<double>(impl_->outputRate) / fileRate_;
    const sf_count_t frames = impl_->info.frames;
    estimatedFrames_ =
        plausibleLength(frames) ? static_cast<std::int64_t>(std::llround(static_cast<double>(frames) * ratio)) : 0;
}

Decoder::~Decoder() = default;

Result<std::unique_ptr<Decoder>> Decoder::finishOpen(std::unique_ptr<Impl> impl, const DecodeOptions& options,
                                                     const std::string& what) {
    if (!impl->file && !impl->flac) {
        return Error{"Could not open " + what + ": " +
                     (impl->openError.empty() ? sf_strerror(nullptr) : impl->openError)};
    }
    const SF_INFO& info = impl->info;
    if (info.channels < 1) return Error{"Unsupported audio in " + what};
    if (info.samplerate < options.minRateHz || info.samplerate > options.maxRateHz) {
        return Error{"The sample rate of " + std::to_string(info.samplerate) + " Hz is outside the supported " +
                     std::to_string(options.minRateHz) + " Hz to " + std::to_string(options.maxRateHz) + " Hz"};
    }
    if (options.maxDurationSec > 0 && plausibleLength(info.frames) &&
        static_cast<double>(info.frames) / info.samplerate > options.maxDurationSec) {
        return Error{"The audio is longer than the limit of " + minutesText(options.maxDurationSec)};
    }
    impl->outputRate = options.outputRate > 0 ? options.outputRate : info.samplerate;
    impl->outputChannels =
        options.outputChannels > 0 ? std::min(options.outputChannels, 2) : std::min(info.channels, 2);
    impl->maxDurationSec = options.maxDurationSec;
    if (options.maxDurationSec > 0) {
        impl->maxOutputFrames = static_cast<std::int64_t>(std::ceil(options.maxDurationSec * impl->outputRate));
    }
    if (info.samplerate != impl->outputRate) {
        soxr_error_t error = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        impl->resampler = soxr_create(info.samplerate, impl->outputRate, static_cast<unsigned>(impl->outputChannels),
                                      &error, &io, &quality, nullptr);
        if (error) return Error{std::string("Resampler set-up failed: ") + error};
    }
    return std::unique_ptr<Decoder>(new Decoder(std::move(impl)));
}

Result<std::unique_ptr<Decoder>> Decoder::openFile(const std::string& path, const DecodeOptions& options) {
    auto impl = std::make_unique<Impl>();
    impl->buffered = BufferedFile::open(path);
    if (impl->buffered) {
        static SF_VIRTUAL_IO io{virtualLength<BufferedFile>, virtualSeek<BufferedFile>, fileRead, refuseWrite,
                                virtualTell<BufferedFile>};
        impl->openVirtual(io, impl->buffered.get());
    } else {
        impl->file = sf_open(path.c_str(), SFM_READ, &impl->info);  // says in libsndfile's words why not
    }
    return finishOpen(std::move(impl), options, "audio file " + path);
}

Result<std::unique_ptr<Decoder>> Decoder::openMemory(std::span<const std::byte> bytes, const DecodeOptions& options) {
    auto impl = std::make_unique<Impl>();
    impl->memory = std::make_unique<MemoryFile>();
    impl->memory->data = bytes.data();
    impl->memory->size = static_cast<sf_count_t>(bytes.size());
    static SF_VIRTUAL_IO io{virtualLength<MemoryFile>, virtualSeek<MemoryFile>, memRead, refuseWrite,
                            virtualTell<MemoryFile>};
    impl->openVirtual(io, impl->memory.get());
    return finishOpen(std::move(impl), options, "audio data");
}

Result<std::unique_ptr<Decoder>> Decoder::openFile(const std::string& path, int outputRate) {
    DecodeOptions options;
    options.outputRate = outputRate;
    return openFile(path, options);
}

Result<std::unique_ptr<Decoder>> Decoder::openMemory(std::span<const std::byte> bytes, int outputRate) {
    DecodeOptions options;
    options.outputRate = outputRate;
    return openMemory(bytes, options);
}

Result<int> Decoder::read(float* interleaved, int frames) {
    if (frames <= 0) return 0;
    if (impl_->resampler) {
        auto got = impl_->readResampled(interleaved, frames);
        if (!got) return got;
        return impl_->account(*got);
    }
    // Loop so that a short read from a compressed format is not taken for the end.
    int produced = 0;
    while (produced < frames) {
        auto got = impl_->readFromFile(
            interleaved + static_cast<std::size_t>(produced) * static_cast<std::size_t>(impl_->outputChannels),
            frames - produced);
        if (!got) return got;
        if (*got == 0) break;
        produced += *got;
    }
    return impl_->account(produced);
}

Result<void> Decoder::seek(std::int64_t outputFrame) {
    outputFrame = std::max<std::int64_t>(0, outputFrame);
    auto& impl = *impl_;
    const double ratio = static_cast<double>(impl.info.samplerate) / impl.outputRate;
    const auto fileFrame = static_cast<sf_count_t>(std::floor(static_cast<double>(outputFrame) * ratio));
    if (impl.info.frames > 0 && fileFrame >= impl.info.frames) {
        // Past the end: position at the end so the next read reports it.
        if (impl.flac) {
            impl.flac->seekToEnd();
        } else if (sf_seek(impl.file, 0, SEEK_END) < 0) {
            return Error{"Seek failed"};
        }
        auto reset = impl.resetResampler();
        impl.inputEnded = true;
        impl.resamplerDrained = true;
        return reset;
    }
    if (impl.flac && !impl.flac->seek(fileFrame)) return Error{"Seek failed: the FLAC stream could not be positioned"};
    if (!impl.flac && sf_seek(impl.file, fileFrame, SEEK_SET) < 0) {
        return Error{std::string("Seek failed: ") + sf_strerror(impl.file)};
    }
    if (auto reset = impl.resetResampler(); !reset) return reset;
    if (!impl.resampler) return success();
    // The file frame lands at or before the target; drop the difference.
    auto skip = outputFrame - static_cast<std::int64_t>(std::llround(static_cast<double>(fileFrame) / ratio));
    float scratch[512 * 2];  // room for 512 frames of up to two channels
    while (skip > 0) {
        auto got = impl.readResampled(scratch, static_cast<int>(std::min<std::int64_t>(skip, 512)));
        if (!got) return Error{got.error()};
        if (*got == 0) break;
        skip -= *got;
    }
    return success();
}

Result<PlanarAudio> decodeAll(Decoder& decoder) try {
    PlanarAudio audio;
    const auto channels = static_cast<std::size_t>(decoder.outputChannels());
    audio.channels.resize(channels);
    // The estimate only sizes the first allocation; longer audio still grows.
    constexpr std::int64_t kMaxReserveFrames = std::int64_t{1} << 24;
    const auto estimate =
        static_cast<std::size_t>(std::clamp<std::int64_t>(decoder.estimatedFrames(), 0, kMaxReserveFrames));
    for (auto& channel : audio.channels) channel.reserve(estimate + kReadChunkFrames);
    std::vector<float> chunk(static_cast<std::size_t>(kReadChunkFrames) * channels);
    for (;;) {
        auto got = decoder.read(chunk.data(), kReadChunkFrames);
        if (!got) return Error{got.error()};
        if (*got == 0) break;
        for (std::size_t i = 0; i < static_cast<std::size_t>(*got); ++i)
            for (std::size_t c = 0; c < channels; ++c) audio.channels[c].push_back(chunk[i * channels + c]);
    }
    return audio;
} catch (const std::bad_alloc&) {
    return Error{"Not enough memory to decode the audio"};
}

}  // namespace tonvik::audio
