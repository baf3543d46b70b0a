/*
 * Builds test signals, turns them into audio files or bytes, and drives an engine that renders on
 * request. A signal given to the fixture's load goes through a float WAV in a temporary directory
 * to the engine; play then starts a voice on it and render pulls interleaved stereo, which
 * channelOf and rms take apart for checking. The environment, directory and log helpers undo their
 * effect in their destructors, so they must live as long as the test relies on them.
 */
#include "EngineTestSupport.h"

#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <random>

namespace tonvik::engine::testing {

Signal constant(float value, double seconds, int channels, int rate) {
    Signal s;
    s.rate = rate;
    // Rounding to the nearest frame keeps a product that lands just below a whole number from
    // losing its last frame.
    s.channels.assign(static_cast<std::size_t>(channels),
                      std::vector<float>(static_cast<std::size_t>(std::llround(seconds * rate)), value));
    return s;
}

// Tests call this for their expected values, so it must stay the formula that ramp uses. It
// reaches 1.0 at frame 262144, about 5.9 s at 44100 Hz.
float rampValue(std::int64_t frame) { return static_cast<float>(frame) / 262144.0f; }

Signal ramp(double seconds, int rate) {
    Signal s;
    s.rate = rate;
    s.channels.resize(1);
    const auto frames = static_cast<std::size_t>(std::llround(seconds * rate));
    for (std::size_t i = 0; i < frames; ++i) s.channels[0].push_back(rampValue(static_cast<std::int64_t>(i)));
    return s;
}

Signal sine(double frequencyHz, float amplitude, double seconds, int channels, int rate) {
    Signal s;
    s.rate = rate;
    const auto frames = static_cast<std::size_t>(std::llround(seconds * rate));
    s.channels.assign(static_cast<std::size_t>(channels), std::vector<float>(frames));
    for (std::size_t i = 0; i < frames; ++i) {
        const auto v = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequencyHz * i / rate));
        for (auto& channel : s.channels) channel[i] = v;
    }
    return s;
}

void writeAudioFile(const std::filesystem::path& path, const Signal& signal, int format) {
    SF_INFO info{};
    info.samplerate = signal.rate;
    info.channels = static_cast<int>(signal.channels.size());
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // A fatal failure leaves only this function; the caller carries on without the file.
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<float> interleaved;
    for (std::size_t i = 0; i < signal.frames(); ++i) {
        // The length comes from the first channel, so the others must be at least as long.
        for (const auto& channel : signal.channels) interleaved.push_back(channel[i]);
    }
    sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(signal.frames()));
    // Closing completes the file, so this has to come before anyone reads it back.
    sf_close(file);
}

std::vector<std::byte> readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses stop this from being parsed as a function declaration. A file that
    // cannot be opened gives an empty vector.
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> bytes(chars.size());
    std::memcpy(bytes.data(), chars.data(), chars.size());
    return bytes;
}

// Float samples keep levels above full scale, such as the 4.0 of a compressor case. The bytes are
// read before the directory's destructor deletes the file.
std::vector<std::byte> wavBytes(const Signal& signal) {
    TempDir dir;
    const auto path = dir.path / "signal.wav";
    writeAudioFile(path, signal, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    return readBytes(path);
}

// Only the pointer to the name is kept, so the string must outlive this object. The old value is
// copied because setenv may invalidate what getenv returned.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        ::setenv(name_, old_->c_str(), 1);
    else
        ::unsetenv(name_);
}

TempDir::TempDir() {
    std::random_device device;
    path = std::filesystem::temp_directory_path() / ("tonvik-engine-test-" + std::to_string(device()));
    std::filesystem::create_directories(path);
}

TempDir::~TempDir() {
    // With an error code, a failed removal is ignored instead of throwing from the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

LogCapture::LogCapture() {
    // The sink holds a pointer to this object, so the destructor has to take it out again. It
    // installs an empty sink, not the previous one, so captures should not be nested.
    setLogSink([this](LogLevel level, std::string_view message) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(level, std::string(message));
    });
}

LogCapture::~LogCapture() { setLogSink({}); }

std::vector<std::string> LogCapture::lines(LogLevel level) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [l, text] : lines_) {
        if (l == level) out.push_back(text);
    }
    return out;
}

std::vector<float> channelOf(const std::vector<float>& interleaved, int channel) {
    std::vector<float> out;
    // The step is fixed at two, so this is for stereo only: channel 1 takes samples 1, 3, 5 and so
    // on.
    for (std::size_t i = static_cast<std::size_t>(channel); i < interleaved.size(); i += 2)
        out.push_back(interleaved[i]);
    return out;
}

double rms(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    // The clamp makes the default end mean the whole vector; an empty range gives 0 instead of
    // dividing by zero.
    to = std::min(to, samples.size());
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

EngineConfig OfflineEngineTest::config() const {
    EngineConfig c;
    c.backend = BackendKind::Offline;
    c.workerPollInterval = std::chrono::microseconds(200);
    return c;
}

// The virtual config is called here and not in a constructor, so a derived fixture's override
// takes effect.
void OfflineEngineTest::SetUp() { ASSERT_TRUE(engine.init(config()).ok()); }

void OfflineEngineTest::TearDown() { engine.shutdown(); }

SourceId OfflineEngineTest::load(const std::string& name, const Signal& signal) {
    const auto bytes = wavBytes(signal);
    auto source = engine.loadFromBytes(name, bytes);
    EXPECT_TRUE(source.ok()) << (source.ok() ? "" : source.error());
    return source.ok() ? *source : SourceId{};
}

VoiceHandle OfflineEngineTest::play(SourceId source, float volume, float pan, bool paused) {
    auto handle = engine.play(source, PlayOptions{volume, pan, paused});
    EXPECT_TRUE(handle.ok()) << (handle.ok() ? "" : handle.error());
    return handle.ok() ? *handle : kNoVoice;
}

// Each call continues where the last one stopped, so tests can render a stretch to settle and then
// measure the next.
std::vector<float> OfflineEngineTest::render(int frames) {
    std::vector<float> out(static_cast<std::size_t>(frames) * 2);
    EXPECT_TRUE(engine.renderOffline(out).ok());
    return out;
}

}  // namespace tonvik::engine::testing
