// The decoder reads FLAC with libFLAC and everything else with libsndfile.
// The same samples must come out either way: FLAC is checked against WAV
// files holding the same integers, which libsndfile decodes.

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "tonvik/audio/Decoder.h"

namespace tonvik::engine::testing {
namespace {

using audio::DecodeOptions;
using audio::Decoder;

// Every channel different, with full-scale peaks and quiet detail, so that a
// wrong scale, channel order or sample position shows.
Signal testSignal(int channels, double seconds, int rate) {
    // The seed runs on from one channel to the next, so the noise differs between channels as well
    // as the tones, which start at 110 Hz and go up by 50 Hz.
    Signal signal;
    signal.rate = rate;
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::uint32_t seed = 99;
    for (int c = 0; c < channels; ++c) {
        std::vector<float> channel(frames);
        for (std::size_t i = 0; i < frames; ++i) {
            seed = seed * 1664525u + 1013904223u;
            // The top 24 bits give a value from 0 up to but not including 1, so the noise stays
            // within 0.005 of zero and its sum with the 0.9 sine stays below full scale.
            const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.01;
            channel[i] = static_cast<float>(
                0.9 * std::sin(2.0 * std::numbers::pi * (110.0 + 50.0 * c) * static_cast<double>(i) / rate) + noise);
        }
        // The peaks need at least one frame to land on. With 1.5 s at 44100 Hz there are 66150
        // frames, so they sit at frames 22050 and 33075 of each channel.
        channel[frames / 3] = 1.0f;
        channel[frames / 2] = -1.0f;
        signal.channels.push_back(std::move(channel));
    }
    return signal;
}

// Reads until a call returns zero frames. A failed read is recorded and also ends the loop, so a
// decoder that keeps failing cannot hang the test.
std::vector<float> decodeWhole(Decoder& decoder) {
    std::vector<float> out;
    std::vector<float> chunk(1000 * static_cast<std::size_t>(decoder.outputChannels()));
    for (;;) {
        auto got = decoder.read(chunk.data(), 1000);
        EXPECT_TRUE(got.ok()) << got.error();
        if (!got.ok() || *got == 0) break;
        // A read may return fewer frames than asked, so only the part it filled is kept; the count
        // is in frames and has to be scaled to samples.
        out.insert(out.end(), chunk.begin(), chunk.begin() + *got * decoder.outputChannels());
    }
    return out;
}

// A failed open is only recorded here and comes back as a null pointer, so callers must check the
// result before they use it.
std::unique_ptr<Decoder> openFile(const std::filesystem::path& path, const DecodeOptions& options) {
    auto decoder = Decoder::openFile(path.string(), options);
    EXPECT_TRUE(decoder.ok()) << decoder.error();
    return decoder.ok() ? std::move(decoder).value() : nullptr;
}

struct FlacCase {
    const char* label;
    int subtype;  // SF_FORMAT_PCM_S8, _16 or _24
    int channels;
    int rate;
    DecodeOptions options;
};

class FlacAsPcmTest : public ::testing::TestWithParam<FlacCase> {
protected:
    TempDir dir;
};

// Both decoders get the same options, so channel mapping and resampling act on both sides alike
// and the floats can be compared for exact equality.
TEST_P(FlacAsPcmTest, DecodesToTheSameSamplesAsTheSamePcmInWav) {
    const FlacCase& c = GetParam();
    const Signal signal = testSignal(c.channels, 1.5, c.rate);
    const auto flacPath = dir.path / "take.flac", wavPath = dir.path / "take.wav";
    writeAudioFile(flacPath, signal, SF_FORMAT_FLAC | c.subtype);
    // (WAV's 8-bit samples are unsigned, the same values shifted by 128.)
    writeAudioFile(wavPath, signal, SF_FORMAT_WAV | (c.subtype == SF_FORMAT_PCM_S8 ? SF_FORMAT_PCM_U8 : c.subtype));

    auto wav = openFile(wavPath, c.options);
    auto flac = openFile(flacPath, c.options);
    ASSERT_TRUE(wav && flac);
    // The rate and channel count are those of the file, not of the output: the resampled case
    // still expects 48000 here while it asks for 44100.
    EXPECT_EQ(flac->fileRate(), c.rate);
    EXPECT_EQ(flac->fileChannels(), c.channels);
    EXPECT_EQ(flac->estimatedFrames(), wav->estimatedFrames());
    const auto expected = decodeWhole(*wav);
    // Two decoders that both gave nothing would compare equal, so an empty reference has to stop
    // the test.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(decodeWhole(*flac), expected);

    const auto bytes = readBytes(flacPath);
    auto fromMemory = Decoder::openMemory(bytes, c.options);
    ASSERT_TRUE(fromMemory.ok()) << fromMemory.error();
    // The first star unwraps the result, the second the pointer it holds.
    EXPECT_EQ(decodeWhole(**fromMemory), expected);
}

DecodeOptions outputAt(int rate) {
    DecodeOptions options;
    options.outputRate = rate;
    return options;
}

DecodeOptions keepChannels() {
    DecodeOptions options;
    options.outputChannels = 0;
    return options;
}

INSTANTIATE_TEST_SUITE_P(Formats, FlacAsPcmTest,
                         ::testing::Values(FlacCase{"pcm16_stereo", SF_FORMAT_PCM_16, 2, 44100, {}},
                                           FlacCase{"pcm24_stereo", SF_FORMAT_PCM_24, 2, 48000, {}},
                                           FlacCase{"pcm8_mono_kept", SF_FORMAT_PCM_S8, 1, 22050, keepChannels()},
                                           FlacCase{"pcm16_mono_to_stereo", SF_FORMAT_PCM_16, 1, 44100, {}},
                                           FlacCase{"pcm16_six_channels_folded", SF_FORMAT_PCM_16, 6, 44100, {}},
                                           FlacCase{"pcm24_resampled", SF_FORMAT_PCM_24, 2, 48000, outputAt(44100)}),
                         [](const auto& info) { return std::string(info.param.label); });

// Each test starts from the same 3 s stereo file, 132300 frames, and from its full decode of
// 264600 floats, which serves as the reference for seeks, tags and damage.
class FlacDecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.path / "take.flac";
        writeAudioFile(path, testSignal(2, 3.0, 44100), SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
        auto decoder = openFile(path, {});
        ASSERT_TRUE(decoder);
        whole = decodeWhole(*decoder);
    }
    TempDir dir;
    std::filesystem::path path;
    std::vector<float> whole;  // interleaved stereo
};

// Blocks are 4096 frames: positions on, just before and after a block's
// start, far in, the last frame, and past the end; reads of several sizes so
// that a block is split between calls.
TEST_F(FlacDecoderTest, SeeksLandOnTheFrameAskedFor) {
    auto decoder = openFile(path, {});
    ASSERT_TRUE(decoder);
    const auto frames = static_cast<std::int64_t>(whole.size() / 2);
    for (const std::int64_t at : {std::int64_t{0}, std::int64_t{1}, std::int64_t{4095}, std::int64_t{4096},
                                  std::int64_t{4097}, std::int64_t{70001}, frames - 1}) {
        ASSERT_TRUE(decoder->seek(at).ok()) << at;
        std::vector<float> got;
        // Together the reads ask for 5701 frames. The 5000 is larger than a block, so that read
        // has to cross at least one block boundary wherever the seek landed.
        for (const int size : {700, 5000, 1}) {
            std::vector<float> part(static_cast<std::size_t>(size) * 2);
            auto n = decoder->read(part.data(), size);
            ASSERT_TRUE(n.ok()) << n.error();
            got.insert(got.end(), part.begin(), part.begin() + *n * 2);
        }
        const auto from = static_cast<std::size_t>(at) * 2;
        const std::vector<float> expected(
            whole.begin() + static_cast<std::ptrdiff_t>(from),
            whole.begin() + static_cast<std::ptrdiff_t>(std::min(whole.size(), from + got.size())));
        // The expected range above is cut to the length that was read, so a short read would still
        // match it; this check is what pins the length.
        EXPECT_EQ(got.size(), std::min<std::size_t>(5701 * 2, whole.size() - from)) << at;
        EXPECT_EQ(got, expected) << at;
    }
    // Seeking to the end or beyond it succeeds, and the read that follows reports zero frames
    // rather than an error.
    for (const std::int64_t past : {frames, frames + 10}) {
        ASSERT_TRUE(decoder->seek(past).ok());
        float frame[2];
        EXPECT_EQ(*decoder->read(frame, 1), 0) << past;
    }
    // And back from the end.
    ASSERT_TRUE(decoder->seek(2).ok());
    float frame[2];
    ASSERT_EQ(*decoder->read(frame, 1), 1);
    // Frame 2 of interleaved stereo starts at sample 4.
    EXPECT_EQ(frame[0], whole[4]);
}

// An ID3v2 tag before the stream (as a few taggers write) is skipped.
TEST_F(FlacDecoderTest, ATagBeforeTheStreamIsSkipped) {
    std::vector<std::byte> tagged(10 + 300, std::byte{0});
    // The last four bytes are the tag's size with seven bits used in each, not counting these ten
    // header bytes.
    const char header[] = {'I', 'D', '3', 4, 0, 0, 0, 0, 2, 44};  // size 2 * 128 + 44 = 300
    for (std::size_t i = 0; i < sizeof header; ++i) tagged[i] = static_cast<std::byte>(header[i]);
    const auto flac = readBytes(path);
    tagged.insert(tagged.end(), flac.begin(), flac.end());
    auto decoder = Decoder::openMemory(tagged, DecodeOptions{});
    ASSERT_TRUE(decoder.ok()) << decoder.error();
    EXPECT_EQ(decodeWhole(**decoder), whole);
}

// A file cut short or damaged in the middle still gives what can be decoded,
// the same as before the damage, and no error for the damage alone.
TEST_F(FlacDecoderTest, DamagedOrCutFilesDecodeWhatTheyHold) {
    const auto bytes = readBytes(path);
    std::vector<std::byte> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
    std::vector<std::byte> damaged = bytes;
    // XOR with a nonzero value changes each of the 64 bytes, whatever it held.
    for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) damaged[i] ^= std::byte{0x5A};

    for (const auto* data : {&cut, &damaged}) {
        auto decoder = Decoder::openMemory(*data, DecodeOptions{});
        ASSERT_TRUE(decoder.ok()) << decoder.error();
        const auto got = decodeWhole(**decoder);
        // Half of the bytes should hold roughly half of the samples, so a third leaves a margin.
        // The assertion also keeps the comparison below from reading past the end of the decoded
        // data.
        ASSERT_GT(got.size(), whole.size() / 3);
        ASSERT_LE(got.size(), whole.size());
        const std::size_t prefix = whole.size() / 3;
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(prefix), whole.begin()));
    }
    // A FLAC stream opens with a 4-byte marker, a 4-byte block header and 34 bytes of stream
    // information, so 20 bytes end inside that information and opening must fail.
    std::vector<std::byte> headerOnly(bytes.begin(), bytes.begin() + 20);
    EXPECT_FALSE(Decoder::openMemory(headerOnly, DecodeOptions{}).ok());
}

}  // namespace
}  // namespace tonvik::engine::testing
