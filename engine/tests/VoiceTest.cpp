/*
 * Tests the life of a voice: starting, pausing, seeking, gain, reaching its end, and what its
 * handle means afterwards. Sources are ramps, whose sample values reveal the frame being played,
 * or constants, whose output level reveals the gain. Commands are issued between renders and take
 * effect in the rendered audio, while handles become invalid at once on stop or dispose. The last
 * two tests use the callback counters to check that rendering neither allocates nor locks, and
 * that the counters themselves work.
 */
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include "EngineTestSupport.h"
#include "tonvik/engine/Realtime.h"

namespace tonvik::engine::testing {
namespace {

class VoiceTest : public OfflineEngineTest {};

// Two voices of one ramp, hard left and hard right: the left and right output
// channels are equal exactly when the voices are sample-aligned.
TEST_F(VoiceTest, VoicesStartedTogetherStayAlignedThroughSeekPauseAndResume) {
    const SourceId source = load("ramp", ramp(3.0));
    // The last argument starts the voice paused, so both can be in place before one batch releases
    // them.
    const VoiceHandle left = play(source, 1.0f, -1.0f, true);
    render(300);  // the second voice arrives in a later block than the first
    const VoiceHandle right = play(source, 1.0f, 1.0f, true);
    render(300);

    // Equal channels show that the voices agree with each other; the first sample then shows that
    // they are at the expected frame of the source. A failed ASSERT leaves just this lambda, not
    // the test.
    auto expectAligned = [&](const std::vector<float>& out, std::int64_t firstFrame) {
        const auto l = channelOf(out, 0), r = channelOf(out, 1);
        ASSERT_EQ(l, r);
        EXPECT_FLOAT_EQ(l.front(), rampValue(firstFrame));
    };

    CommandBatch start;
    start.setPause(left, false);
    start.setPause(right, false);
    engine.submit(std::move(start));
    expectAligned(render(1000), 0);

    CommandBatch seek;
    seek.seek(left, 1000.0);
    seek.seek(right, 1000.0);
    engine.submit(std::move(seek));
    // 1000 ms is frame 44100, wherever the voices were before.
    expectAligned(render(700), 44100);

    CommandBatch pause;
    pause.setPause(left, true);
    pause.setPause(right, true);
    engine.submit(std::move(pause));
    const auto silent = render(512);
    // Exactly zero over the whole render, so a pause takes hold from its first frame, without a
    // fade.
    EXPECT_EQ(rms(silent), 0.0);

    CommandBatch resume;
    resume.setPause(left, false);
    resume.setPause(right, false);
    engine.submit(std::move(resume));
    // 700 frames were played after the seek, and the 512 rendered during the pause did not move
    // the voices.
    expectAligned(render(600), 44100 + 700);
    EXPECT_DOUBLE_EQ(engine.playPositionSec(left), engine.playPositionSec(right));
}

// A seek target in milliseconds and the source frame it must land on at 44100 Hz.
struct SeekCase {
    double positionMs;
    std::int64_t expectedFrame;
};

class SeekTest : public OfflineEngineTest, public ::testing::WithParamInterface<SeekCase> {};

TEST_P(SeekTest, SeekPlacesTheVoiceAtTheTimeInMilliseconds) {
    const SourceId source = load("ramp", ramp(4.0));
    const VoiceHandle voice = play(source, 1.0f, -1.0f, true);
    // The voice is still paused, so the render that follows applies the seek without moving on
    // from the target.
    engine.seek(voice, GetParam().positionMs);
    render(256);
    // The tolerance is far below one frame (about 23 microseconds), so the position must be that
    // of a whole frame.
    EXPECT_NEAR(engine.playPositionSec(voice), GetParam().expectedFrame / 44100.0, 1e-9);

    engine.setPause(voice, false);
    const auto left = channelOf(render(256), 0);
    EXPECT_FLOAT_EQ(left.front(), rampValue(GetParam().expectedFrame));
    EXPECT_FLOAT_EQ(left.back(), rampValue(GetParam().expectedFrame + 255));
    // One block of 256 frames moves the position by exactly 256 frames.
    EXPECT_NEAR(engine.playPositionSec(voice), (GetParam().expectedFrame + 256) / 44100.0, 1e-9);
}

// Positions fall on whole frames: 10.5 ms is 463.05 frames and gives 463, 3063 ms is 135078.3 and
// gives 135078. A negative time means the start.
INSTANTIATE_TEST_SUITE_P(Positions, SeekTest,
                         ::testing::Values(SeekCase{0.0, 0}, SeekCase{1000.0, 44100}, SeekCase{3063.0, 135078},
                                           SeekCase{10.5, 463}, SeekCase{-250.0, 0}));

TEST_F(VoiceTest, ReachingTheEndOfTheSourceInvalidatesTheHandle) {
    const SourceId source = load("short", constant(0.5f, 0.01));  // 441 frames
    const VoiceHandle voice = play(source, 1.0f, -1.0f);
    EXPECT_TRUE(engine.isValidVoiceHandle(voice));
    const auto left = channelOf(render(512), 0);
    // The last of the 441 frames has index 440. The source ends inside the block, and the rest of
    // the block is silent.
    EXPECT_FLOAT_EQ(left[440], 0.5f);
    EXPECT_EQ(left[441], 0.0f);
    EXPECT_FALSE(engine.isValidVoiceHandle(voice));
    // An invalid handle reports position 0, not the place where the voice ended.
    EXPECT_EQ(engine.playPositionSec(voice), 0.0);
}

TEST_F(VoiceTest, SeekingPastTheEndEndsTheVoice) {
    const SourceId source = load("short", constant(0.5f, 0.5));
    const VoiceHandle voice = play(source);
    // 900 ms lies beyond the 500 ms source. The seek is not clamped to the end; the voice finishes
    // when the next block is rendered.
    engine.seek(voice, 900.0);
    render(256);
    EXPECT_FALSE(engine.isValidVoiceHandle(voice));
}

TEST_F(VoiceTest, StaleHandleIsIgnoredEvenWhenItsSlotIsReused) {
    // The fixture's engine is already running, so it is shut down and started again with a single
    // voice slot. That forces the new voice into the slot the old handle referred to.
    engine.shutdown();
    EngineConfig oneVoice = config();
    oneVoice.maxVoices = 1;
    ASSERT_TRUE(engine.init(oneVoice).ok());
    const SourceId source = load("dc", constant(0.25f, 2.0));

    const VoiceHandle old = play(source);
    engine.stop(old);
    // The handle is dead as soon as stop returns, before a block has been rendered.
    EXPECT_FALSE(engine.isValidVoiceHandle(old));
    render(256);

    // The single slot comes back once the worker has freed the old voice.
    Result<VoiceHandle> fresh = Error{"not yet"};
    // The slot is freed on another thread, so play may fail for a while. The 2000 tries, 1 ms
    // apart, bound the wait to a few seconds; the assertion after the loop catches a slot that
    // never returns.
    for (int i = 0; i < 2000 && !fresh.ok(); ++i) {
        fresh = engine.play(source, PlayOptions{1.0f, -1.0f, false});
        if (!fresh.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(fresh.ok());
    EXPECT_NE(*fresh, old);

    // Each of these would leave a trace if it reached the new voice: silence from the volume or
    // the pause, a position near 1.5 s from the seek, an invalid handle from the stop.
    engine.setVolume(old, 0.0f);
    engine.setPause(old, true);
    engine.seek(old, 1500.0);
    engine.stop(old);
    const auto left = channelOf(render(256), 0);
    EXPECT_FLOAT_EQ(left.back(), 0.25f);
    EXPECT_TRUE(engine.isValidVoiceHandle(*fresh));
    // Just the one block since the voice started, so the stale seek did not move it.
    EXPECT_NEAR(engine.playPositionSec(*fresh), 256 / 44100.0, 1e-9);
}

TEST_F(VoiceTest, DisposingASourceInvalidatesItsVoicesAndSilencesThem) {
    const SourceId a = load("a", constant(0.25f, 1.0));
    const SourceId b = load("b", constant(0.125f, 1.0));
    // Each source has a channel to itself, so the output shows which of the two was silenced.
    const VoiceHandle voiceA = play(a, 1.0f, -1.0f);
    const VoiceHandle voiceB = play(b, 1.0f, 1.0f);
    render(256);
    engine.dispose(a);
    // Validity changes with the dispose call itself; the render further down checks the sound.
    EXPECT_FALSE(engine.isValidVoiceHandle(voiceA));
    EXPECT_TRUE(engine.isValidVoiceHandle(voiceB));
    EXPECT_FALSE(engine.play(a).ok());
    EXPECT_FALSE(engine.findSource("a").has_value());
    const auto out = render(256);
    EXPECT_EQ(channelOf(out, 0).back(), 0.0f);
    EXPECT_FLOAT_EQ(channelOf(out, 1).back(), 0.125f);

    engine.disposeAll();
    EXPECT_FALSE(engine.isValidVoiceHandle(voiceB));
    EXPECT_EQ(engine.sourceCount(), 0u);
    EXPECT_EQ(rms(render(256)), 0.0);
}

// Settings for one voice of a constant 0.2 source, and the level each output channel must settle
// at.
struct GainCase {
    float volume;
    float pan;
    float globalVolume;
    float expectedLeft;
    float expectedRight;
};

class GainTest : public OfflineEngineTest, public ::testing::WithParamInterface<GainCase> {};

TEST_P(GainTest, VolumePanAndGlobalVolumeScaleTheVoice) {
    const auto& c = GetParam();
    const SourceId source = load("dc", constant(0.2f, 1.0));
    const VoiceHandle voice = play(source);
    engine.setVolume(voice, c.volume);
    engine.setPan(voice, c.pan);
    engine.setGlobalVolume(c.globalVolume);
    render(256);  // gains glide during the first block
    const auto out = render(256);
    EXPECT_NEAR(channelOf(out, 0).back(), c.expectedLeft, 1e-5);
    EXPECT_NEAR(channelOf(out, 1).back(), c.expectedRight, 1e-5);
}

// Gain of each side at centre pan, the cosine of 45 degrees. Panning follows a quarter circle:
// left is the cosine and right the sine of (pan + 1) * 45 degrees. Pan 0.5 is 67.5 degrees, giving
// 0.3827 and 0.9239, which the volume of 2 and the source's 0.2 scale to about 0.153 and 0.370.
constexpr float kCentre = 0.70710678f;
INSTANTIATE_TEST_SUITE_P(Values, GainTest,
                         ::testing::Values(GainCase{1.0f, 0.0f, 1.0f, 0.2f * kCentre, 0.2f * kCentre},
                                           GainCase{1.0f, -1.0f, 1.0f, 0.2f, 0.0f},
                                           GainCase{1.0f, 1.0f, 1.0f, 0.0f, 0.2f},
                                           GainCase{2.0f, 0.5f, 1.0f, 0.4f * 0.38268343f, 0.4f * 0.92387953f},
                                           GainCase{4.0f, -1.0f, 1.0f, 0.8f, 0.0f},
                                           GainCase{9.0f, -1.0f, 1.0f, 0.8f, 0.0f},  // limited to 4
                                           GainCase{0.0f, 0.0f, 1.0f, 0.0f, 0.0f},
                                           GainCase{1.0f, -3.0f, 1.0f, 0.2f, 0.0f},  // pan limited to -1
                                           GainCase{1.0f, -1.0f, 0.5f, 0.1f, 0.0f}));

TEST_F(VoiceTest, VoiceCreatedPausedStaysAtItsStartUntilUnpaused) {
    const SourceId source = load("ramp", ramp(1.0));
    const VoiceHandle voice = play(source, 1.0f, -1.0f, true);
    EXPECT_EQ(rms(render(1024)), 0.0);
    EXPECT_EQ(engine.playPositionSec(voice), 0.0);
    engine.setPause(voice, false);
    // Sample 1 of the output is frame 1 of the ramp, so the 1024 paused frames used up none of the
    // source.
    EXPECT_FLOAT_EQ(channelOf(render(256), 0)[1], rampValue(1));
}

TEST_F(VoiceTest, TheCallbackNeitherAllocatesNorLocks) {
    const SourceId source = load("tone", sine(440.0, 0.3f, 2.0));
    for (auto kind :
         {FilterKind::Freeverb, FilterKind::Compressor, FilterKind::BiquadResonant, FilterKind::WaveShaper}) {
        ASSERT_TRUE(engine.activateFilter(source, kind).ok());
    }
    ASSERT_TRUE(engine.activateGlobalFilter(FilterKind::Freeverb).ok());
    const VoiceHandle a = play(source, 1.0f, 0.0f, true);
    const VoiceHandle b = play(source, 0.5f, 0.3f, true);
    render(256);  // the first block after set-up

    // Counting starts after set-up, so the zeros below speak for the steady state and the commands
    // that follow, not for activating filters or creating voices.
    rt::resetCallbackCounters();
    CommandBatch start;
    start.setPause(a, false);
    start.setPause(b, false);
    engine.submit(std::move(start));
    render(2048);
    // Seek, volume, filter parameters, filter removal and stop each hand the callback a different
    // kind of change to take in during the next render.
    engine.seek(a, 500.0);
    engine.setVolume(b, 2.0f);
    engine.setVoiceFilterParameter(a, FilterKind::BiquadResonant, biquad::Frequency, 500.0f);
    engine.setGlobalFilterParameter(FilterKind::Freeverb, freeverb::Wet, 0.3f);
    ASSERT_TRUE(engine.deactivateFilter(source, FilterKind::WaveShaper).ok());
    engine.stop(b);
    render(44100);  // b's resources are dropped here and freed elsewhere
    const auto counters = rt::callbackCounters();
    // Frees count as allocations too, as the next test shows, so zero also means that the callback
    // released no memory.
    EXPECT_EQ(counters.allocations, 0u);
    EXPECT_EQ(counters.lockAcquisitions, 0u);
}

TEST(CallbackCounters, CountAllocationsAndLocksMadeInsideTheCallback) {
    rt::resetCallbackCounters();
    rt::CountedMutex mutex;
    {
        // Marks this thread as being inside the callback until the closing brace.
        rt::AudioCallbackScope scope;
        // Plain calls of the allocation functions cannot be optimised away.
        void* block = ::operator new(16);
        ::operator delete(block);
        mutex.lock();
        mutex.unlock();
    }
    // Outside the scope the same calls must not count, so the total stays at two.
    void* outside = ::operator new(16);
    ::operator delete(outside);
    const auto counters = rt::callbackCounters();
    EXPECT_EQ(counters.allocations, 2u);  // one new, one delete
    // Taking the mutex counts; releasing it does not.
    EXPECT_EQ(counters.lockAcquisitions, 1u);
}

}  // namespace
}  // namespace tonvik::engine::testing
