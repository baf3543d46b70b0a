/*
 * Runs the engine and the microphone against SDL drivers chosen through an environment variable,
 * so no sound hardware is needed. Each test that names a driver sets the variable before init or
 * start, because the choice has to be in place when the device is opened. Playback is judged by
 * whether a voice's position moves without anyone rendering, which shows that the backend has a
 * clock of its own. The remaining tests cover what the engine refuses: a second running instance,
 * and calls made before init.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include "EngineTestSupport.h"
#include "tonvik/engine/MicrophoneCapture.h"

namespace tonvik::engine::testing {
namespace {

// Real-time backends move the voice forward on their own clock.
bool positionAdvances(Engine& engine) {
    const auto bytes = wavBytes(constant(0.1f, 5.0));
    auto source = engine.loadFromBytes("dc", bytes);
    if (!source.ok()) return false;
    auto voice = engine.play(*source);
    if (!voice.ok()) return false;
    // Polls for up to 400 * 5 ms = 2 s of sleep and returns at the first movement. The source
    // lasts 5 s, so the voice does not reach its end during that wait.
    for (int i = 0; i < 400; ++i) {
        if (engine.playPositionSec(*voice) > 0.0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(BackendTest, WithoutAnOutputDeviceTheNullBackendTakesOverWithOneLine) {
    // Declared before the engine, so it goes out of scope only after the engine has been
    // destroyed.
    ScopedEnv driver("SDL_AUDIODRIVER", "no-such-driver");
    LogCapture log;
    Engine engine;
    ASSERT_TRUE(engine.init().ok());
    EXPECT_EQ(engine.backendName(), "null");
    EXPECT_EQ(log.lines(LogLevel::Info).size(), 1u);
    EXPECT_TRUE(positionAdvances(engine));
    engine.shutdown();
}

TEST(BackendTest, AnExplicitSdlBackendFailsWhenNoDeviceOpens) {
    ScopedEnv driver("SDL_AUDIODRIVER", "no-such-driver");
    Engine engine;
    // Naming the backend rules out the fallback seen in the previous test: the same missing driver
    // is now an error, not a switch to the null backend.
    auto result = engine.init(EngineConfig{.backend = BackendKind::Sdl});
    ASSERT_FALSE(result.ok());
    EXPECT_FALSE(result.error().empty());
    EXPECT_FALSE(engine.isInitialised());
}

TEST(BackendTest, SdlDummyDriverPlaysInRealTime) {
    ScopedEnv driver("SDL_AUDIODRIVER", "dummy");
    Engine engine;
    auto result = engine.init(EngineConfig{.backend = BackendKind::Sdl});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(engine.backendName(), "sdl");
    EXPECT_TRUE(positionAdvances(engine));
}

TEST(BackendTest, OnlyOneEngineRunsAtATime) {
    Engine first;
    ASSERT_TRUE(first.init(EngineConfig{.backend = BackendKind::Null}).ok());
    Engine second;
    EXPECT_FALSE(second.init(EngineConfig{.backend = BackendKind::Offline}).ok());
    // The refused init above must not spoil the second engine: the same object has to start once
    // the first has shut down.
    first.shutdown();
    EXPECT_TRUE(second.init(EngineConfig{.backend = BackendKind::Offline}).ok());
}

TEST(BackendTest, CallsBeforeInitFailOrDoNothing) {
    Engine engine;
    const std::vector<std::byte> bytes(16);
    EXPECT_FALSE(engine.loadFromBytes("x", bytes).ok());
    EXPECT_FALSE(engine.play(SourceId{1}).ok());
    EXPECT_FALSE(engine.isValidVoiceHandle(1));
    std::vector<float> out(512);
    EXPECT_FALSE(engine.renderOffline(out).ok());
    engine.setGlobalVolume(0.5f);
    engine.shutdown();
}

TEST(MicrophoneTest, StartingWithoutACaptureDeviceFailsWithAnErrorText) {
    ScopedEnv driver("SDL_AUDIODRIVER", "no-such-driver");
    MicrophoneCapture microphone;
    bool called = false;
    auto result = microphone.start([&](std::span<const std::uint8_t>) { called = true; });
    ASSERT_FALSE(result.ok());
    EXPECT_FALSE(result.error().empty());
    EXPECT_FALSE(microphone.isRunning());
    EXPECT_FALSE(called);
    microphone.stop();  // harmless when not running
}

TEST(MicrophoneTest, DeliversSixteenBitChunksUntilStopped) {
    ScopedEnv driver("SDL_AUDIODRIVER", "dummy");  // a silent capture device
    MicrophoneCapture microphone;
    std::atomic<int> chunks{0};
    std::atomic<std::size_t> lastSize{0};
    auto result = microphone.start(
        [&](std::span<const std::uint8_t> pcm) {
            // The size is stored before the count goes up, so a test thread that sees two chunks
            // also finds a size already written. Both are atomic because the callback may run on
            // another thread.
            lastSize = pcm.size();
            ++chunks;
        },
        CaptureConfig{44100, 512});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(microphone.isRunning());
    for (int i = 0; i < 400 && chunks < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    microphone.stop();
    EXPECT_GE(chunks.load(), 2);
    EXPECT_EQ(lastSize.load(), 512u * 2u);  // one channel, two bytes a sample
    EXPECT_FALSE(microphone.isRunning());
    // A chunk of 512 frames at 44100 Hz lasts about 11.6 ms, so a capture still running would be
    // expected to add to the count within the 30 ms pause.
    const int afterStop = chunks;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(chunks.load(), afterStop);
}

}  // namespace
}  // namespace tonvik::engine::testing
