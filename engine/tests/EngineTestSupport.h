#pragma once
// Shared helpers: an engine on the offline backend, signal generators,
// fixture files written with libsndfile, a captured log.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tonvik/engine/Engine.h"
#include "tonvik/engine/Log.h"

namespace tonvik::engine::testing {

inline constexpr int kRate = 44100;

// Planar signal, one vector per channel.
struct Signal {
    std::vector<std::vector<float>> channels;
    int rate = kRate;
    std::size_t frames() const { return channels.empty() ? 0 : channels[0].size(); }
};

Signal constant(float value, double seconds, int channels = 1, int rate = kRate);
// Sample i holds i / 2^18: exact in float and unique up to 2^24 frames.
Signal ramp(double seconds, int rate = kRate);
float rampValue(std::int64_t frame);
Signal sine(double frequencyHz, float amplitude, double seconds, int channels = 1, int rate = kRate);

// libsndfile format code, e.g. SF_FORMAT_WAV | SF_FORMAT_FLOAT.
void writeAudioFile(const std::filesystem::path& path, const Signal& signal, int format);
std::vector<std::byte> readBytes(const std::filesystem::path& path);
std::vector<std::byte> wavBytes(const Signal& signal);

// Sets an environment variable for the duration of a test.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

struct TempDir {
    TempDir();
    ~TempDir();
    std::filesystem::path path;
};

// Collects engine log lines while alive.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines(LogLevel level) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<LogLevel, std::string>> lines_;
};

std::vector<float> channelOf(const std::vector<float>& interleaved, int channel);
double rms(const std::vector<float>& samples, std::size_t from = 0, std::size_t to = SIZE_MAX);

class OfflineEngineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    virtual EngineConfig config() const;

    SourceId load(const std::string& name, const Signal& signal);
    VoiceHandle play(SourceId source, float volume = 1.0f, float pan = 0.0f, bool paused = false);
    std::vector<float> render(int frames);

    Engine engine;
};

}  // namespace tonvik::engine::testing
