// FFT correctness, decoding/encoding round trips, resampling and the RMS envelope.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include <sndfile.h>

#include "dsp/audio_io.h"
#include "dsp/fft.h"
#include "dsp/rms_envelope.h"
#include "dsp/stem_analysis.h"
#include "common/synth_voice.h"
#include "common/temp_dir.h"
#include "service_fixture.h"

namespace fs = std::filesystem;
using namespace tonvik;

namespace {

using processing::testing::pcm16Wav;
using testsupport::TempDir;

// The end is clamped to the buffer, so the default of SIZE_MAX means "to the last sample". An
// empty range, or a start past the end, gives 0 instead of a division by zero. The squares are
// summed in double so that long buffers do not lose small terms.
double rms(const std::vector<float>& x, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  to = std::min(to, x.size());
  double sum = 0.0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
  return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

// Frequency from zero crossings over the middle of a steady tone.
double crossingFrequency(const std::vector<float>& x, int rateHz) {
  // Only the middle half is examined, which keeps codec padding and resampler edges at either end
  // out of the measurement.
  const std::size_t from = x.size() / 4, to = 3 * x.size() / 4;
  std::size_t first = 0, last = 0, count = 0;
  // Only upward crossings count, so a steady tone yields one per period. Starting at from + 1
  // keeps x[i - 1] inside the window.
  for (std::size_t i = from + 1; i < to; ++i)
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      if (count == 0) first = i;
      last = i;
      ++count;
    }
  // A run of count crossings spans count - 1 periods. One second of 440 Hz at 44100 Hz gives about
  // 220 crossings in the middle half; 219 periods over some 21950 samples come to 219 * 44100 /
  // 21950 = 440.0. Fewer than two crossings give 0, which fails the callers' frequency checks.
  return count > 1 ? (count - 1) * static_cast<double>(rateHz) / static_cast<double>(last - first) : 0.0;
}

}  // namespace

class FftSizes : public ::testing::TestWithParam<std::size_t> {};

// Checks the transform against a DFT summed term by term in double precision, then against itself
// on an aligned buffer, and finally undoes it with the inverse.
TEST_P(FftSizes, MatchesDirectDftAndInvertsExactly) {
  const std::size_t n = GetParam();
  std::vector<dsp::Complex> x(n), spectrum;
  for (std::size_t i = 0; i < n; ++i)
    x[i] = dsp::Complex(static_cast<float>(std::sin(0.37 * i) + 0.25 * std::cos(1.9 * i)),
                        static_cast<float>(0.1 * i / n));
  // The transform works in place, so x stays untouched as the input for the direct sum, the
  // aligned copy and the final comparison.
  spectrum = x;
  dsp::Fft fft(n);
  fft.forward(spectrum.data());
  double worst = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    std::complex<double> direct = 0.0;
    // Reducing k * i modulo n before the multiplication drops whole turns and keeps the angle
    // small, which preserves precision. With n = 8, k = 3 and i = 5, 15 % 8 = 7 gives the same
    // phasor as 15.
    for (std::size_t i = 0; i < n; ++i)
      direct += std::complex<double>(x[i]) * std::polar(1.0, -2.0 * M_PI * static_cast<double>(k * i % n) / n);
    worst = std::max(worst, std::abs(direct - std::complex<double>(spectrum[k])));
  }
  // Rounding error and bin magnitudes grow with the size, so the bound scales with the square root
  // of n: 0.008 for 64 points, 0.032 for 1024.
  EXPECT_LT(worst, 1e-3 * std::sqrt(static_cast<double>(n)));
  // SIMD-aligned buffers take another code path; it must agree.
  dsp::ComplexBuffer aligned(x.begin(), x.end());
  fft.forward(aligned.data());
  for (std::size_t k = 0; k < n; ++k) EXPECT_NEAR(std::abs(aligned[k] - spectrum[k]), 0.0, 1e-3) << k;
  // Nothing is divided by n here, so inverse() has to apply the 1/n scaling itself. Without it a
  // 1024-point round trip would come back 1024 times too large.
  fft.inverse(spectrum.data());
  for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(std::abs(spectrum[i] - x[i]), 0.0, 1e-4);
}

// The direct sum costs n * n terms, about a million at 1024, which limits how large a size is
// practical here.
INSTANTIATE_TEST_SUITE_P(PowersOfTwo, FftSizes, ::testing::Values(2, 8, 64, 1024));

TEST(Fft, RejectsSizesThatAreNotPowersOfTwo) { EXPECT_THROW(dsp::Fft(1000), std::invalid_argument); }

struct FormatCase {
  // Serves as the file extension and as the suffix of the test name, so it must be unique in the
  // suite and limited to characters gtest accepts in names.
  const char* name;
  dsp::AudioFileFormat format;
  // Largest allowed level change per channel. 0.01 dB is about 0.1 % in amplitude; the 0.5 dB
  // granted to the lossy formats is about 6 %.
  double toleranceDb;
};

class EncodeDecode : public ::testing::TestWithParam<FormatCase> {};

TEST_P(EncodeDecode, RoundTripKeepsLevelPitchAndLength) {
  TempDir dir;
  const std::string path = dir.file(std::string("tone.") + GetParam().name);
  dsp::AudioBuffer tone;
  tone.sampleRateHz = 44100;
  // The channels differ in both pitch and level, so swapped, mixed or duplicated channels fail the
  // checks below.
  tone.channels = {testfx::makeTone(440.0, 1.0, 44100, 0.5), testfx::makeTone(660.0, 1.0, 44100, 0.25)};
  ASSERT_TRUE(dsp::writeAudioFile(path, GetParam().format, tone).ok());
  ASSERT_TRUE(dsp::probeAudioFile(path).ok());
  auto decoded = dsp::decodeAudioFile(path);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  ASSERT_EQ(decoded->channelCount(), 2);
  EXPECT_EQ(decoded->sampleRateHz, 44100);
  // Lossy codecs work in blocks and may pad the ends, so the length may be off by up to 2048
  // frames, about 46 ms.
  EXPECT_NEAR(static_cast<double>(decoded->frameCount()), 44100.0, 2048.0);
  for (int ch = 0; ch < 2; ++ch) {
    // The window leaves out roughly the first and last 0.1 s, where padding would lower the level.
    // Amplitude 0.5 has an RMS of 0.354, or -9.0 dB; the second channel, at half that amplitude,
    // lies 6 dB lower.
    const double expectedDb = 20.0 * std::log10(rms(tone.channels[ch], 4410, 40000));
    const double gotDb = 20.0 * std::log10(rms(decoded->channels[ch], 4410, 40000));
    EXPECT_NEAR(gotDb, expectedDb, GetParam().toleranceDb) << "channel " << ch;
  }
  EXPECT_NEAR(crossingFrequency(decoded->channels[0], 44100), 440.0, 2.0);
  EXPECT_NEAR(crossingFrequency(decoded->channels[1], 44100), 660.0, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Formats, EncodeDecode,
                         ::testing::Values(FormatCase{"wav", dsp::AudioFileFormat::Wav, 0.01},
                                           FormatCase{"flac", dsp::AudioFileFormat::Flac, 0.05},
                                           FormatCase{"ogg", dsp::AudioFileFormat::OggVorbis, 0.5},
                                           FormatCase{"mp3", dsp::AudioFileFormat::Mp3, 0.5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Decode, RejectsFilesThatAreNotAudio) {
  TempDir dir;
  const std::string path = dir.file("notes.txt");
  // The stream is a temporary that is destroyed at the end of this statement, so the text is
  // flushed and the file closed before the probe opens it.
  std::ofstream(path) << "this is plainly not an audio file, just some text that is long enough to look like data\n";
  EXPECT_FALSE(dsp::probeAudioFile(path).ok());
  auto decoded = dsp::decodeAudioFile(path);
  ASSERT_FALSE(decoded.ok());
  EXPECT_FALSE(decoded.error().message.empty());
  // No file was written under this name, so a path that cannot be opened must come back as an
  // error result too.
  EXPECT_FALSE(dsp::probeAudioFile(dir.file("missing.wav")).ok());
}

TEST(Resample, ConvertsRateAndKeepsPitch) {
  dsp::AudioBuffer tone;
  tone.sampleRateHz = 48000;
  tone.channels = {testfx::makeTone(1000.0, 0.5, 48000, 0.5)};
  auto converted = dsp::resample(tone, 44100);
  ASSERT_TRUE(converted.ok()) << converted.error().message;
  EXPECT_EQ(converted->sampleRateHz, 44100);
  // Half a second at 48000 Hz is 24000 frames, and 24000 * 44100 / 48000 = 22050. The four frames
  // of slack cover rounding and filter edges.
  EXPECT_NEAR(static_cast<double>(converted->frameCount()), 22050.0, 4.0);
  EXPECT_NEAR(crossingFrequency(converted->channels[0], 44100), 1000.0, 2.0);
  // A sine of amplitude 0.5 has an RMS of 0.354, so this catches a resampler that changes the gain
  // along with the rate.
  EXPECT_NEAR(rms(converted->channels[0], 2000, 20000), 0.5 / std::sqrt(2.0), 0.01);
}

TEST(RmsEnvelope, TenValuesPerSecondFollowTheLevel) {
  std::vector<float> signal = testfx::makeTone(220.0, 1.0, 22050, 0.5);
  // The signal becomes 34177 samples long. At ten values per second a block is 2205 samples, so
  // there are 15 full blocks and a partial one, which must still yield the sixteenth value.
  signal.resize(static_cast<std::size_t>(1.55 * 22050), 0.0f);  // half a second of silence, cut mid-block
  const auto envelope = dsp::rmsEnvelope(signal, 22050, 10.0);
  ASSERT_EQ(envelope.size(), 16u);
  // A block holds exactly 22 periods of 220 Hz, so its RMS does not depend on the phase at which
  // it starts.
  for (int i = 0; i < 10; ++i) EXPECT_NEAR(envelope[i], 0.5 / std::sqrt(2.0), 0.005) << i;
  // Exact zero is required, so no part of the tone may leak into a later block, as overlapping
  // windows would allow.
  for (int i = 10; i < 16; ++i) EXPECT_EQ(envelope[i], 0.0f) << i;
}

struct CompressedCase {
  const char* name;
  // A libsndfile format word: the container combined with the codec by bitwise or.
  int sndfileFormat;
  // Opus does not support 44100 Hz, so its case is written at 48000 Hz and is the one that really
  // needs a rate conversion.
  int rateHz;
};

class CompressedUploads : public ::testing::TestWithParam<CompressedCase> {};

// Songs arrive as MP3 or Opus too; they decode and come out at 44.1 kHz.
TEST_P(CompressedUploads, DecodeAndResampleTo44k1) {
  // The file is written through libsndfile directly, so the decoder meets input that did not come
  // from writeAudioFile.
  TempDir dir;
  const std::string path = dir.file(std::string("song.") + GetParam().name);
  const int rate = GetParam().rateHz;
  const auto tone = testfx::makeTone(440.0, 1.0, rate, 0.5);
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = GetParam().sndfileFormat;
  // On failure there is no handle to ask, and sf_strerror(nullptr) reports the error of the failed
  // open.
  SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
  ASSERT_EQ(sf_writef_float(out, tone.data(), static_cast<sf_count_t>(tone.size())),
            static_cast<sf_count_t>(tone.size()));
  // Closing flushes the encoder's last block and completes the file, so it must come before the
  // probe and the decode.
  sf_close(out);

  ASSERT_TRUE(dsp::probeAudioFile(path).ok());
  auto decoded = dsp::decodeAudioFile(path);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  auto converted = dsp::resample(decoded.value(), dsp::kServiceSampleRateHz);
  ASSERT_TRUE(converted.ok()) << converted.error().message;
  EXPECT_EQ(converted->sampleRateHz, 44100);
  // The codec may add delay or padding, so a tenth of a second is tolerated; the level below is
  // measured between 0.2 s and 0.8 s for the same reason.
  EXPECT_NEAR(converted->durationSec(), 1.0, 0.1);
  EXPECT_NEAR(crossingFrequency(converted->channels[0], 44100), 440.0, 3.0);
  EXPECT_NEAR(rms(converted->channels[0], 8820, 35280), 0.5 / std::sqrt(2.0), 0.05);
}

INSTANTIATE_TEST_SUITE_P(Formats, CompressedUploads,
                         ::testing::Values(CompressedCase{"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100},
                                           CompressedCase{"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// A FLAC whose STREAMINFO leaves the total sample count at 0, which the format allows for "unknown".
std::string flacWithUnknownLength(const TempDir& dir, const std::vector<float>& samples, int rateHz) {
  const std::string path = dir.file("unknown_length.flac");
  dsp::AudioBuffer audio;
  audio.sampleRateHz = rateHz;
  audio.channels = {samples};
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns a string.
  EXPECT_TRUE(dsp::writeAudioFile(path, dsp::AudioFileFormat::Flac, audio).ok());
  std::string bytes = testsupport::readFile(path);
  // "fLaC", a 4-byte block header, then STREAMINFO: the 36-bit count starts in the low nibble of byte 13.
  constexpr std::size_t kCount = 4 + 4 + 13;
  // The high nibble of this byte belongs to the bits-per-sample field and must survive; only the
  // top four bits of the count are cleared.
  bytes[kCount] = static_cast<char>(bytes[kCount] & 0xf0);
  // The other 32 bits of the count. For 44100 samples (0xAC44) the non-zero part sits in the last
  // two of these bytes.
  for (std::size_t i = 1; i <= 4; ++i) bytes[kCount + i] = 0;
  testsupport::writeFile(path, bytes);
  return path;
}

}  // namespace

TEST(Decode, UnknownLengthInTheHeaderStillDecodesTheWholeFile) {
  TempDir dir;
  const auto tone = testfx::makeTone(440.0, 1.0, 44100, 0.5);
  const std::string path = flacWithUnknownLength(dir, tone, 44100);
  ASSERT_TRUE(dsp::probeAudioFile(path).ok());
  auto decoded = dsp::decodeAudioFile(path, dsp::DecodeLimits{60.0});
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  // FLAC is lossless and adds no padding, so the count must match exactly even though the header
  // no longer gives it.
  EXPECT_EQ(decoded->frameCount(), tone.size());
  EXPECT_NEAR(crossingFrequency(decoded->channels[0], 44100), 440.0, 2.0);
  // The third argument asks for the rate conversion during decoding, a path that must also cope
  // without a known length: 44100 frames become about 48000.
  auto resampled = dsp::decodeAudioFile(path, dsp::DecodeLimits{60.0}, 48000);
  ASSERT_TRUE(resampled.ok()) << resampled.error().message;
  EXPECT_EQ(resampled->sampleRateHz, 48000);
  EXPECT_NEAR(static_cast<double>(resampled->frameCount()), 48000.0, 8.0);
}

struct RefusedAudio {
  const char* name;
  // A function rather than a path, because the parameters are built before a test runs and each
  // test creates its own directory.
  std::function<std::string(const TempDir&)> make;  // returns the path
  std::string reason;                               // part of the error message
};

class DecodeRefuses : public ::testing::TestWithParam<RefusedAudio> {};

// Limits of two seconds here stand for the service's minutes: the same checks, cheaper files.
TEST_P(DecodeRefuses, AtProbeAndAtDecode) {
  TempDir dir;
  const std::string path = GetParam().make(dir);
  // The fields are the longest duration in seconds, then the lowest and the highest accepted
  // sample rate.
  const dsp::DecodeLimits limits{2.0, 8000, 384000};
  auto probe = dsp::probeAudioFile(path, limits);
  auto decoded = dsp::decodeAudioFile(path, limits, dsp::kServiceSampleRateHz);
  ASSERT_FALSE(decoded.ok());
  EXPECT_NE(decoded.error().message.find(GetParam().reason), std::string::npos) << decoded.error().message;
  // A length the header cannot state is only found out while decoding.
  if (std::string(GetParam().name) != "too_long_unknown_length") {
    ASSERT_FALSE(probe.ok());
    EXPECT_NE(probe.error().message.find(GetParam().reason), std::string::npos) << probe.error().message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeRefuses,
    ::testing::Values(
        RefusedAudio{"rate_of_1_hz",
                     [](const TempDir& d) {
                       // At 1 Hz these 2000 samples would also last 2000 seconds. Expecting the
                       // rate in the message means that the rate refusal has to win over the
                       // length refusal.
                       testsupport::writeFile(d.file("a.wav"), pcm16Wav(1, std::vector<float>(2000, 0.1f)));
                       return d.file("a.wav");
                     },
                     "8000 Hz"},
        RefusedAudio{"rate_above_384_khz",
                     [](const TempDir& d) {
                       // Only 0.01 s long, so the rate is the only limit it breaks.
                       testsupport::writeFile(d.file("a.wav"), pcm16Wav(400000, std::vector<float>(4000, 0.1f)));
                       return d.file("a.wav");
                     },
                     "384000 Hz"},
        RefusedAudio{"header_only",
                     [](const TempDir& d) {
                       testsupport::writeFile(d.file("a.wav"), pcm16Wav(44100, {}));
                       return d.file("a.wav");
                     },
                     "no samples"},
        RefusedAudio{"too_long_by_header",
                     [](const TempDir& d) {
                       // 24000 samples at 8000 Hz last 3 seconds against a limit of 2. The rate
                       // equals the lower limit, so that bound has to be inclusive or the message
                       // would name the rate.
                       testsupport::writeFile(d.file("a.wav"), pcm16Wav(8000, std::vector<float>(8000 * 3, 0.1f)));
                       return d.file("a.wav");
                     },
                     "limit of 2 seconds"},
        RefusedAudio{
            "too_long_unknown_length",
            [](const TempDir& d) { return flacWithUnknownLength(d, testfx::makeTone(440.0, 3.0, 44100), 44100); },
            "limit of 2 seconds"}),
    [](const auto& info) { return std::string(info.param.name); });

// A stem being rewritten must never be seen half written: readers get the old
// file until the new one is complete, and an abandoned write leaves no trace.
TEST(AudioFileWriter, ReplacesAFinishedFileOnlyWhenComplete) {
  TempDir dir;
  const std::string path = dir.file("bass.flac");
  dsp::AudioBuffer old;
  old.channels = {testfx::makeTone(220.0, 1.0, 44100)};
  ASSERT_TRUE(dsp::writeAudioFile(path, dsp::AudioFileFormat::Flac, old).ok());
  const std::string oldBytes = testsupport::readFile(path);

  // Differs from the old file in pitch and length, so the final decode shows which of the two is
  // on disk.
  const auto block = testfx::makeTone(330.0, 0.5, 44100);
  const float* planar[] = {block.data()};
  {
    // This writer goes out of scope without close(), so its destructor has to discard what was
    // written.
    auto abandoned = dsp::AudioFileWriter::open(path, dsp::AudioFileFormat::Flac, 44100, 1);
    ASSERT_TRUE(abandoned.ok()) << abandoned.error().message;
    ASSERT_TRUE((*abandoned)->write(planar, block.size()).ok());
    EXPECT_EQ(testsupport::readFile(path), oldBytes) << "the finished file changed while a new one was written";
  }
  EXPECT_EQ(testsupport::readFile(path), oldBytes);
  // Exactly one directory entry may remain, the finished file, whatever name the writer gives its
  // temporary.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
      << "a temporary file was left";

  auto replacing = dsp::AudioFileWriter::open(path, dsp::AudioFileFormat::Flac, 44100, 1);
  ASSERT_TRUE(replacing.ok());
  ASSERT_TRUE((*replacing)->write(planar, block.size()).ok());
  EXPECT_EQ(testsupport::readFile(path), oldBytes);
  // close() is the step that puts the new file in place; up to the line before, readers still get
  // the old bytes.
  ASSERT_TRUE((*replacing)->close().ok());
  auto decoded = dsp::decodeAudioFile(path);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  EXPECT_EQ(decoded->frameCount(), block.size());
  EXPECT_NEAR(crossingFrequency(decoded->channels[0], 44100), 330.0, 2.0);
}

TEST(StemFileSink, KeepsTheAnalysisCopyOnDiskUntilItIsTakenOnce) {
  // A separation writes every stem at once; the analysis copies of a 20-minute song held in memory together came
  // to 1.3 GB. Each now waits in its own file beside the stem.
  const testsupport::TempDir dir("tonvik-stem-sink");
  const std::string path = dir.file("vocals.flac");
  const auto tone = testfx::makeTone(220.0, 3.0, 44100, 0.5);
  {
    auto sink = dsp::StemFileSink::open(path, dsp::AudioFileFormat::Flac, 44100, 2);
    ASSERT_TRUE(sink.ok());
    // A refused early call must also leave the sink usable, since the same sink is written,
    // finished and read below.
    EXPECT_FALSE(sink.value()->takeAnalysisMono().ok());  // not before the stem is finished
    // Blocks of uneven length, as a separation emits them.
    for (std::size_t at = 0, step = 300; at < tone.size(); at += step, step = step == 300 ? 2048 : 300) {
      const std::size_t n = std::min(step, tone.size() - at);
      // Both channels point at the same samples, so their average is the tone itself and can be
      // compared with it directly. A mix that summed the channels would come out twice as loud.
      const float* planar[2] = {tone.data() + at, tone.data() + at};
      ASSERT_TRUE(sink.value()->write(planar, n).ok());
    }
    EXPECT_TRUE(std::filesystem::exists(path + ".mono.part"));
    ASSERT_TRUE(sink.value()->finish().ok());
    auto mono = sink.value()->takeAnalysisMono();
    ASSERT_TRUE(mono.ok()) << mono.error().message;
    EXPECT_FALSE(std::filesystem::exists(path + ".mono.part"));
    // The reference is resampled in one call, so state lost between the sink's uneven blocks would
    // show up as a difference.
    const auto expected = dsp::resampleMono(tone, 44100, dsp::kAnalysisRateHz);
    ASSERT_TRUE(expected.ok());
    ASSERT_NEAR(static_cast<double>(mono->size()), static_cast<double>(expected->size()), 2.0);
    double worst = 0.0;
    // A thousand samples at each end are skipped because filter edges may differ there. Writing i
    // + 1000 < size avoids the unsigned wraparound of size - 1000 on a short result, and the size
    // check above keeps the index within mono as well.
    for (std::size_t i = 1000; i + 1000 < expected->size(); ++i)
      worst = std::max(worst, static_cast<double>(std::abs((*mono)[i] - (*expected)[i])));
    EXPECT_LT(worst, 1e-3);
    EXPECT_NEAR(sink.value()->monoRms(), 0.5 / std::sqrt(2.0), 1e-3);
    EXPECT_FALSE(sink.value()->takeAnalysisMono().ok());  // once
  }
  // Taking the copy and destroying the sink must leave the finished stem itself in place.
  EXPECT_TRUE(std::filesystem::exists(path));
  // A job stopped before its stems were read leaves no copy behind.
  {
    // finish() is not called here, so removing the copy falls to the destructor at the end of the
    // scope.
    auto sink = dsp::StemFileSink::open(dir.file("bass.flac"), dsp::AudioFileFormat::Flac, 44100, 1);
    ASSERT_TRUE(sink.ok());
    const float* planar[1] = {tone.data()};
    ASSERT_TRUE(sink.value()->write(planar, tone.size()).ok());
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("bass.flac") + ".mono.part"));
}
