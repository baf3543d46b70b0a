// Parameter changes sent from a control thread while another thread renders:
// the audio callback never waits for them, none is lost or reordered, and a
// control thread facing a full command queue waits on its own thread for a
// bounded time.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

#include "EngineTestSupport.h"
#include "tonvik/engine/Realtime.h"

namespace tonvik::engine::testing {
namespace {

constexpr float kLevel = 0.1f;  // the source: mono DC
constexpr int kBlockFrames = 256;
constexpr float kStartVolume = 0.25f;

// The documented wave shaper curve.
double shaped(double x, double amount) {
    const double a = std::clamp(amount, -0.999, 0.999);
    const double k = 2.0 * a / (1.0 - a);
    return (1.0 + k) * x / (1.0 + k * std::fabs(x));
}

// What a hard-left voice of the DC source puts on the left channel.
double heardLeft(double volume, double amount) { return volume * shaped(kLevel, amount); }

float lastLeft(const std::vector<float>& interleaved) { return interleaved[interleaved.size() - 2]; }

class CommandQueueTest : public OfflineEngineTest {
protected:
    // A voice of the DC source, hard left, with the wave shaper in its chain,
    // already started by one rendered block.
    VoiceHandle startVoice(double sourceSeconds) {
        const SourceId source = load("dc", constant(kLevel, sourceSeconds));
        EXPECT_TRUE(engine.activateFilter(source, FilterKind::WaveShaper).ok());
        const VoiceHandle voice = play(source, kStartVolume, -1.0f);
        render(kBlockFrames);
        return voice;
    }
};

// A queue far smaller than the burst, so the control thread keeps finding it
// full and has to wait for the renderer many times over.
class BurstTest : public CommandQueueTest {
protected:
    static constexpr int kCapacity = 256;
    static constexpr int kChanges = 10000;

    EngineConfig config() const override {
        EngineConfig c = OfflineEngineTest::config();
        c.commandQueueCapacity = kCapacity;
        c.commandQueueTimeout = std::chrono::seconds(20);  // never reached while the renderer runs
        return c;
    }

    // Change i of the burst: even ones set the voice volume, odd ones the
    // wave shaper amount. Both rise with i, so every change raises the output.
    static float volumeAt(int i) { return 0.5f + 1.5f * static_cast<float>(i) / kChanges; }
    static float amountAt(int i) { return 0.5f * static_cast<float>(i) / kChanges; }

    // The output once the first `applied` changes are in, for every prefix.
    static std::vector<double> heardAfterPrefixes() {
        std::vector<double> heard;
        double volume = kStartVolume, amount = 0.0;
        heard.push_back(heardLeft(volume, amount));
        for (int i = 0; i < kChanges; ++i) {
            if (i % 2 == 0) {
                volume = volumeAt(i);
            } else {
                amount = amountAt(i);
            }
            heard.push_back(heardLeft(volume, amount));
        }
        return heard;
    }
};

TEST_F(BurstTest, ChangesFromAControlThreadAreHeardInOrderAndTheCallbackNeverWaits) {
    LogCapture log;
    // Long enough to outlast the burst by far, however slowly the control thread runs.
    const VoiceHandle voice = startVoice(120.0);
    const std::vector<double> prefixes = heardAfterPrefixes();
    // The design of the check: every change is audible on its own.
    for (std::size_t k = 1; k < prefixes.size(); ++k) ASSERT_GT(prefixes[k], prefixes[k - 1] * (1.0 + 4e-5));

    std::atomic<bool> burstOver{false};
    std::vector<float> heard;  // the left output at the end of every block rendered during the burst
    heard.reserve(1 << 16);
    rt::resetCallbackCounters();
    std::thread renderer([&] {
        std::vector<float> block(kBlockFrames * 2);
        while (!burstOver.load()) {
            ASSERT_TRUE(engine.renderOffline(block, Engine::StreamWait::No).ok());
            heard.push_back(lastLeft(block));
            // A device asks for blocks at intervals; this one does too, so
            // the source lasts for the whole burst.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int i = 0; i < kChanges; ++i) {
        if (i % 2 == 0) {
            engine.setVolume(voice, volumeAt(i));
        } else {
            ASSERT_EQ(engine.setVoiceFilterParameter(voice, FilterKind::WaveShaper, waveshaper::Amount, amountAt(i)),
                      ParamStatus::Applied);
        }
    }
    burstOver = true;
    renderer.join();
    const auto counters = rt::callbackCounters();

    EXPECT_EQ(counters.allocations, 0u);
    EXPECT_EQ(counters.lockAcquisitions, 0u);
    EXPECT_TRUE(log.lines(LogLevel::Error).empty()) << log.lines(LogLevel::Error).front();
    // Everything but the last queue-full went through the renderer during the
    // burst, and one block takes at most a queue-full.
    EXPECT_GE(heard.size(), static_cast<std::size_t>((kChanges - kCapacity) / kCapacity));

    // Each block sounds like some prefix of the burst, never an earlier one
    // than the block before. The volume glides over a block, so a block's end
    // may miss its target by a little rounding.
    std::size_t prefix = 0;
    for (std::size_t b = 0; b < heard.size(); ++b) {
        const double tolerance = 2e-5 * heard[b];
        const auto match = std::lower_bound(prefixes.begin() + static_cast<std::ptrdiff_t>(prefix), prefixes.end(),
                                            heard[b] - tolerance);
        ASSERT_TRUE(match != prefixes.end() && *match <= heard[b] + tolerance)
            << "block " << b << " sounds like no state at or after change " << prefix << ": " << heard[b];
        prefix = static_cast<std::size_t>(match - prefixes.begin());
    }

    render(kBlockFrames);  // the last volume glides in
    const float last = lastLeft(render(kBlockFrames));
    EXPECT_NEAR(last, prefixes.back(), 1e-6 * prefixes.back());
    EXPECT_TRUE(engine.isValidVoiceHandle(voice));
}

// A set timeout, and the offline backend's default of not waiting.
class FullQueueTest : public CommandQueueTest,
                      public ::testing::WithParamInterface<std::optional<std::chrono::milliseconds>> {
protected:
    static constexpr int kCapacity = 64;

    EngineConfig config() const override {
        EngineConfig c = OfflineEngineTest::config();
        c.commandQueueCapacity = kCapacity;
        c.commandQueueTimeout = GetParam();
        return c;
    }
};

TEST_P(FullQueueTest, WithNobodyRenderingTheCallerGivesUpAfterItsTimeoutAndOnlyTheOverflowIsLost) {
    const VoiceHandle voice = startVoice(2.0);
    const auto volumeAt = [](int i) { return 0.5f + 0.01f * static_cast<float>(i); };
    for (int i = 0; i < kCapacity; ++i) engine.setVolume(voice, volumeAt(i));

    LogCapture log;
    engine.setVolume(voice, 3.0f);  // the queue is full and nobody renders: this returns, dropping the change
    ASSERT_EQ(log.lines(LogLevel::Error).size(), 1u);
    EXPECT_NE(log.lines(LogLevel::Error).front().find("dropped"), std::string::npos);

    render(kBlockFrames);
    EXPECT_NEAR(lastLeft(render(kBlockFrames)), heardLeft(volumeAt(kCapacity - 1), 0.0), 1e-6);

    // Once the renderer has drained the queue, changes go through again.
    engine.setVolume(voice, 3.0f);
    render(kBlockFrames);
    EXPECT_NEAR(lastLeft(render(kBlockFrames)), heardLeft(3.0, 0.0), 1e-6);
    EXPECT_EQ(log.lines(LogLevel::Error).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, FullQueueTest,
                         ::testing::Values(std::optional<std::chrono::milliseconds>(20), std::nullopt),
                         [](const auto& info) { return std::string(info.param ? "set" : "offline_default"); });

}  // namespace
}  // namespace tonvik::engine::testing
