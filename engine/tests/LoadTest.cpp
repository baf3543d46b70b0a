/*
 * Tests how the engine takes in audio, decoded from bytes in memory or streamed from a file, and
 * what it then renders. Most tests write a generated signal to a temporary directory with
 * libsndfile, load it, start a voice and compare the rendered samples with values computed from
 * the signal. Where streaming is under test, the same file is often also played from memory as the
 * reference, with one voice panned hard left and the other hard right, or one after the other.
 * Commands to voices are followed by a render, whose output shows their effect. The last tests
 * cover source names: replacing, reusing and loading from several threads at once.
 */
#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <future>
#include <thread>

#include "EngineTestSupport.h"

namespace tonvik::engine::testing {
namespace {

class LoadTest : public OfflineEngineTest {
protected:
    TempDir dir;

    struct SideBySide {
        // Both handles stay kNoVoice and both vectors stay empty when a load fails, so callers
        // check the vector size before indexing.
        VoiceHandle disk = kNoVoice, memory = kNoVoice;
        std::vector<float> left, right;  // the streamed voice, the one from memory
    };
    // A ramp of `seconds` in a file, streamed hard left and played from
    // memory hard right: renders `before` frames, seeks both voices to the
    // frame `to` in one batch and returns the `after` frames rendered next.
    SideBySide renderAcrossASeek(double seconds, int before, double to, int after) {
        SideBySide result;
        const auto path = dir.path / "ramp.wav";
        writeAudioFile(path, ramp(seconds), SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        auto memory = engine.loadFromBytes("ramp", readBytes(path));
        auto streamed = engine.loadStream(path.string());
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and
        // cannot be used in a function that returns one. The early return below does the stopping.
        EXPECT_TRUE(memory.ok() && streamed.ok());
        if (!memory.ok() || !streamed.ok()) return result;
        // Hard panning keeps the voices apart in one render: output channel 0 carries just the
        // stream, channel 1 just the memory voice.
        result.disk = play(*streamed, 1.0f, -1.0f);
        result.memory = play(*memory, 1.0f, 1.0f);
        render(before);

        // The comparison holds only if both voices jump at the same output frame, hence one batch
        // for the two seeks.
        CommandBatch seek;
        seek.seek(result.disk, to);
        seek.seek(result.memory, to);
        engine.submit(std::move(seek));
        const auto out = render(after);
        result.left = channelOf(out, 0);
        result.right = channelOf(out, 1);
        return result;
    }
};

// Counts sign changes between neighbours within [from, to); zero counts as positive. The samples
// -0.1, 0.0, 0.2, -0.3 give 2. The loop starts at from + 1, so nothing before `from` is read, and
// a range of fewer than two samples gives 0.
int zeroCrossings(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    int count = 0;
    for (std::size_t i = from + 1; i < to; ++i) count += (samples[i - 1] < 0.0f) != (samples[i] < 0.0f);
    return count;
}

// One file to encode. The label becomes part of the gtest name, so it must be unique and made of
// letters, digits and underscores. The format is libsndfile's container and codec flags combined.
struct FormatCase {
    const char* label;
    const char* extension;
    int format;
    int rate;
    int channels;
};

class FormatTest : public LoadTest, public ::testing::WithParamInterface<FormatCase> {
protected:
    // A 440 Hz tone at amplitude 0.5: the rendered left channel keeps its
    // level and pitch whatever the container, codec, rate and channel count.
    void expectTone(VoiceHandle voice, double expectedSec) {
        // One second of the whole mix is measured, not a single voice, so nothing else may be
        // sounding when this is called.
        const auto left = channelOf(render(44100), 0);
        const std::size_t from = 4410, to = 39690;  // skip codec start-up and end padding
        // A sine's RMS is its amplitude over the square root of two, here about 0.354. The
        // tolerance leaves room for lossy codecs.
        EXPECT_NEAR(rms(left, from, to), 0.5 / std::sqrt(2.0), 0.04);
        // A sine crosses zero twice per cycle, so 440 Hz gives 880 crossings a second. The window
        // of 35280 frames is 0.8 s, or about 704 crossings.
        const double crossingsPerSecond = zeroCrossings(left, from, to) / ((to - from) / 44100.0);
        EXPECT_NEAR(crossingsPerSecond, 880.0, 15.0);
        (void)voice;
        (void)expectedSec;
    }
};

TEST_P(FormatTest, LoadsFromBytesAndStreamsFromDisk) {
    const auto& c = GetParam();
    const auto path = dir.path / (std::string("tone.") + c.extension);
    writeAudioFile(path, sine(440.0, 0.5f, 1.0, c.channels, c.rate), c.format);
    const auto bytes = readBytes(path);
    ASSERT_FALSE(bytes.empty());

    auto memory = engine.loadFromBytes("memory", bytes);
    ASSERT_TRUE(memory.ok()) << memory.error();
    const auto info = engine.sourceInfo(*memory);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->kind, SourceKind::InMemory);
    // Lossy codecs may add padding, so the length is compared to within a tenth of a second.
    EXPECT_NEAR(info->durationSec, 1.0, 0.1);
    expectTone(play(*memory, 1.0f, -1.0f), 1.0);
    // Removes the first source and its voice, so that the second measurement hears the stream
    // alone.
    engine.disposeAll();

    auto streamed = engine.loadStream(path.string());
    ASSERT_TRUE(streamed.ok()) << streamed.error();
    EXPECT_EQ(engine.sourceInfo(*streamed)->kind, SourceKind::Streamed);
    // A streamed source is registered under its path, which serves as its name for lookups.
    EXPECT_EQ(engine.findSource(path.string()), *streamed);
    expectTone(play(*streamed, 1.0f, -1.0f), 1.0);
}

// The 22050 and 48000 Hz cases also exercise rate conversion, since the output is measured at
// 44100 Hz. Opus has no 44100 Hz mode, so its case uses 48000.
INSTANTIATE_TEST_SUITE_P(
    Formats, FormatTest,
    ::testing::Values(FormatCase{"wav_22k_mono", "wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 1},
                      FormatCase{"flac_stereo", "flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 2},
                      FormatCase{"vorbis_stereo", "ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 2},
                      FormatCase{"opus_48k_mono", "opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, 1},
                      FormatCase{"mp3_stereo", "mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 2}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(LoadTest, CorruptOrUnsupportedAudioFailsWithAnErrorText) {
    std::vector<std::byte> noise(4096);
    // A fixed pattern, so each run sees the same bytes. It starts 13, 252, 235, which is no audio
    // file signature.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::byte>((i * 7919u + 13u) & 0xFF);
    auto truncated = wavBytes(constant(0.5f, 0.5));
    // The RIFF header takes 12 bytes and a format chunk at least 24, so 20 bytes cannot hold a
    // complete format description.
    truncated.resize(20);
    const std::vector<std::byte> empty;

    for (const std::vector<std::byte>* bytes :
         std::initializer_list<const std::vector<std::byte>*>{&noise, &truncated, &empty}) {
        auto result = engine.loadFromBytes("broken", *bytes);
        ASSERT_FALSE(result.ok());
        EXPECT_FALSE(result.error().empty());
        // A failed load must not keep the name. If it did, the next round would be handed the held
        // source instead of decoding its own bytes.
        EXPECT_FALSE(engine.findSource("broken").has_value());
    }

    const auto textFile = dir.path / "notes.txt";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the engine opens the file.
    std::ofstream(textFile) << "not audio at all";
    for (const std::filesystem::path& path : {textFile, dir.path / "missing.ogg"}) {
        auto result = engine.loadStream(path.string());
        ASSERT_FALSE(result.ok());
        EXPECT_NE(result.error().find(path.string()), std::string::npos) << result.error();
    }

    // The engine is unharmed.
    const SourceId fine = load("fine", constant(0.25f, 0.1));
    play(fine, 1.0f, -1.0f);
    EXPECT_FLOAT_EQ(channelOf(render(256), 0)[10], 0.25f);
}

struct StreamFileCase {
    const char* label;
    const char* extension;
    int format;
};

class StreamFileTest : public LoadTest, public ::testing::WithParamInterface<StreamFileCase> {};

// Files far larger than the reader's buffer, sought backwards and forwards:
// the disk reader must hand the codec the bytes the memory reader does.
TEST_P(StreamFileTest, StreamedAndInMemorySourcesOfOneFileRenderIdentically) {
    const auto path = dir.path / (std::string("take.") + GetParam().extension);
    Signal signal = sine(523.0, 0.4f, 4.0, 2);
    // The right channel becomes a ramp, whose value tells the frame it came from. A misplaced read
    // would therefore show as a wrong value, which a periodic tone alone could hide.
    for (std::size_t i = 0; i < signal.frames(); ++i)
        signal.channels[1][i] = rampValue(static_cast<std::int64_t>(i)) * 0.5f;
    writeAudioFile(path, signal, GetParam().format);

    // Puts a source through a fixed series of play, pause, seek and resume, and returns the two
    // audible stretches joined. Both sources get the same calls and render sizes, so the results
    // can be compared sample by sample.
    auto renderVoice = [&](SourceId source) {
        const VoiceHandle voice = play(source, 0.8f, 0.2f);
        auto first = render(30000);
        engine.setPause(voice, true);
        render(256);
        // A forward jump made while paused: 30000 frames have played, and 2345 ms is near frame
        // 103414. The short render that follows lets the seek take effect before the voice
        // resumes.
        engine.seek(voice, 2345.0);
        render(256);
        engine.setPause(voice, false);
        auto second = render(30000);
        // Ends this voice so that it does not sound in the next source's render.
        engine.stop(voice);
        first.insert(first.end(), second.begin(), second.end());
        return first;
    };

    auto memory = engine.loadFromBytes("take", readBytes(path));
    ASSERT_TRUE(memory.ok());
    auto streamed = engine.loadStream(path.string());
    ASSERT_TRUE(streamed.ok());
    const auto fromMemory = renderVoice(*memory);
    const auto fromDisk = renderVoice(*streamed);
    ASSERT_EQ(fromMemory.size(), fromDisk.size());
    // Two silent renders would also be equal, so the level is checked first.
    EXPECT_GT(rms(fromMemory), 0.1);
    EXPECT_EQ(fromMemory, fromDisk);
}

INSTANTIATE_TEST_SUITE_P(Formats, StreamFileTest,
                         ::testing::Values(StreamFileCase{"wav_pcm24", "wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
                                           StreamFileCase{"flac_pcm16", "flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(LoadTest, AStreamSoughtWhilePlayingCatchesUpWithAnInMemoryVoice) {
    const auto run = renderAcrossASeek(4.0, 4096, 3000.0, 4096);
    ASSERT_EQ(run.left.size(), 4096u);
    // The stream is silent for at most one block, fades in, then runs in step.
    EXPECT_EQ(run.left[0], 0.0f);
    // 3000 ms at 44100 Hz is frame 132300. The memory voice is there on the first frame after the
    // seek.
    EXPECT_FLOAT_EQ(run.right[0], rampValue(132300));
    for (std::size_t i = 1024; i < run.left.size(); ++i) ASSERT_EQ(run.left[i], run.right[i]) << "frame " << i;
    // The stream's position keeps counting through its silent start, otherwise it would lag behind
    // the memory voice here.
    EXPECT_DOUBLE_EQ(engine.playPositionSec(run.disk), engine.playPositionSec(run.memory));
}

// A ring of two decoder chunks: the decoder fills it in place, so a fill
// that reached the file's end leaves the ring's positions off the chunk grid,
// and later fills stop short at the ring's end before wrapping.
class SmallRingLoadTest : public LoadTest {
protected:
    EngineConfig config() const override {
        EngineConfig c = LoadTest::config();
        c.streamBufferFrames = 8192;
        return c;
    }
};

TEST_F(SmallRingLoadTest, AStreamSoughtBackAfterItsFileWasReadPlaysOnAcrossTheRingsEnd) {
    // Frame 44000 comes with the decoder's last, short read (frames 40960 to
    // 44100), so when the seek arrives the ring's write position is off the
    // chunk grid.
    const auto run = renderAcrossASeek(1.0, 44000, 0.0, 30000);
    // 30000 frames are more than three times the ring's 8192, so playback crosses the ring's end
    // repeatedly after the seek.
    ASSERT_EQ(run.left.size(), 30000u);
    for (std::size_t i = 1024; i < run.left.size(); ++i) ASSERT_EQ(run.left[i], run.right[i]) << "frame " << i;
    // The loop shows that the voices agree; this shows that they agree on the right frame.
    EXPECT_FLOAT_EQ(run.right.back(), rampValue(29999));
}

TEST_F(LoadTest, StreamedVoiceEndsAtTheEndOfItsFile) {
    const auto path = dir.path / "short.flac";
    writeAudioFile(path, constant(0.3f, 0.2, 2), SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    auto source = engine.loadStream(path.string());
    ASSERT_TRUE(source.ok());
    const VoiceHandle voice = play(*source, 1.0f, -1.0f);
    // The file has 8820 frames. This stops at 4410, halfway; the next render goes on to 13230,
    // past the end.
    render(44100 / 10);
    EXPECT_TRUE(engine.isValidVoiceHandle(voice));
    render(44100 / 5);
    EXPECT_FALSE(engine.isValidVoiceHandle(voice));
}

TEST_F(LoadTest, ReplacingAHeldNameYieldsTheNewSound) {
    const SourceId first = load("synth_layer", constant(0.1f, 1.0));
    const VoiceHandle oldVoice = play(first, 1.0f, -1.0f);
    render(256);

    auto replaced = engine.loadFromBytes("synth_layer", wavBytes(constant(0.3f, 1.0)), LoadMode::Replace);
    ASSERT_TRUE(replaced.ok());
    EXPECT_NE(*replaced, first);
    EXPECT_EQ(engine.findSource("synth_layer"), *replaced);
    EXPECT_EQ(engine.sourceCount(), 1u);
    // The old voice is invalid as soon as the replacing load returns, with no render in between.
    EXPECT_FALSE(engine.isValidVoiceHandle(oldVoice));
    EXPECT_FALSE(engine.play(first).ok());

    play(*replaced, 1.0f, -1.0f);
    // Exactly 0.3 means the old sound is gone; with both in the mix it would be 0.4.
    EXPECT_FLOAT_EQ(channelOf(render(256), 0).back(), 0.3f);
}

TEST_F(LoadTest, LoadingAHeldNameAgainWithoutReplaceYieldsTheHeldSource) {
    const SourceId first = load("master.wav", constant(0.1f, 1.0));
    const std::vector<std::byte> garbage(64, std::byte{0x42});  // not even decoded
    // These bytes are not audio, so success has to come from the name lookup.
    auto again = engine.loadFromBytes("master.wav", garbage);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, first);
    play(*again, 1.0f, -1.0f);
    EXPECT_FLOAT_EQ(channelOf(render(256), 0).back(), 0.1f);
}

TEST_F(LoadTest, ConcurrentLoadsFromWorkerThreadsAreSafe) {
    const auto bytes = wavBytes(sine(220.0, 0.3f, 0.5));
    std::vector<std::future<Result<SourceId>>> loads;
    for (int i = 0; i < 6; ++i) {
        const std::string name = i < 3 ? "shared" : "own_" + std::to_string(i);
        // The name is captured by copy because it dies with this loop pass, while the thread may
        // still run. The engine and the bytes outlive the futures, whose destructors wait for the
        // threads. Without std::launch::async the loads could be deferred and run one by one in
        // get().
        loads.push_back(std::async(std::launch::async, [&, name] { return engine.loadFromBytes(name, bytes); }));
    }
    std::vector<SourceId> ids;
    for (auto& load : loads) {
        auto result = load.get();
        ASSERT_TRUE(result.ok());
        ids.push_back(*result);
    }
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(ids[1], ids[2]);
    // One source for the three "shared" loads plus three with names of their own.
    EXPECT_EQ(engine.sourceCount(), 4u);
}

}  // namespace
}  // namespace tonvik::engine::testing
